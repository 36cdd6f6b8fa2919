// wisko-node-harness: one transfer node in a process of its own, for end-to-end tests and
// benchmarks over real QUIC.
//
//   receive --data DIR --dest DIR --addr-out FILE [--decision D] [--verdict-after MS]
//           [--port N] [--mdns] [--relay URL]
//       Runs a node that decides every offer as D says (accept, ask-accept, ask-decline,
//       ask-never, reject:TEXT) and writes its address record to FILE. Runs until stopped.
//   send --data DIR --to FILE [--relay URL] PATH...
//       Sends PATHs to the address record in FILE; exits 0 when the transfer completed, 1 when it
//       failed. On SIGTERM or SIGINT it ends with 1.
//
// Both print every node event as one JSON line on stdout. DIR holds the node's identity.key.
// Local discovery is off unless --mdns; relays are off unless --relay names one. The sending side
// prints "file_bytes_sent=N" on stderr when it ends: the file bytes it wrote to streams; then
// "files_sent=N": the files whose bytes it wrote whole (not those resumed at their end, whose
// digest alone was checked).

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wisko_base/heap.hpp"
#include "wisko_base/json.hpp"
#include "wisko_base/log.hpp"
#include "wisko_core/identity.hpp"
#include "wisko_core/node.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace wisko_core;
using wisko_base::Task;

struct Args {
  std::string mode;
  std::map<std::string, std::string> options;
  std::vector<std::string> paths;
};

int usage() {
  std::cerr << "usage: wisko-node-harness receive --data DIR --dest DIR --addr-out FILE "
               "[--decision accept|ask-accept|ask-decline|ask-never|reject:TEXT] "
               "[--verdict-after MS] [--port N] [--mdns] [--relay URL]\n"
               "       wisko-node-harness send --data DIR --to FILE [--relay URL] PATH...\n";
  return 2;
}

bool parse_args(int argc, char** argv, Args& out) {
  if (argc < 2) return false;
  out.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mdns") {
      out.options[a] = "1";
    } else if (a.starts_with("--")) {
      if (i + 1 >= argc) return false;
      out.options[a] = argv[++i];
    } else {
      out.paths.push_back(a);
    }
  }
  return true;
}

std::mutex stdout_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Replaces `path` at once, so that a reader never sees half a record.
bool write_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << '\n';
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

RejectReason reason_from_text(const std::string& text) {
  if (text == "not authorized") return RejectReason::not_authorized();
  if (text == "quota exceeded") return RejectReason::quota_exceeded();
  if (text == "transfer too large") return RejectReason::too_large();
  if (text == "declined") return RejectReason::declined();
  if (text == "peer busy") return RejectReason::busy();
  return RejectReason::other(text);
}

// Decides every offer the same way; an ask is answered after a delay, or never.
class TestAuthorizer : public Authorizer {
 public:
  TestAuthorizer(fs::path dest, std::string decision, std::chrono::milliseconds verdict_after)
      : dest_(std::move(dest)), decision_(std::move(decision)), verdict_after_(verdict_after) {}

  Task<Decision> authorize(const wisko_p2p::EndpointId&, const OfferSummary& offer) override {
    if (decision_ == "accept") co_return Decision{Decision::Accept{dest_}};
    if (decision_.starts_with("reject:")) {
      co_return Decision{Decision::Reject{reason_from_text(decision_.substr(7))}};
    }
    fs::path staging = dest_ / ".wisko-pending" / wisko_base::hex::encode(offer.id);
    std::error_code ec;
    fs::create_directories(staging, ec);
    auto [tx, rx] = wisko_base::oneshot<Verdict>();
    if (decision_ == "ask-never") {
      std::lock_guard lock(mutex_);
      unanswered_.push_back(std::move(tx));
    } else {
      Verdict verdict = decision_ == "ask-accept" ? Verdict::Accept : Verdict::Decline;
      auto answer = [](std::chrono::milliseconds after, wisko_base::OneShotSender<Verdict> tx,
                       Verdict verdict) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, after);
        co_await t.async_wait(asio::use_awaitable);
        tx.send(verdict);
      }(verdict_after_, std::move(tx), verdict);
      asio::co_spawn(co_await asio::this_coro::executor, std::move(answer), asio::detached);
    }
    co_return Decision{Decision::Ask{std::move(staging), dest_, std::move(rx)}};
  }

 private:
  const fs::path dest_;
  const std::string decision_;
  const std::chrono::milliseconds verdict_after_;
  std::mutex mutex_;
  std::vector<wisko_base::OneShotSender<Verdict>> unanswered_;
};

