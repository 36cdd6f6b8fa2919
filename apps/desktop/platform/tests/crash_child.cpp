// A program that installs the crash recorder and then dies the way its first argument names, so
// that tests watch a real crash from outside. Usage: platform_crash_child MODE REPORT_FILE
// [--without-recorder]; the last gives the death the recorder must not change.
// For a fatal check it first prints the check's "file:line" on standard output.

#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "wisko_base/signal_stack.hpp"
#include "wisko_desktop/platform/crash_recorder.hpp"

using wisko_desktop::platform::fatal_check;

// These crashes are meant: a sanitizer leaves fatal signals to the recorder, so that the process
// dies by them as it would in a build without it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif

// Outside an anonymous namespace, so that their names are exported and appear in backtraces.
[[gnu::noinline]] void fail_a_check(const char* message) {
  std::printf("%s:%d\n", __FILE__, __LINE__ + 2);
  std::fflush(stdout);
  fatal_check(false, message);
}

[[gnu::noinline]] void touch_address(std::uintptr_t address) {
  *reinterpret_cast<volatile int*>(address) = 1;
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int recurse_forever(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return recurse_forever(depth + 1) + pad[0];
}

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--without-recorder") == 0)) return 2;
  // Crashing is the point: no core files.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  if (argc == 3) wisko_desktop::platform::install_panic_recorder(argv[2]);
  std::string mode = argv[1];
  if (mode == "exception") throw std::runtime_error("the disk caught fire");
  if (mode == "exception-in-thread") {
    std::thread([] { throw std::logic_error("queue drained twice"); }).join();
  }
  if (mode == "non-standard-exception") throw 42;
  if (mode == "fatal-check") fail_a_check("invariant broken: the send window is negative");
  if (mode == "fatal-check-without-text") fail_a_check("");
  if (mode == "segfault") touch_address(24);
  if (mode == "stack-overflow") return recurse_forever(0);
  if (mode == "stack-overflow-in-thread") {
    wisko_desktop::platform::crash_recorded_thread([] { recurse_forever(0); }).join();
  }
  if (mode == "stack-overflow-in-pool") {
    // As the node's pool for file work and the engine's save thread are made.
    boost::asio::thread_pool pool(2);
    wisko_base::give_pool_threads_signal_stacks(pool, 2);
    boost::asio::post(pool, [] { recurse_forever(0); });
    pool.join();
  }
  if (mode == "abort") std::abort();
  return 3;
}
