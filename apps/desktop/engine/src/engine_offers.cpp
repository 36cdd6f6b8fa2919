// The decision on every incoming offer: accept at once, ask the user, or refuse.

#include <algorithm>
#include <system_error>

#include "engine_private.hpp"

namespace wisko_desktop::engine {

namespace fs = std::filesystem;
using wisko_core::Decision;
using wisko_core::OfferSummary;
using wisko_core::RejectReason;
using wisko_core::TransferStatus;

namespace {

// An unknown device that the directory did not vouch for is not asked about again for this long.
constexpr auto kResolveRetry = std::chrono::seconds(60);
// Fresh keys cost a sender nothing, and each would cost a look-up under the user's token: at
// most this many run at once, and they are spent from a budget of this many that refills by one
// every interval. Offers beyond either are refused as from any unknown device.
constexpr std::size_t kMaxResolvesRunning = 4;
constexpr double kResolveBudget = 10;
constexpr auto kResolveRefill = std::chrono::seconds(6);

// Decisions are built in plain functions, never inside a co_return expression (the g++ 12 rule
// in base/async.hpp).
Decision reject(RejectReason reason) { return Decision::Reject{std::move(reason)}; }
Decision accept(fs::path folder) { return Decision::Accept{std::move(folder)}; }
Decision ask(fs::path staging, fs::path destination,
             wisko_base::OneShotReceiver<wisko_core::Verdict> verdict) {
  return Decision::Ask{std::move(staging), std::move(destination), std::move(verdict)};
}

// A folder from the settings that files may be received into: absolute, with no NUL.
std::optional<fs::path> usable_folder(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path dir(text);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

}  // namespace

// Holds the engine weakly: the node lives as long as the process, the engine may not.
class DesktopAuthorizer final : public wisko_core::Authorizer {
 public:
  explicit DesktopAuthorizer(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}

  wisko_base::Task<Decision> authorize(const wisko_p2p::EndpointId& peer,
                                       const OfferSummary& offer) override {
    // Copies first: the arguments belong to the session.
    return decide(engine_, peer.to_hex(), offer);
  }

 private:
  static wisko_base::Task<Decision> decide(std::weak_ptr<Engine> weak, std::string sender,
                                           OfferSummary offer);
  // The sender's owner when the directory says it is the user's or an accepted contact's;
  // otherwise the refusal is remembered for a minute.
  static wisko_base::Task<std::optional<std::pair<std::string, bool>>> resolve(Engine& engine,
                                                                               std::string sender);