struct Common {
  NodeConfig config;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> files_sent =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

bool common_config(const Args& args, Common& out) {
  auto data = args.options.find("--data");
  if (data == args.options.end()) return false;
  auto identity = Identity::load_or_create(data->second);
  if (!identity) {
    std::cerr << "identity: " << identity.error().chain() << "\n";
    return false;
  }
  out.config.secret_key = identity->secret_key;
  out.config.mdns = args.options.contains("--mdns");
  out.config.relays = RelayChoice::disabled();
  if (auto relay = args.options.find("--relay"); relay != args.options.end()) {
    auto url = wisko_p2p::RelayUrl::parse(relay->second);
    if (!url) {
      std::cerr << "--relay: " << url.error().message() << "\n";
      return false;
    }
    out.config.relays = RelayChoice::custom({*url});
  }
  if (auto port = args.options.find("--port"); port != args.options.end()) {
    out.config.bind_port = static_cast<std::uint16_t>(std::stoul(port->second));
  }
  out.config.send.bytes_sent = out.bytes_sent;
  out.config.send.files_sent = out.files_sent;
  return true;
}

// The exit code, -1 while the node runs; `main` waits for it to change.
struct Outcome {
  std::atomic<int> code{-1};
  void end(int c) {
    code = c;
    code.notify_all();
  }
};

Task<void> run_receive(Args args, Common common, std::shared_ptr<Outcome> outcome) {
  auto dest = args.options.at("--dest");
  auto addr_out = fs::path(args.options.at("--addr-out"));
  std::string decision =
      args.options.contains("--decision") ? args.options["--decision"] : "accept";
  std::chrono::milliseconds verdict_after{300};
  if (auto v = args.options.find("--verdict-after"); v != args.options.end()) {
    verdict_after = std::chrono::milliseconds{std::stoll(v->second)};
  }
  auto executor = co_await asio::this_coro::executor;
  auto [events, queue] = event_queue(executor);
  auto started =
      co_await Node::start(std::move(common.config),
                           std::make_shared<TestAuthorizer>(dest, decision, verdict_after), events);
  if (!started) {
    std::cerr << "start: " << started.error().chain() << "\n";
    outcome->end(1);
    co_return;
  }
  std::shared_ptr<Node> node = *started;
  for (;;) {
    auto event = co_await queue.receive();
    if (!event) break;
    if (auto* changed = std::get_if<Event::AddrChanged>(&event->value)) {
      write_atomically(addr_out, wisko_base::json::dump(changed->addr.to_json()));
    }
    print_line(wisko_base::json::dump(event->to_json()));
  }
  outcome->end(0);
}

Task<void> run_send(Args args, Common common, std::shared_ptr<Outcome> outcome) {
  std::ifstream in(args.options.at("--to"));
  std::stringstream text;
  text << in.rdbuf();
  auto json = wisko_base::json::parse(text.str());
  auto to = json ? wisko_p2p::EndpointAddr::from_json(*json)
                 : wisko_base::Result<wisko_p2p::EndpointAddr>(tl::unexpected(json.error()));
  if (!to) {
    std::cerr << "address record: " << to.error().chain() << "\n";
    outcome->end(1);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto [events, queue] = event_queue(executor);
  auto started = co_await Node::start(
      std::move(common.config),
      std::make_shared<TestAuthorizer>("", "reject:not authorized", std::chrono::milliseconds{}),
      events);
  if (!started) {
    std::cerr << "start: " << started.error().chain() << "\n";
    outcome->end(1);
    co_return;
  }
  std::shared_ptr<Node> node = *started;
  std::vector<fs::path> paths(args.paths.begin(), args.paths.end());
  auto id = co_await node->send(std::move(paths), *to);
  if (!id) {
    std::cerr << "send: " << id.error().message() << "\n";
    outcome->end(1);
    co_return;
  }
  const std::string id_text = wisko_base::hex::encode(*id);
  for (;;) {
    auto event = co_await queue.receive();
    if (!event) break;
    print_line(wisko_base::json::dump(event->to_json()));
    if (auto* done = std::get_if<Event::TransferCompleted>(&event->value);
        done && done->snapshot.id == id_text) {
      outcome->end(0);
      break;
    }
    if (auto* failed = std::get_if<Event::TransferFailed>(&event->value);
        failed && failed->snapshot.id == id_text) {
      outcome->end(1);
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  wisko_base::keep_freed_heap_memory();
  // Standard output carries this program's own lines.
  wisko_base::log::set_destination(wisko_base::log::Destination::standard_error);
  wisko_base::log::init_from_env();
  Args args;
  if (!parse_args(argc, argv, args)) return usage();
  bool sending = args.mode == "send";
  if (!sending && args.mode != "receive") return usage();
  if (sending ? (!args.options.contains("--to") || args.paths.empty())
              : (!args.options.contains("--dest") || !args.options.contains("--addr-out"))) {
    return usage();
  }
  Common common;
  if (!common_config(args, common)) return usage();
  auto bytes_sent = common.bytes_sent;
  auto files_sent = common.files_sent;

  asio::io_context io;
  auto outcome = std::make_shared<Outcome>();
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) outcome->end(sending ? 1 : 0);
  });
  auto task = sending ? run_send(std::move(args), std::move(common), outcome)
                      : run_receive(std::move(args), std::move(common), outcome);
  asio::co_spawn(io, std::move(task), asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  // Woken as soon as the outcome is known: the benchmarks time this program.
  outcome->code.wait(-1);
  if (sending) {
    std::cerr << "file_bytes_sent=" << bytes_sent->load() << "\n"
              << "files_sent=" << files_sent->load() << std::endl;
  }
  // The node lives until the process ends; in-flight work simply stops.
  std::fflush(stdout);
  std::_Exit(outcome->code);
}
