// The presence link's lifecycle, what the engine does with each event it delivers, and the
// pause and fresh start of the link when the host's network changes; and the link's slot
// (presence_slot.hpp).

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "engine_private.hpp"
#include "wisko_base/log.hpp"
#include "wisko_desktop/platform/network_watch.hpp"

namespace wisko_desktop::engine {

namespace dir = wisko_core::directory;

namespace {

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::engine");
  return log;
}

}  // namespace

std::uint64_t PresenceSlot::replace(
    const std::function<void(std::uint64_t, const wisko_base::CancellationToken&)>& spawn) {
  std::lock_guard lock(mutex_);
  if (cancel_) {
    cancel_->cancel();
    cancel_.reset();
  }
  const std::uint64_t generation = ++generation_;
  wisko_base::CancellationToken cancel;
  cancel_ = cancel;
  spawn(generation, cancel);
  return generation;
}

void PresenceSlot::stop() {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (cancel_) {
    cancel_->cancel();
    cancel_.reset();
  }
}

bool PresenceSlot::is_current(std::uint64_t generation) const {
  return generation == generation_.load();
}

void PresenceSlot::mark_connected(std::uint64_t generation) { connected_ = generation; }

bool PresenceSlot::still_connecting(std::uint64_t generation) const {
  return generation_.load() == generation && connected_.load() != generation;
}

std::uint64_t Engine::start_presence() {
  return state_->presence.replace(
      [&](std::uint64_t generation, const wisko_base::CancellationToken& cancel) {
        auto [sender, receiver] = dir::make_directory_event_queue(state_->parts.executor);
        dir::PresenceLink::spawn(state_->client, std::move(sender), cancel);
        boost::asio::co_spawn(state_->parts.executor,
                              presence_task(weak_from_this(), std::move(receiver), generation),
                              boost::asio::detached);
      });
}

void Engine::stop_presence() { state_->presence.stop(); }

void Engine::paused() {
  stop_presence();
  write_cache([](Cache& c) { c.directory_online = false; });
  emit_state();
}

wisko_base::Task<void> Engine::resumed() {
  // The node first: nothing below may hold up its paths.
  if (auto n = node()) co_await n->network_change();
  // A keychain that was locked at start may be open by now; nobody asked for a prompt here.
  co_await reread_keychain(platform::Unlock::never);
  bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
  if (!signed_in) co_return;
  start_presence();
  co_await refresh();
}

wisko_base::Task<void> Engine::network_changed() {
  logger().info("the network changed");
  if (auto n = node()) co_await n->network_change();
  co_await reread_keychain(platform::Unlock::never);
  bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
  if (!signed_in) {
    paused();
    co_return;
  }
  // A fresh link, for the old one may ride on an address that is gone. The windows go on showing
  // the directory reachable while it connects: most changes (a new temporary address, a second
  // network) leave the directory reachable, and only a link that cannot connect within the
  // grace shows as offline.
  const std::uint64_t generation = start_presence();
  boost::asio::co_spawn(state_->parts.executor,
                        relink_grace(weak_from_this(), generation, state_->parts.relink_grace),
                        boost::asio::detached);
  co_await refresh();
}

wisko_base::Task<void> Engine::relink_grace(std::weak_ptr<Engine> engine, std::uint64_t generation,
                                            std::chrono::milliseconds grace) {
  co_await wisko_base::sleep_for(grace);
  auto self = engine.lock();
  if (!self) co_return;
  bool cleared = self->write_cache([&](Cache& c) {
    if (!self->state_->presence.still_connecting(generation)) return false;
    if (!c.directory_online) return false;
    c.directory_online = false;
    return true;
  });
  if (cleared) self->emit_state();
}

void Engine::watch_network() {
  auto watch = platform::NetworkWatch::open(state_->parts.executor);
  if (!watch) {
    logger().warn("network changes go unnoticed: {}", watch.error().chain());
    return;
  }
  {
    std::lock_guard lock(state_->started.mutex);
    state_->started.network_watch = *watch;
  }
  boost::asio::co_spawn(state_->parts.executor, network_task(weak_from_this(), std::move(*watch)),
                        boost::asio::detached);
}

wisko_base::Task<void> Engine::network_task(std::weak_ptr<Engine> engine,
                                            std::shared_ptr<platform::NetworkWatch> watch) {
  while (co_await watch->next_change()) {
    auto self = engine.lock();
    if (!self) co_return;
    co_await self->network_changed();
  }
}

