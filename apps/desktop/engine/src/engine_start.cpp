// Start: the relay list, the node, the first state and the work after start.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "engine_private.hpp"

namespace wisko_desktop::engine {

using wisko_base::fail;
using namespace std::chrono_literals;

wisko_core::RelayChoice relay_choice(const std::vector<std::string>& relays,
                                     bool allow_public_relays) {
  std::vector<wisko_p2p::RelayUrl> urls;
  for (const auto& text : relays) {
    if (auto url = wisko_p2p::RelayUrl::parse(text)) urls.push_back(std::move(*url));
  }
  // A list of texts none of which parses would leave the node without any relay; it counts as
  // no list at all.
  if (!urls.empty()) return wisko_core::RelayChoice::custom(std::move(urls));
  if (allow_public_relays) return wisko_core::RelayChoice::default_relays();
  return wisko_core::RelayChoice::disabled();
}

wisko_base::Task<Status> Engine::start() {
  // Known before any state is shown: the windows then offer no check that cannot run.
  note_updates_off();
  auto relays = read_settings([](const Settings& s) { return s.relays; });

  // Failures are dropped: the node then starts with what an earlier start stored. The client's
  // own time-out bounds this wait.
  auto fetched = co_await state_->client->relays();
  if (fetched && !fetched->empty()) {
    relays = std::move(*fetched);
    write_settings([&](Settings& s) { s.relays = relays; });
    save_settings();
  }

  wisko_core::NodeConfig config;
  config.relays =
      relay_choice(relays, read_settings([](const Settings& s) { return s.allow_public_relays; }));
  config.idle_timeout = 45s;
  config.keep_alive = 10s;
  config.secret_key = state_->identity.secret_key;
  config.parallel_files = 4;
  config.send_window = 128ull << 20;
  config.stream_receive_window = 32u << 20;
  config.receive_window = 128u << 20;
  config.bind_port = std::nullopt;
  config.mdns = true;
  if (state_->parts.adjust_node_config) state_->parts.adjust_node_config(config);

  auto started =
      co_await wisko_core::Node::start(std::move(config), make_authorizer(), state_->events);
  if (!started) co_return fail(std::move(started.error()));
  {
    std::lock_guard lock(state_->started.mutex);
    // The node just started is dropped on the way out; the first one keeps running.
    if (state_->started.node) co_return fail("node already started");
    state_->started.node = std::move(*started);
  }
  watch_network();

  emit_state();
  notify_first_launch();

  // Or the keychain read, when it signs the device in later.
  start_work_after_start();
  co_return Status{};
}

std::shared_ptr<wisko_core::Node> Engine::node() const {
  std::lock_guard lock(state_->started.mutex);
  return state_->started.node;
}

std::optional<wisko_core::TransferSnapshot> Engine::transfer(std::string_view id) const {
  auto n = node();
  if (!n) return std::nullopt;
  for (auto& snapshot : n->transfers()) {
    if (snapshot.id == id) return std::move(snapshot);
  }
  return std::nullopt;
}

}  // namespace wisko_desktop::engine
