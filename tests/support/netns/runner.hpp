#pragma once
// Asynchronous code inside a network namespace: an io_context whose threads entered one, so that
// every socket made on it is there, and a poll for tests that wait on what those threads do.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netns/netns.hpp"
#include "wisko_base/async.hpp"

namespace wisko_test {

// Two threads in `ns` running an io_context until destroyed.
class NsRunner {
 public:
  explicit NsRunner(const std::string& ns) : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, ns] {
        if (!enter_netns(ns)) return;
        io_.run();
      });
    }
  }
  ~NsRunner() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  NsRunner(const NsRunner&) = delete;
  NsRunner& operator=(const NsRunner&) = delete;

  // Runs `task` on these threads and returns what it returned; throws after `limit`.
  template <class T>
  T await(wisko_base::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls `f` every 50 ms for at most `limit`; the time it took, or nothing.
template <class F>
std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit, F f) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (f()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace wisko_test
