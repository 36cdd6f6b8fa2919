// Account refresh, the sync of local facts to the directory, and sign-out.

#include "engine_private.hpp"
#include "wisko_base/log.hpp"

namespace wisko_desktop::engine {

namespace {

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::account");
  return log;
}

// The keychain kept the token at sign-out.
constexpr std::string_view kTokenNotRemovedNotice =
    "Couldn't remove your sign-in from the keyring; this device may be signed in again after a "
    "restart.";

}  // namespace

wisko_base::Task<void> Engine::refresh() {
  co_await refresh_me();
  co_await refresh_contacts();
}

wisko_base::Task<void> Engine::refresh_me() {
  const std::uint64_t session = state_->session_gen.load();
  auto me = co_await state_->client->me();
  if (!me) {
    const std::string text = me.error().message();
    if (text.size() >= 3 && text.compare(0, 3, "401") == 0) {
      logger().warn("session no longer valid; signing out");
      // Only when no sign-in happened meanwhile: a refused old token says nothing of a new one.
      if (state_->session_gen.load() == session) co_await do_logout(false);
    } else {
      logger().debug("refresh_me: {}", text);
    }
    co_return;
  }

  // An answer that arrives after a sign-out or a sign-in as someone else belongs to no session
  // that still exists; it must not sign anything back in.
  bool current = write_settings([&](Settings& s) {
    if (state_->session_gen.load() != session) return false;
    s.user = me->user;
    s.device_id = me->device_id;
    if (!me->relays.empty() && me->relays != s.relays) s.relays = me->relays;
    return true;
  });
  if (!current) co_return;
  save_settings();

  current = write_cache([&](Cache& c) {
    if (state_->session_gen.load() != session) return false;
    c.relay_blocked = me->relay_blocked;
    c.me = std::move(*me);
    // Who may send follows the newest account: a device taken off it is no longer trusted.
    c.peers = build_peers(c.me, c.contacts);
    return true;
  });
  if (!current) co_return;
  save_contact_cache();
  emit_state();
}

wisko_base::Task<void> Engine::refresh_contacts() {
  const std::uint64_t session = state_->session_gen.load();
  auto contacts = co_await state_->client->contacts();
  if (!contacts) {
    logger().debug("refresh_contacts: {}", contacts.error().message());
    co_return;
  }
  bool current = write_cache([&](Cache& c) {
    if (state_->session_gen.load() != session) return false;
    c.contacts = std::move(*contacts);
    // Rebuilt whole: removed and blocked contacts lose their devices' trust at once.
    c.peers = build_peers(c.me, c.contacts);
    return true;
  });
  if (!current) co_return;
  save_contact_cache();
  emit_state();
}

wisko_base::Task<void> Engine::do_logout(bool remote) {
  if (remote) (void)co_await state_->client->logout();
  stop_presence();
  write_settings([&](Settings& s) {
    ++state_->session_gen;
    s.set_token(std::nullopt);
    s.user.reset();
    s.device_id.reset();
  });
  state_->client->set_token(std::nullopt);
  // A token left in the keychain would sign this device in again at the next start.
  if (!co_await save_settings_and_wait(true)) emit_notice(kTokenNotRemovedNotice);
  write_cache([](Cache& c) {
    c.me.reset();
    c.contacts.clear();
    c.peers.clear();
    c.directory_online = false;
  });
  save_contact_cache();
  emit_state();
}

wisko_base::Task<void> Engine::sync_device_name() {
  auto [chosen, derived] = read_settings([&](const Settings& s) {
    return std::pair{s.device_name.has_value(),
                     platform::device_name_for(s.device_name, *state_->parts.host)};
  });
  if (chosen) co_return;
  const std::string me_id = endpoint_id();
  auto listed = read_cache([&](const Cache& c) -> std::optional<std::string> {
    if (!c.me) return std::nullopt;
    for (const auto& d : c.me->devices) {
      if (d.id == me_id) return d.name;
    }
    return std::nullopt;
  });
  if (!listed || *listed == derived) co_return;
  auto renamed = co_await state_->client->rename_device(derived);
  if (!renamed) co_return;
  co_await refresh();
}

wisko_base::Task<void> Engine::sync_push_token() {
  bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
  if (!signed_in) co_return;
  // This platform has no push service: the slot a push token would fill stays empty, so there
  // is never anything to register.
  co_return;
}

}  // namespace wisko_desktop::engine