wisko_base::Task<void> Engine::wake_device(std::shared_ptr<wisko_core::Node> node,
                                           std::string device_id) {
  auto endpoint = wisko_p2p::EndpointId::parse(device_id);
  auto cached = addr_for(device_id);
  if (!endpoint || !cached) {
    node->wake_peer_hex(device_id);
    co_return;
  }
  // A device that comes online may listen elsewhere than when the send began: what the account
  // data says now goes to the sends at once.
  node->wake_peer(*cached);
  const std::string hex = endpoint->to_hex();
  auto transfers = node->transfers();
  bool sending = std::any_of(transfers.begin(), transfers.end(), [&](const auto& t) {
    return t.direction == wisko_core::Direction::Send && t.peer == hex && !t.status.is_terminal();
  });
  if (!sending) co_return;
  // The device publishes its address before it goes online; the account data may predate that.
  auto published = co_await directory_addr_for(*endpoint);
  if (published && !published->same_as(*cached)) node->wake_peer(std::move(*published));
}

wisko_base::Task<void> Engine::presence_task(std::weak_ptr<Engine> engine,
                                             dir::DirectoryEventReceiver events,
                                             std::uint64_t generation) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    auto self = engine.lock();
    if (!self) co_return;
    co_await self->handle_link_event(std::move(*event), generation);
  }
}

wisko_base::Task<void> Engine::handle_directory_event(dir::DirectoryEvent event) {
  co_await handle_link_event(std::move(event), std::nullopt);
}

wisko_base::Task<void> Engine::handle_link_event(dir::DirectoryEvent event,
                                                 std::optional<std::uint64_t> generation) {
  // The flag follows only the current link: a link that was stopped or replaced may still have
  // an up or down event queued, and it must not override what the current one says.
  auto current = [&] { return !generation || state_->presence.is_current(*generation); };

  if (event.is<dir::DirectoryEvent::Connected>()) {
    bool applied = write_cache([&](Cache& c) {
      if (!current()) return false;
      c.directory_online = true;
      if (generation) state_->presence.mark_connected(*generation);
      return true;
    });
    if (!applied) co_return;
    if (auto n = node()) (void)co_await state_->client->publish_addr(n->addr());
    emit_state();
  } else if (event.is<dir::DirectoryEvent::Disconnected>()) {
    bool applied = write_cache([&](Cache& c) {
      if (!current()) return false;
      c.directory_online = false;
      return true;
    });
    if (applied) emit_state();
  } else if (const auto* p = event.get<dir::DirectoryEvent::Presence>()) {
    bool known = read_cache([&](const Cache& c) { return c.peers.count(p->device_id) > 0; });
    // A device of a contact not seen yet is known once the contacts are fetched.
    if (!known) co_await refresh_contacts();
    auto since_epoch = state_->parts.clock->wall_now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const std::uint64_t now = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    write_cache([&](Cache& c) {
      auto mark = [&](std::vector<dir::DeviceInfo>& devices) {
        for (auto& d : devices) {
          if (d.id != p->device_id) continue;
          d.online = p->online;
          d.last_seen = now;
        }
      };
      for (auto& contact : c.contacts) mark(contact.devices);
      if (c.me) mark(c.me->devices);
    });
    if (p->online) {
      if (auto n = node()) co_await wake_device(std::move(n), p->device_id);
    }
    emit_state();
  } else if (const auto* r = event.get<dir::DirectoryEvent::ContactRequest>()) {
    if (notif_allowed("requests")) {
      std::string body = r->from.name + " wants to send you files";
      if (r->note) body += ": " + *r->note;
      notify("Contact request", std::move(body));
    }
    co_await refresh_contacts();
  } else if (event.is<dir::DirectoryEvent::ContactUpdated>() ||
             event.is<dir::DirectoryEvent::DevicesChanged>()) {
    co_await refresh();
  } else if (event.is<dir::DirectoryEvent::LimitsChanged>()) {
    co_await refresh_me();
  } else if (const auto* n = event.get<dir::DirectoryEvent::Notice>()) {
    notify("Wisko", n->text);
  } else if (const auto* k = event.get<dir::DirectoryEvent::Knock>()) {
    Json payload = Json::object();
    payload["from"] = k->from_user;
    payload["root_name"] = k->root_name;
    payload["total_bytes"] = k->total_bytes;
    // The sending device lets a window tell one's own devices apart from one's contacts and
    // match the knock to the transfer it announced.
    payload["from_device"] = k->from_device;
    (void)shell().emit("wisko://knock", payload);
  }
}

}  // namespace wisko_desktop::engine
