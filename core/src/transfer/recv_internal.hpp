#pragma once
// Helpers shared by the receive session and its file tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"

namespace wisko_core::transfer {

namespace asio = boost::asio;

// Runs `fn` (returning a Result or Status) on the blocking pool and resumes on the caller's
// executor. Whatever `fn` touches must stay alive until it returns, even if the caller is
// cancelled: capture shared ownership.
template <class F>
auto run_blocking(asio::any_io_executor pool, F fn) -> wisko_base::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // A named job (the g++ 12 rule in base/async.hpp).
  auto job = [fn = std::move(fn)]() mutable -> wisko_base::Task<R> {
    try {
      co_return fn();
    } catch (const std::exception&) {
      co_return wisko_base::fail("background task failed");
    }
  };
  // The job cannot be interrupted, so a cancel of the caller is not passed on: Asio's co_spawn
  // would throw it from its own frame once the job ended, on a pool thread, and abort.
  try {
    co_return co_await asio::co_spawn(
        pool, std::move(job),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (const std::exception&) {
    co_return wisko_base::fail("background task failed");
  }
}

}  // namespace wisko_core::transfer
