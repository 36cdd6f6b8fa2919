#pragma once
// Helpers shared by the receive session and its file tasks.

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "pool.hpp"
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
  auto guarded = [fn = std::move(fn)]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception&) {
      return wisko_base::fail("background task failed");
    }
  };
  co_return co_await on_pool(std::move(pool), std::move(guarded));
}

}  // namespace wisko_core::transfer
