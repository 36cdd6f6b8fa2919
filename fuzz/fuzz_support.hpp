#pragma once
// Shared by the fuzz targets. A failed check prints what failed and aborts, so that libFuzzer
// keeps the input and the corpus replay fails on it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "wisko_base/async.hpp"

#define WISKO_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::wisko_fuzz::check_failed(#cond, __FILE__, __LINE__))

namespace wisko_fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// The input, read from the front: selector bytes first, then the rest as the decoder's input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  // The next byte, or 0 once the input is used up.
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> rest() const { return bytes_; }
  std::string_view rest_text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Runs `task` to its end on a fresh event loop of this thread.
template <class T>
T run(wisko_base::Task<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace wisko_fuzz
