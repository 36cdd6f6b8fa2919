// wisko-engine-bench --work DIR PATH...: two desktop engines in this process, each with its real
// node on loopback and its own runtime (an io_context run by two threads, as the application
// runs its engine), against the fake directory, which lists both as devices of one account. The
// first sends PATHs to the second; once both engines have handled the transfer's end (the
// "Sent" and "Received" notifications, after the reports), it prints "engine_s=SECONDS" and
// exits 0; 1 when the transfer failed, 2 on bad arguments.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "wisko_base/heap.hpp"
#include "wisko_base/json.hpp"
#include "wisko_base/log.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/testing/recording_shell.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/secret_store.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::json::Json;
using wisko_desktop::engine::Engine;

constexpr const char* kToken = "tok-bench";

// Threads of each engine's runtime: the application's count. Two engines on one shared runtime
// would measure the contention of two nodes for its threads and queue, which no application has.
constexpr int kRuntimeThreads = 2;

struct Side {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<wisko_desktop::engine::testing::RecordingShell> shell;
  std::shared_ptr<Engine> engine;
  std::optional<wisko_core::EventReceiver> events;
};

void make_side(Side& side, const fs::path& root, const std::string& api_base) {
  auto& io = side.io;
  side.guard.emplace(io.get_executor());
  for (int i = 0; i < kRuntimeThreads; ++i) side.threads.emplace_back([&io] { io.run(); });
  side.shell = std::make_shared<wisko_desktop::engine::testing::RecordingShell>(root / "data");
  auto secrets = std::make_shared<wisko_desktop::platform::FakeSecretStore>();
  secrets->set_token(wisko_core::directory::SecretToken(kToken));
  auto host = std::make_shared<wisko_desktop::platform::FakeHostFacts>();
  host->downloads = root / "Downloads";
  wisko_desktop::engine::EngineParts parts;
  parts.shell = side.shell;
  parts.secrets = secrets;
  parts.host = host;
  parts.clock = std::make_shared<wisko_desktop::platform::SystemClock>();
  parts.executor = io.get_executor();
  parts.env_api_base = api_base;
  parts.adjust_node_config = [](wisko_core::NodeConfig& c) {
    c.mdns = false;
    c.relays = wisko_core::RelayChoice::disabled();
  };
  auto made = Engine::create(std::move(parts));
  if (!made) {
    std::cerr << "engine: " << made.error().chain() << "\n";
    std::exit(1);
  }
  side.engine = std::move(made->engine);
  side.events.emplace(std::move(made->events));
}

// Runs `task` on the runtime of `side` and waits for its result.
template <class Task>
auto run_on(Side& side, Task task) {
  return asio::co_spawn(side.io, std::move(task), asio::use_future).get();
}

// The device record of `engine` with its loopback address only.
Json device_record(const Engine& engine, const std::string& name) {
  auto node = engine.node();
  wisko_p2p::EndpointAddr addr;
  addr.id = node->id();
  for (const auto& a : node->addr().ip_addrs()) {
    if (a.address().is_v4() && a.address().to_v4().is_loopback()) addr.add(a);
  }
  return Json{{"id", engine.endpoint_id()}, {"name", name},
              {"platform", "linux"},        {"online", true},
              {"addr", addr.to_json()},     {"last_seen", nullptr}};
}

bool notified(const wisko_desktop::engine::testing::RecordingShell& shell, std::string_view title) {
  for (const auto& n : shell.notifications()) {
    if (n.title == title) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  wisko_base::keep_freed_heap_memory();
  fs::path work;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else {
      paths.push_back(a);
    }
  }
  if (work.empty() || paths.empty()) {
    std::cerr << "usage: wisko-engine-bench --work DIR PATH...\n";
    return 2;
  }
  // Standard output carries this program's own lines.
  wisko_base::log::set_destination(wisko_base::log::Destination::standard_error);
  wisko_base::log::init("warn");

  auto fake = wisko_test::FakeDirectory::start();
  fake->edit([](wisko_test::FakeAccount& a) {
    a.session_token = kToken;
    a.relays = Json::array();
  });

  Side a;
  Side b;
  make_side(a, work / "a", fake->base_url());
  make_side(b, work / "b", fake->base_url());
  for (Side* s : {&a, &b}) {
    auto started = run_on(*s, s->engine->start());
    if (!started) {
      std::cerr << "start: " << started.error().chain() << "\n";
      return 1;
    }
    asio::co_spawn(s->io, wisko_desktop::engine::event_pump(s->engine, std::move(*s->events)),
                   asio::detached);
  }
  fake->edit([&](wisko_test::FakeAccount& acc) {
    acc.devices =
        Json::array({device_record(*a.engine, "bench a"), device_record(*b.engine, "bench b")});
  });
  run_on(a, a.engine->refresh());
  run_on(b, b.engine->refresh());

  auto t0 = std::chrono::steady_clock::now();
  auto id = run_on(a, a.engine->send_files(paths, b.engine->endpoint_id()));
  if (!id) {
    std::cerr << "send: " << id.error().chain() << "\n";
    return 1;
  }
  int status = 0;
  for (;;) {
    if (notified(*a.shell, "Sent") && notified(*b.shell, "Received")) break;
    if (notified(*a.shell, "Wisko") || notified(*b.shell, "Wisko")) {
      std::cerr << "transfer failed\n";
      status = 1;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (status == 0) std::cout << "engine_s=" << seconds << std::endl;
  // Transfers are over: the process ends without tearing the engines down.
  std::_Exit(status);
}
