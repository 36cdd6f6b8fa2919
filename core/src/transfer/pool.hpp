#pragma once
// One blocking job on the pool for a coroutine of the transfer engine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "wisko_base/async.hpp"

namespace wisko_core::transfer {

// Runs `fn` on `pool` and resumes the caller on its own executor, with what `fn` returned or
// threw. It costs one hand-off each way: co_spawn would add a second post on the pool after a
// job that never suspends, which for a small file woke another pool thread. `fn` cannot be
// interrupted, so a cancel of the caller is not passed on; the caller stays suspended until `fn`
// has returned, so `fn` may refer to the caller's locals.
template <class F>
wisko_base::Task<std::invoke_result_t<F&>> on_pool(boost::asio::any_io_executor pool, F fn) {
  namespace asio = boost::asio;
  std::optional<std::invoke_result_t<F&>> out;
  std::exception_ptr thrown;
  // Captures only by reference (the g++ 12 rule in base/async.hpp); it runs once the caller is
  // suspended, and the posted job holds the caller's frame through its handler.
  auto start = [&](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
      try {
        out.emplace(fn());
      } catch (...) {
        thrown = std::current_exception();
      }
      asio::dispatch(work.get_executor(), std::move(handler));
      work.reset();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(start, asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*out);
}

}  // namespace wisko_core::transfer
