#pragma once
// For tests that script one side of a QUIC connection: a protocol handler from a function, and a
// test body run on a two-thread io_context as the node runs its own.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_test {

// Serves every accepted connection with `f`.
class FnHandler : public wisko_p2p::ProtocolHandler {
 public:
  using Fn = std::function<wisko_base::Task<wisko_base::Status>(wisko_p2p::Connection)>;
  explicit FnHandler(Fn f) : f_(std::move(f)) {}
  wisko_base::Task<wisko_base::Status> accept(wisko_p2p::Connection c) override {
    return f_(std::move(c));
  }
  std::string_view name() const override { return "scripted"; }

 private:
  Fn f_;
};

// Runs `body` on a two-thread io_context; fails the test when it takes longer than `limit`.
inline void run_on_two_threads(
    std::function<wisko_base::Task<void>(boost::asio::any_io_executor)> body,
    std::chrono::seconds limit) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto fut = boost::asio::co_spawn(io, body(io.get_executor()), boost::asio::use_future);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  auto st = fut.wait_for(limit);
  EXPECT_EQ(st, std::future_status::ready) << "test body timed out";
  if (st == std::future_status::ready) {
    try {
      fut.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
  }
  // Let closes go out before stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  work.reset();
  io.stop();
  t1.join();
  t2.join();
}

}  // namespace wisko_test
