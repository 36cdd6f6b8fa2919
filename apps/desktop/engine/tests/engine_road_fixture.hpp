#pragma once
// Engines on a runtime of their own threads, each as one device of a user: its own data and
// download folders, recording shell, secret store and manual clock. Real nodes; loopback only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/testing/recording_shell.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/secret_store.hpp"

namespace wisko_desktop::engine::testing {

namespace road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An io_context run by two threads for the life of the object.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        ++ended_;
      });
    }
  }
  ~Runtime() {
    // Lets what is still queued run out (a coroutine's frame is freed by a posted handler);
    // stops only what would wait for ever.
    work_.reset();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (ended_ < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` to its end on the runtime.
  template <class T>
  T run(wisko_base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  void spawn(wisko_base::Task<void> task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<int> ended_{0};
};

// Polls `ready` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// No discovery on the machine's network, no relays, short pauses between attempts.
inline void loopback_node(wisko_core::NodeConfig& config) {
  config.mdns = false;
  config.relays = wisko_core::RelayChoice::disabled();
  config.send.pauses = {200ms, 200ms, 200ms, 200ms};
}

// One engine as one device, in its own folder under `root`.
class Device {
 public:
  Device(Runtime& rt, fs::path root, std::string api_base,
         std::optional<std::string> token = std::nullopt,
         std::chrono::milliseconds client_timeout = 20s)
      : rt_(rt), root_(std::move(root)) {
    data_dir_ = root_ / "data";
    downloads_ = root_ / "Downloads";
    shell_ = std::make_shared<RecordingShell>(data_dir_);
    host_->downloads = downloads_;
    if (token) secrets_->set_token(wisko_core::directory::SecretToken(*token));
    EngineParts p;
    p.shell = shell_;
    p.secrets = secrets_;
    p.host = host_;
    p.clock = clock_;
    p.executor = rt.executor();
    p.env_api_base = std::move(api_base);
    p.client_options.timeout = client_timeout;
    p.adjust_node_config = [this](wisko_core::NodeConfig& c) {
      chosen_ = c;
      loopback_node(c);
      if (adjust_) adjust_(c);
    };
    auto made = Engine::create(std::move(p));
    EXPECT_TRUE(made) << (made ? "" : made.error().chain());
    if (made) {
      engine_ = std::move(made->engine);
      engine_->wait_for_saves();  // the start's keychain read
      shell_->clear_emitted();
      events_.emplace(std::move(made->events));
    }
  }
  ~Device() {
    // The pump and the knocks hold the engine: end them first, so that the engine, and its
    // node, go here and not while the runtime shuts down.
    if (engine_) {
      // The presence link runs in tasks of its own; the work after start may still be starting
      // it.
      engine_->paused();
      std::this_thread::sleep_for(200ms);
      engine_->paused();
    }
    if (pump_done_) {
      pump_stop_.cancel();
      engine_->events().offer(wisko_core::Event::Log{"debug", "test ends"});
      pump_done_->wait_for(10s);
    }
    if (auto node = engine_ ? engine_->node() : nullptr) {
      for (const auto& t : node->transfers()) {
        if (auto id = wisko_core::parse_hex16(t.id)) node->cancel(*id);
      }
      eventually([&] {
        for (const auto& t : node->transfers()) {
          if (!t.status.is_terminal()) return false;
        }
        return true;
      });
    }
    eventually(
        [&] {
          if (clock_->sleepers() > 0) clock_->advance(std::chrono::hours(1));
          return clock_->sleepers() == 0 && engine_.use_count() <= 1;
        },
        5s);
  }

  // Starts the engine, and the pump when `pump` is set (the shell starts both).
  Status start(bool pump = true) {
    auto started = rt_.run(engine_->start());
    if (pump) start_pump();
    return started;
  }
  void start_pump() {
    if (!events_) return;
    auto done = std::make_shared<std::promise<void>>();
    pump_done_ = done->get_future();
    rt_.spawn(pump(engine_, std::move(*events_), pump_stop_, done));
    events_.reset();
  }

  Engine& engine() { return *engine_; }
  std::shared_ptr<Engine> shared() { return engine_; }
  std::string id() const { return engine_->endpoint_id(); }
  RecordingShell& shell() { return *shell_; }
  platform::ManualClock& clock() { return *clock_; }
  platform::FakeSecretStore& secrets() { return *secrets_; }
  const fs::path& downloads() const { return downloads_; }
  const fs::path& data_dir() const { return data_dir_; }
  // Further changes to the node's configuration; set before `start`.
  void adjust(std::function<void(wisko_core::NodeConfig&)> f) { adjust_ = std::move(f); }

  // The configuration the engine built, before the test changed it.
  const std::optional<wisko_core::NodeConfig>& chosen_config() const { return chosen_; }

  // The node's address with only its loopback IPv4 address.
  wisko_p2p::EndpointAddr loopback_addr() const {
    auto node = engine_->node();
    wisko_p2p::EndpointAddr out;
    if (!node) return out;
    out.id = node->id();
    for (const auto& a : node->addr().ip_addrs()) {
      if (a.address().is_v4() && a.address().to_v4().is_loopback()) out.add(a);
    }
    return out;
  }

  // Notifications with this title so far.
  std::vector<Notification> notified(std::string_view title) const {
    std::vector<Notification> out;
    for (auto& n : shell_->notifications()) {
      if (n.title == title) out.push_back(n);
    }
    return out;
  }

  // The names of the emitted events, in order.
  std::vector<std::string> emitted_names() const {
    std::vector<std::string> out;
    for (auto& e : shell_->emitted()) out.push_back(e.event);
    return out;
  }

 private:
  Runtime& rt_;
  fs::path root_, data_dir_, downloads_;
  std::shared_ptr<RecordingShell> shell_;
  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  std::shared_ptr<platform::FakeHostFacts> host_ = std::make_shared<platform::FakeHostFacts>();
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::function<void(wisko_core::NodeConfig&)> adjust_;
  std::optional<wisko_core::NodeConfig> chosen_;
  std::shared_ptr<Engine> engine_;
  std::optional<wisko_core::EventReceiver> events_;
  wisko_base::CancellationToken pump_stop_;
  std::optional<std::future<void>> pump_done_;

  // The shell's pump (`event_pump`), with a way to end it: the test sets `stop` and queues one
  // more event.
  static wisko_base::Task<void> pump(std::shared_ptr<Engine> engine,
                                     wisko_core::EventReceiver events,
                                     wisko_base::CancellationToken stop,
                                     std::shared_ptr<std::promise<void>> done) {
    for (;;) {
      auto event = co_await events.receive();
      if (!event || stop.is_cancelled()) break;
      co_await engine->handle_event(std::move(*event));
    }
    engine.reset();
    done->set_value();
  }
};

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder removed with the object.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "wisko-road-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- What a fake directory saw, and the records it answers with ----

// The address the device `id` last published at `fake`, with its loopback IPv4 addresses only:
// the tests stay on loopback.
inline std::optional<Json> published_at(const wisko_test::FakeDirectory& fake,
                                        const std::string& id) {
  std::optional<Json> out;
  for (const auto& r : fake.requests()) {
    if (r.target != "/api/devices/addr") continue;
    auto body = wisko_base::json::parse(r.body);
    if (!body) continue;
    auto addr = wisko_p2p::EndpointAddr::from_json(body->at("addr"));
    if (!addr || addr->id.to_hex() != id) continue;
    wisko_p2p::EndpointAddr loopback;
    loopback.id = addr->id;
    for (const auto& ip : addr->ip_addrs()) {
      if (ip.address().is_v4() && ip.address().to_v4().is_loopback()) loopback.add(ip);
    }
    out = loopback.to_json();
  }
  return out;
}

// The JSON bodies of the requests to `target`, in order.
inline std::vector<Json> request_bodies(const wisko_test::FakeDirectory& fake,
                                        std::string_view target) {
  std::vector<Json> out;
  for (const auto& r : fake.requests()) {
    if (r.target != target) continue;
    auto body = wisko_base::json::parse(r.body);
    out.push_back(body ? *body : Json(nullptr));
  }
  return out;
}

// How many presence links `fake` was asked to open.
inline int presence_links(const wisko_test::FakeDirectory& fake) {
  int links = 0;
  for (const auto& r : fake.requests()) links += r.target.rfind("/api/ws", 0) == 0;
  return links;
}

// A device record as the directory lists it.
inline Json device_record(const std::string& id, std::string name, bool online,
                          Json addr = nullptr) {
  return Json{{"id", id},         {"name", std::move(name)}, {"platform", "linux"},
              {"online", online}, {"addr", std::move(addr)}, {"last_seen", nullptr}};
}

inline Json user_record(std::string id, std::string email, std::string name) {
  return Json{{"id", std::move(id)},
              {"email", std::move(email)},
              {"name", std::move(name)},
              {"is_admin", false}};
}

// A contact entry of the contact list: the other user, the relation and that user's devices.
inline Json contact_record(Json user, std::string status, std::vector<Json> devices) {
  Json list = Json::array();
  for (auto& d : devices) list.push_back(std::move(d));
  return Json{{"user", std::move(user)},
              {"status", std::move(status)},
              {"note", nullptr},
              {"devices", std::move(list)}};
}

// The address of a node listening on loopback at `port`.
inline Json loopback_addr_json(const std::string& id, std::uint16_t port) {
  wisko_p2p::EndpointAddr addr;
  addr.id = *wisko_p2p::EndpointId::parse(id);
  addr.add(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  return addr.to_json();
}

// A UDP port on loopback that nothing is bound to at the moment of asking.
inline std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

// The snapshot of transfer `id` on `d` once `done` holds for it.
inline std::optional<wisko_core::TransferSnapshot> snapshot_when(
    Device& d, const std::string& id,
    const std::function<bool(const wisko_core::TransferSnapshot&)>& done,
    std::chrono::milliseconds limit = 20s) {
  std::optional<wisko_core::TransferSnapshot> out;
  eventually(
      [&] {
        auto node = d.engine().node();
        if (!node) return false;
        for (auto& t : node->transfers()) {
          if (t.id == id && done(t)) {
            out = t;
            return true;
          }
        }
        return false;
      },
      limit);
  return out;
}

// The final snapshot of transfer `id` on `d`, once there is one.
inline std::optional<wisko_core::TransferSnapshot> final_snapshot(
    Device& d, const std::string& id, std::chrono::milliseconds limit = 20s) {
  return snapshot_when(
      d, id, [](const wisko_core::TransferSnapshot& t) { return t.status.is_terminal(); }, limit);
}

// Two engines, devices A and B, signed in to one account at one fake directory that lists no
// relays and no devices yet; tests write what they send under `src_`.
class OneAccountRoad {
 protected:
  static constexpr const char* kToken = "tok-fake-0001";

  OneAccountRoad() : fake_(wisko_test::FakeDirectory::start()) {
    fake_->edit([](wisko_test::FakeAccount& a) {
      a.session_token = kToken;
      a.relays = Json::array();
      a.devices = Json::array();
    });
    a_.emplace(rt_, root_.path() / "a", fake_->base_url(), std::string(kToken));
    b_.emplace(rt_, root_.path() / "b", fake_->base_url(), std::string(kToken));
    src_ = root_.path() / "src";
  }

  // The account lists these devices as its own; both engines refresh.
  void own_devices(std::vector<Json> devices) {
    fake_->edit([&](wisko_test::FakeAccount& a) {
      a.devices = Json::array();
      for (auto& d : devices) a.devices.push_back(d);
    });
    rt_.run(a_->engine().refresh());
    rt_.run(b_->engine().refresh());
  }

  Runtime rt_;
  TempRoot root_;
  std::unique_ptr<wisko_test::FakeDirectory> fake_;
  std::optional<Device> a_, b_;
  fs::path src_;
};

}  // namespace road

}  // namespace wisko_desktop::engine::testing
