#pragma once
// Runs one coroutine to its end on an io_context from a test's thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "wisko_base/async.hpp"

namespace wisko_test {

namespace detail {
// Results need not be default-constructible this way.
template <class T>
wisko_base::Task<std::optional<T>> as_optional(wisko_base::Task<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T run_task(boost::asio::io_context& io, wisko_base::Task<T> task) {
  io.restart();
  if constexpr (std::is_void_v<T>) {
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    done.get();
  } else {
    auto done =
        boost::asio::co_spawn(io, detail::as_optional(std::move(task)), boost::asio::use_future);
    io.run();
    return std::move(*done.get());
  }
}

}  // namespace wisko_test
