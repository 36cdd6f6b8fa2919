#pragma once
// Pieces shared by the tests that carry a checked byte pattern over streams between endpoints in
// network namespaces of their own.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log_lines.hpp"
#include "netns/netns.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_test {

using wisko_base::Result;
using wisko_base::Status;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether the path packets go through now is a relay's.
inline bool selected_is_relay(const wisko_p2p::Connection& c) {
  for (const auto& p : c.paths()) {
    if (p.selected) return std::holds_alternative<wisko_p2p::RelayUrl>(p.remote);
  }
  return false;
}

// Polls `f` every 50 ms for at most `limit`; the time it took, or nothing.
template <class F>
std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit, F f) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (f()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

inline std::uint8_t pattern(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// An io_context whose threads live in one namespace, so that every socket it makes is there.
class NsRunner {
 public:
  explicit NsRunner(const std::string& ns) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, ns] {
        if (!wisko_test::enter_netns(ns)) return;
        io_.run();
      });
    }
  }
  ~NsRunner() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T await(wisko_base::Task<T> task, std::chrono::seconds limit = 60s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Reads a stream to its end, checks every byte against the pattern, answers with the count
// (8 bytes) and 1 when all matched.
class Sink : public wisko_p2p::ProtocolHandler {
 public:
  wisko_base::Task<wisko_base::Status> accept(wisko_p2p::Connection c) override {
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return wisko_base::Status{};
      std::vector<std::uint8_t> buf(1 << 16);
      std::uint64_t at = 0;
      bool same = true;
      for (;;) {
        auto n = co_await s->recv.read(buf);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) same &= buf[i] == pattern(at + i);
        at += *n;
      }
      std::vector<std::uint8_t> answer(9);
      for (int i = 0; i < 8; ++i) answer[i] = static_cast<std::uint8_t>(at >> (8 * i));
      answer[8] = same ? 1 : 0;
      (void)co_await s->send.write_all(answer);
      (void)co_await s->send.finish();
    }
  }
  std::string_view name() const override { return "sink"; }
};

// An endpoint bound in the runner's namespace, with the checking sink on "wisko/1".
inline std::shared_ptr<wisko_p2p::Endpoint> bind_sink(NsRunner& runner,
                                                      wisko_p2p::EndpointConfig config) {
  std::promise<std::shared_ptr<wisko_p2p::Endpoint>> made;
  asio::post(runner.io(), [&] {
    auto ep = wisko_p2p::Endpoint::bind(runner.io().get_executor(), std::move(config));
    if (ep) (*ep)->set_handler("wisko/1", std::make_shared<Sink>());
    made.set_value(ep ? *ep : nullptr);
  });
  auto ep = made.get_future().get();
  if (!ep) throw std::runtime_error("bind failed");
  return ep;
}

}  // namespace wisko_test
