// Signing in: the device-code and browser starts, the poll, the link back from the browser, and
// making a completed sign-in the current one.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>

#include "engine_private.hpp"
#include "wisko_base/log.hpp"
#include "wisko_base/percent.hpp"
#include "wisko_base/url.hpp"

namespace wisko_desktop::engine {

namespace dir = wisko_core::directory;
using wisko_base::fail;

namespace {

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::signin");
  return log;
}

constexpr std::string_view kForeignLinkNotice =
    "That sign-in link was meant for a different Wisko app. Start again from this app.";
// The keychain refused the token: the sign-in holds only until the application quits.
constexpr std::string_view kTokenNotKeptNotice =
    "Couldn't save your sign-in to the keyring; you will need to sign in again after a restart.";

// How long the endpoint gets to settle after a network-change notice before its address is
// published.
constexpr auto kSettleAfterNetworkChange = std::chrono::milliseconds(1500);

// The query's pairs read as form data; a key given more than once keeps its last value. A query
// with an unreadable escape gives none.
std::map<std::string, std::string> query_pairs(std::string_view rest) {
  std::map<std::string, std::string> out;
  auto q = rest.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  auto pairs = wisko_base::percent::form_pairs(query);
  if (!pairs) return out;
  for (auto& [key, value] : *pairs) out[std::move(key)] = std::move(value);
  return out;
}

wisko_base::Task<void> run_work_after_start(std::shared_ptr<Engine> engine) {
  co_await engine->work_after_start();
}

}  // namespace

// A keychain that was locked at start may be open by now, and the device signed in after all;
// the sign-in the user asked for still starts.
wisko_base::Task<void> Engine::reread_before_sign_in() {
  // Awaited on its own: g++ 12 miscompiles a `co_await` inside `||`.
  bool applied = co_await reread_keychain(platform::Unlock::ask);
  if (!applied || !node()) co_return;
  boost::asio::co_spawn(boost::asio::make_strand(state_->parts.executor),
                        run_work_after_start(shared_from_this()), boost::asio::detached);
}

wisko_base::Task<Result<dir::DeviceAuthStarted>> Engine::login_start() {
  co_await reread_before_sign_in();
  auto started = co_await state_->client->device_auth_start(
      state_->identity.secret_key.public_key(), device_name());
  co_return started;
}

wisko_base::Task<Result<bool>> Engine::login_poll(std::string device_code) {
  auto outcome = co_await state_->client->device_auth_poll(std::move(device_code));
  if (!outcome) co_return fail(std::move(outcome.error()));
  if (!*outcome) co_return false;
  co_await apply_login(std::move(**outcome));
  co_return true;
}

wisko_base::Task<Result<dir::AppAuthStarted>> Engine::login_start_app() {
  co_await reread_before_sign_in();
  dir::Pkce pkce = dir::make_pkce();
  auto started = co_await state_->client->app_auth_start(state_->identity.secret_key.public_key(),
                                                         device_name(), pkce.challenge);
  if (!started) co_return fail(std::move(started.error()));
  {
    std::lock_guard lock(state_->app_login.mutex);
    state_->app_login.pending = PendingAppLogin{started->pending, std::move(pkce.verifier)};
  }
  co_return std::move(*started);
}

void Engine::emit_notice(std::string_view text) {
  (void)shell().emit("wisko://notice", Json(std::string(text)));
}

wisko_base::Task<void> Engine::apply_login(dir::DeviceAuthResult result) {
  // Signing in as someone else: nothing of the previous account may stay, least of all whose
  // devices may send here.
  bool other_user = write_settings([&](Settings& s) {
    ++state_->session_gen;
    bool other = s.user && s.user->id != result.user.id;
    s.set_token(result.token);
    s.user = result.user;
    s.device_id = result.device_id;
    return other;
  });
  other_user = read_cache(
      [&](const Cache& c) { return other_user || (c.me && c.me->user.id != result.user.id); });
  if (other_user) {
    write_cache([](Cache& c) {
      c.me.reset();
      c.contacts.clear();
      c.peers.clear();
    });
    save_contact_cache();
  }
  state_->client->set_token(result.token);
  if (!co_await save_settings_and_wait()) emit_notice(kTokenNotKeptNotice);

  if (auto n = node()) {
    co_await n->network_change();
    co_await wisko_base::sleep_for(kSettleAfterNetworkChange);
    (void)co_await state_->client->publish_addr(n->addr());
  }
  co_await refresh();
  co_await sync_device_name();
  co_await sync_push_token();
  start_presence();
}

wisko_base::Task<void> Engine::handle_deep_link(std::string url) {
  auto parsed = wisko_base::Url::parse(url, wisko_base::UrlRules::lenient());
  if (!parsed) co_return;
  if (parsed->scheme() != "wisko") co_return;
  // "share-job" links are recognised and need nothing.
  if (parsed->host() != "auth") co_return;
  auto pairs = query_pairs(parsed->rest());
  auto pending_it = pairs.find("pending");
  auto code_it = pairs.find("code");
  if (pending_it == pairs.end() || code_it == pairs.end()) co_return;
  const std::string& pending = pending_it->second;

  std::optional<PendingAppLogin> kept;
  {
    std::lock_guard lock(state_->app_login.mutex);
    kept = state_->app_login.pending;
  }
  if (!kept || kept->pending != pending) {
    emit_notice(kForeignLinkNotice);
    co_return;
  }

  auto exchanged =
      co_await state_->client->app_auth_exchange(pending, code_it->second, kept->code_verifier);
  if (!exchanged) {
    const std::string text = exchanged.error().message();
    logger().warn("app sign-in exchange failed: {}", text);
    emit_notice("Sign-in didn't complete: " + text);
    co_return;
  }
  {
    std::lock_guard lock(state_->app_login.mutex);
    state_->app_login.pending.reset();
  }
  co_await apply_login(std::move(*exchanged));
  notify("Signed in", "This device is now part of your Wisko account.");
  if (!shell().popover_visible()) shell().toggle_popover();
}

}  // namespace wisko_desktop::engine
