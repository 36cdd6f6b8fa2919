#pragma once
// Alternate signal stacks for long-lived threads. A handler for a fatal signal (the desktop's
// crash recorder) cannot run on a stack that overflowed; with an alternate stack of its own, a
// thread that overflows its stack still gets its crash recorded. Harmless without any handler:
// the stack is only used by handlers installed with SA_ONSTACK.

#include <signal.h>
#include <sys/mman.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace wisko_base {

namespace detail {

// The calling thread's alternate signal stack, given back when the thread ends.
class SignalStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  SignalStack() {
    void* memory =
        ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, kSize);
      return;
    }
    memory_ = memory;
  }
  ~SignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, kSize);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace detail

// Gives the calling thread an alternate signal stack, once; it lasts until the thread ends.
inline void give_this_thread_a_signal_stack() { thread_local detail::SignalStack stack; }

// Gives each of the `threads` threads of a pool just made (nothing posted to it yet) an alternate
// signal stack before it runs anything else: one job per thread, queued first, each holding its
// thread until all have started (for a second at most), so that no thread takes two. Returns at
// once.
inline void give_pool_threads_signal_stacks(boost::asio::thread_pool& pool, std::size_t threads) {
  // Shared by the jobs, which outlive this call.
  struct Gate {
    std::mutex mutex;
    std::condition_variable all_started;
    std::size_t started = 0;
  };
  auto gate = std::make_shared<Gate>();
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(pool, [gate, threads] {
      give_this_thread_a_signal_stack();
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->all_started.notify_all();
      // Bounded: a pool stopped before every thread took its job would otherwise never let the
      // early ones go, and its join would wait forever. A thread let go early may take a second
      // job and leave another thread without its stack, which costs only a crash report there.
      gate->all_started.wait_for(lock, std::chrono::seconds(1),
                                 [&] { return gate->started == threads; });
    });
  }
}

}  // namespace wisko_base
