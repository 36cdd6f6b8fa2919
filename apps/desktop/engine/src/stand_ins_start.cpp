// stand-ins until the offers group lands: the least each does, so that the start, the event pump
// and sending can run end to end meanwhile.

#include <chrono>
#include <filesystem>

#include "wisko_desktop/engine.hpp"

namespace wisko_desktop {

namespace fs = std::filesystem;
using wisko_base::fail;

namespace {

// Takes offers from devices that may send into the download folder; refuses all others.
class StandInAuthorizer : public wisko_core::Authorizer {
 public:
  // Holds the engine weakly, so an authorizer that is still in use does not keep the engine alive.
  explicit StandInAuthorizer(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}
  wisko_base::Task<wisko_core::Decision> authorize(const wisko_p2p::EndpointId& peer,
                                                   const wisko_core::OfferSummary&) override {
    // The strong pointer keeps the engine alive until this decision is made; if it is gone
    // already, the offer is refused.
    auto engine = engine_.lock();
    if (!engine)
      co_return wisko_core::Decision{
          wisko_core::Decision::Reject{wisko_core::RejectReason::other("shutting down")}};
    std::string id = peer.to_hex();
    // The peers are keyed by the endpoint id in hex. A peer that is not in the map counts as one
    // that may not send.
    bool may_send = engine->read_cache([&](const Cache& c) {
      auto it = c.peers.find(id);
      return it != c.peers.end() && it->second.may_send;
    });
    auto folder = engine->download_dir();
    // A missing download folder gives the same refusal as a missing permission, so the sender
    // cannot tell the two apart.
    if (!may_send || !folder) {
      co_return wisko_core::Decision{
          wisko_core::Decision::Reject{wisko_core::RejectReason::not_authorized()}};
    }
    co_return wisko_core::Decision{wisko_core::Decision::Accept{*folder}};
  }

 private:
  std::weak_ptr<Engine> engine_;
};

}  // namespace

// offers
std::shared_ptr<wisko_core::Authorizer> Engine::make_authorizer() {
  // weak_from_this needs an engine owned by a shared_ptr; without one the pointer is empty and
  // every offer would be refused as shutting down.
  return std::make_shared<StandInAuthorizer>(weak_from_this());
}

std::optional<std::pair<std::string, std::string>> Engine::target_for_peer(
    std::string_view endpoint_id) const {
  // Own devices get a key per device, "device:" and the endpoint id. A contact's devices all share
  // one key, "contact:" and the user id, so they count as one target. An unknown peer gives no
  // target.
  return read_cache([&](const Cache& c) -> std::optional<std::pair<std::string, std::string>> {
    auto it = c.peers.find(std::string(endpoint_id));
    if (it == c.peers.end()) return std::nullopt;
    if (it->second.own) return std::pair("device:" + it->first, it->second.device_name);
    return std::pair("contact:" + it->second.user_id, it->second.user_name);
  });
}

void Engine::forget_approval(std::string_view) {}
void Engine::clear_outbox(std::string_view) {}

Result<wisko_p2p::EndpointAddr> Engine::addr_for(std::string_view device_id) const {
  auto id = wisko_p2p::EndpointId::parse(device_id);
  if (!id) return fail("bad device id");
  std::string text(device_id);
  wisko_p2p::EndpointAddr addr = read_cache([&](const Cache& c) {
    auto matches = [&](const wisko_core::directory::DeviceInfo& d) {
      // The id inside the stored address must match too, so an entry whose address belongs to
      // another endpoint is passed over.
      return d.id == text && d.addr && d.addr->id == *id;
    };
    if (c.me) {
      for (const auto& d : c.me->devices)
        if (matches(d)) return *d.addr;
    }
    for (const auto& contact : c.contacts) {
      for (const auto& d : contact.devices)
        if (matches(d)) return *d.addr;
    }
    // A device without a usable address in the cache is no error: the result is the bare id, to
    // which the relays below are added.
    return wisko_p2p::EndpointAddr{*id, {}};
  });
  for (const auto& relay : read_settings([](const Settings& s) { return s.relays; })) {
    // A relay text that does not parse is skipped, so one bad entry does not stop the send.
    if (auto url = wisko_p2p::RelayUrl::parse(relay)) addr.add(std::move(*url));
  }
  return addr;
}

wisko_base::Task<void> Engine::report(wisko_core::TransferSnapshot snapshot) {
  bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
  if (!signed_in) co_return;
  // The status is part of the key, so the same transfer is reported again when it ends
  // differently, while a repeated snapshot with the same id, status and start is not.
  std::string key =
      snapshot.id + ":" + snapshot.status.debug_text() + ":" + std::to_string(snapshot.started_at);
  {
    // The key is stored before the report is sent, so a repeat that arrives during the send is
    // dropped as well. The block ends the lock before the co_await below.
    std::lock_guard lock(reports_mutex_);
    if (!reported_transfers_.insert(key).second) co_return;
  }
  auto id = wisko_core::parse_hex16(snapshot.id);
  auto peer = wisko_p2p::EndpointId::parse(snapshot.peer);
  if (!id || !peer) co_return;
  wisko_core::directory::TransferReport body;
  body.transfer_id = *id;
  body.direction = std::string(wisko_core::to_string(snapshot.direction));
  body.peer_device = *peer;
  body.bytes = snapshot.bytes_done;
  body.relayed_bytes = snapshot.relayed_bytes;
  body.files = snapshot.files_done;
  switch (snapshot.status.kind()) {
    case wisko_core::TransferStatus::Kind::Completed:
      body.status = "completed";
      break;
    case wisko_core::TransferStatus::Kind::Cancelled:
      body.status = "cancelled";
      break;
    // Every kind other than the two above is reported as failed, so a snapshot of a transfer still
    // running would be too.
    default:
      body.status = "failed";
  }
  body.started_at = snapshot.started_at;
  body.root_name = snapshot.root_name;
  (void)co_await client_->report_transfer(std::move(body));
}

}  // namespace wisko_desktop
