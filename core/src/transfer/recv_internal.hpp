#pragma once
// Helpers shared by the receive session and its file tasks.

#include <boost/asio/any_io_executor.hpp>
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
auto run_blocking(asio::any_io_executor pool, F fn) -> wisko::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    co_return co_await asio::co_spawn(
        pool,
        [fn = std::move(fn)]() mutable -> wisko::Task<R> {
          try {
            co_return fn();
          } catch (const std::exception&) {
            co_return wisko::fail("background task failed");
          }
        },
        asio::use_awaitable);
  } catch (const std::exception&) {
    co_return wisko::fail("background task failed");
  }
}

}  // namespace wisko_core::transfer