  std::weak_ptr<Engine> engine_;
};

wisko_base::Task<std::optional<std::pair<std::string, bool>>> DesktopAuthorizer::resolve(
    Engine& engine, std::string sender) {
  auto token = engine.read_settings([](const Settings& s) { return s.token; });
  if (!token) co_return std::nullopt;  // signed out: nobody to ask, nothing to remember

  const auto now = engine.clock().now();
  bool recent = engine.read_cache([&](const Cache& c) {
    auto it = c.resolve_misses.find(sender);
    return it != c.resolve_misses.end() && now - it->second < kResolveRetry;
  });
  if (recent) co_return std::nullopt;

  {
    std::lock_guard lock(engine.state_->lookups.mutex);
    if (engine.state_->lookups.running >= kMaxResolvesRunning) co_return std::nullopt;
    auto& budget = engine.state_->lookups.budget;
    if (!budget) budget.emplace(kResolveBudget, now);
    auto refilled = std::chrono::duration<double>(now - budget->second) / kResolveRefill;
    budget->first = std::min(kResolveBudget, budget->first + std::max(0.0, refilled));
    budget->second = std::max(budget->second, now);
    if (budget->first < 1) co_return std::nullopt;
    budget->first -= 1;
    ++engine.state_->lookups.running;
  }
  auto ended = wisko_base::on_exit([&engine] {
    std::lock_guard lock(engine.state_->lookups.mutex);
    --engine.state_->lookups.running;
  });
  auto answer = co_await engine.client()->resolve_device(sender);
  ended.run_now();
  // An answer that arrives after a sign-out or an account switch speaks for another session.
  auto token_now = engine.read_settings([](const Settings& s) { return s.token; });
  if (token_now != token) co_return std::nullopt;

  if (answer && (answer->relation == "own" || answer->relation == "contact")) {
    bool own = answer->relation == "own";
    PeerEntry entry{answer->user.id, answer->user.name, answer->device.name, own, true};
    engine.write_cache([&](Cache& c) { c.peers[sender] = entry; });
    std::optional<std::pair<std::string, bool>> owner(std::in_place, answer->user.id, own);
    co_return owner;
  }
  const auto missed = engine.clock().now();
  engine.write_cache([&](Cache& c) {
    // Only misses younger than the retry time still matter; older ones go, so that fresh keys
    // cannot grow the map without bound.
    std::erase_if(c.resolve_misses,
                  [&](const auto& miss) { return missed - miss.second >= kResolveRetry; });
    c.resolve_misses[sender] = missed;
  });
  co_return std::nullopt;
}

wisko_base::Task<Decision> DesktopAuthorizer::decide(std::weak_ptr<Engine> weak, std::string sender,
                                                     OfferSummary offer) {
  auto engine = weak.lock();
  if (!engine) co_return reject(RejectReason::other("shutting down"));

  auto owner = engine->lookup_device(sender);
  if (!owner) owner = co_await resolve(*engine, sender);
  if (!owner) co_return reject(RejectReason::not_authorized());
  const std::string user_id = owner->first;
  const bool own = owner->second;

  // Limits of the account, when one is known.
  auto limits = engine->read_cache(
      [](const Cache& c) { return c.me ? std::optional(c.me->limits) : std::nullopt; });
  if (limits) {
    if (limits->max_transfer_bytes != 0 && offer.total_bytes > limits->max_transfer_bytes) {
      co_return reject(RejectReason::too_large());
    }
    if (auto node = engine->node(); node && limits->max_concurrent_transfers != 0) {
      std::uint64_t running = 0;
      for (const auto& t : node->transfers()) {
        auto kind = t.status.kind();
        if (kind == TransferStatus::Kind::Connecting || kind == TransferStatus::Kind::Active) {
          ++running;
        }
      }
      if (running >= limits->max_concurrent_transfers) co_return reject(RejectReason::busy());
    }
  }

  // Where it goes: own devices always into the download folder, contacts into their folder.
  auto [contact_folder, auto_accept] = engine->read_settings([&](const Settings& s) {
    std::optional<fs::path> folder;
    if (auto it = s.contact_folders.find(user_id); it != s.contact_folders.end()) {
      folder = usable_folder(it->second);
    }
    return std::make_pair(folder, s.auto_accept.contains(user_id));
  });
  fs::path destination;
  if (!own && contact_folder) {
    destination = *contact_folder;
  } else {
    auto downloads = engine->download_dir();
    if (!downloads) co_return reject(RejectReason::other("no download folder"));
    destination = std::move(*downloads);
  }

  if (own || auto_accept) co_return accept(std::move(destination));

  // The holding folder exists before the user is asked, so an approval never names a folder
  // that is not there yet.
  fs::path staging = destination / ".wisko-pending" / wisko_core::hex16(offer.id);
  std::error_code ec;
  fs::create_directories(staging, ec);  // the session reports what it cannot write
  auto verdict = engine->ask_user(offer, user_id);
  co_return ask(std::move(staging), std::move(destination), std::move(verdict));
}

std::shared_ptr<wisko_core::Authorizer> Engine::make_authorizer() {
  return std::make_shared<DesktopAuthorizer>(weak_from_this());
}

std::optional<std::pair<std::string, bool>> Engine::lookup_device(
    std::string_view endpoint_id) const {
  return read_cache([&](const Cache& c) -> std::optional<std::pair<std::string, bool>> {
    auto it = c.peers.find(std::string(endpoint_id));
    if (it == c.peers.end() || !it->second.may_send) return std::nullopt;
    return std::make_pair(it->second.user_id, it->second.own);
  });
}

std::optional<std::pair<std::string, std::string>> Engine::target_for_peer(
    std::string_view endpoint_id) const {
  return read_cache([&](const Cache& c) -> std::optional<std::pair<std::string, std::string>> {
    auto it = c.peers.find(std::string(endpoint_id));
    if (it == c.peers.end()) return std::nullopt;
    const PeerEntry& e = it->second;
    if (e.own) return std::make_pair("device:" + std::string(endpoint_id), e.device_name);
    return std::make_pair("contact:" + e.user_id, e.user_name);
  });
}

}  // namespace wisko_desktop::engine
