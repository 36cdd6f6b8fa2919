#pragma once
// Small async helpers for C++20 coroutines on Boost.Asio. Every type here is safe to signal from
// any thread and to await from any executor:
//   sleep_for, sleep_until  a timer wait; ends early, normally, when the wait is cancelled.
//   until(op, token)       `op`'s result, or nothing when the token is cancelled first.
//   with_timeout(op, d)    `op`'s result, or nothing (or the failure "<what> timed out") once `d`
//                          has passed; `op` is then cancelled.
//   TaskGroup              child tasks on an executor: wait for all, cancel all.
//   ScopeGuard, on_exit    runs a function when the scope ends, unless dismissed.
//   WaitList               parked coroutines waiting for a condition under the owner's mutex.
//   CancellationToken      cancelled once, never reset; wakes every waiter.
//   Notify                 keeps at most one permit; a notify given while nobody waits ends the
//                          next wait at once.
//   oneshot<T>()           one value from a sender to a receiver; a sender dropped without a
//                          value gives the receiver nothing.
//   on_strand(task)        `task` awaited on a strand of the caller's executor.
//   run_on(ex, task)       `task` run on another executor and awaited; a cancellation of the
//                          caller reaches it there.
// Every wait honours Asio's per-operation cancellation, so it can be raced with
// `boost::asio::experimental::awaitable_operators::operator||`; none of them throws.
//
// Asio's awaitable `||` and `&&` run each branch as an operation of its own and cancel the ones
// still running from whichever thread the deciding branch completed on. That is safe only when
// every branch runs on one strand: on an executor that several threads run, race them inside a
// task spawned on a strand, or through `on_strand`. `until`, `with_timeout` and `TaskGroup` do
// so themselves.
//
// A task spawned onto another executor and awaited there (`co_spawn(ex, task, use_awaitable)`)
// must not take the caller's cancellation slot: this Asio hands the cancellation over by posting
// a pointer into that slot's memory, which the caller frees once the task has ended meanwhile.
// Await it through `run_on` instead, or detach the slot
// (`bind_cancellation_slot(cancellation_slot(), ...)`) when the task need not be cancelled.
//
// The g++ 12 rule, for every coroutine in this tree: a temporary with a destructor built inside a
// `co_await` (or `co_return`) expression, such as a braced aggregate (`Reply{text}`) or a lambda
// capturing such a value by copy, is destroyed twice. Build it in a named local or return it from
// a plain function first, then await; lambdas capturing only by reference are fine.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "wisko_base/error.hpp"

namespace wisko_base {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Parked coroutines, each on a one-slot thread-safe channel on its own executor. The list does
// not lock by itself: its owner picks the mutex that guards both the list and the condition, and
// holds it for `wake_one` and `wake_all`. Many lists may share one mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Waits until `ready()`, called with `mu` held, is true; checks it again after every wake.
  // True once ready, false when the wait was cancelled.
  template <class Ready>
  Task<bool> wait_until(std::mutex& mu, Ready ready) {
    if (ready_now(mu, ready)) co_return true;
    std::shared_ptr<Channel> channel;  // kept for the parks after a wake that found too little
    for (;;) {
      auto woke = co_await park(mu, ready, channel);
      if (!woke) co_return false;
      if (*woke) co_return true;
    }
  }

  // Parks once unless `ready()` (called with `mu` held) says it may go on at once; a wake ends
  // the wait without a second check, for a waker that hands something over by waking (a permit).
  // True when ready or woken, false when the wait was cancelled.
  template <class Ready>
  Task<bool> wait(std::mutex& mu, Ready ready) {
    if (ready_now(mu, ready)) co_return true;
    std::shared_ptr<Channel> channel;
    auto woke = co_await park(mu, ready, channel);
    co_return woke.has_value();
  }

  // With the mutex held: wakes the oldest waiter; false when there was none.
  bool wake_one();
  // With the mutex held: wakes every waiter.
  void wake_all();

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The parked frame owns its channel; the list only watches it. An io_context destroyed with
  // the frame still parked frees the frame and its channel, and a later wake skips the entry
  // instead of signalling a channel of a context that is gone.
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<Channel> channel;
  };
  // Most waits find the condition true at once: they make no channel and do not suspend.
  template <class Ready>
  static bool ready_now(std::mutex& mu, Ready& ready) {
    std::lock_guard lock(mu);
    return ready();
  }
  // True when ready after all, false when woken, nothing when cancelled. `ready()` is asked
  // again once the channel is made, outside the mutex, since a wake given meanwhile found no
  // waiter to wake.
  template <class Ready>
  Task<std::optional<bool>> park(std::mutex& mu, Ready& ready, std::shared_ptr<Channel>& channel) {
    if (!channel) channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      if (ready()) co_return true;
      id = ++next_id_;
      waiters_.push_back({id, channel});
    }
    auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mu);
      std::erase_if(waiters_, [id](const Entry& e) { return e.id == id; });
      co_return std::nullopt;
    }
    co_return false;
  }
  std::list<Entry> waiters_;
  std::uint64_t next_id_ = 0;
};

// Waits out `d` on the caller's executor. A cancelled wait ends early and returns normally; a
// caller that must know races it with `||` and looks at which side finished.
Task<void> sleep_for(std::chrono::steady_clock::duration d);
// The same up to `deadline`.
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// True when `ex` runs one handler at a time: a strand of an executor, an I/O context or a thread
// pool.
bool is_strand(const asio::any_io_executor& ex);

// Runs `fn` when the scope ends, unless dismissed. Not copyable; a moved-from guard does nothing.
template <class Fn>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Fn fn) : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& o) noexcept(std::is_nothrow_move_constructible_v<Fn>)
      : fn_(std::move(o.fn_)), armed_(std::exchange(o.armed_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ~ScopeGuard() { run_now(); }

  // The scope's end will not run `fn`.
  void dismiss() { armed_ = false; }
  // Runs `fn` now if it has not run and was not dismissed; the scope's end will not run it again.
  void run_now() {
    if (std::exchange(armed_, false)) fn_();
  }

 private:
  Fn fn_;
  bool armed_ = true;
};

template <class Fn>
[[nodiscard]] ScopeGuard<Fn> on_exit(Fn fn) {
  return ScopeGuard<Fn>(std::move(fn));
}

namespace detail {
// The cancellation signal of a task running on an executor that runs one handler at a time.
// Anyone may ask for a cancellation from any thread: it is emitted on that executor, and not at
// all once the task has ended. Whoever may still ask holds it, so it outlives the task and every
// request on its way.
class RemoteSignal {
 public:
  explicit RemoteSignal(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  RemoteSignal(const RemoteSignal&) = delete;
  RemoteSignal& operator=(const RemoteSignal&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  // For the task's spawn only.
  asio::cancellation_slot slot() { return signal_.slot(); }
  // On the executor, once the task has ended.
  void ended() { ended_ = true; }
  static void emit_later(std::shared_ptr<RemoteSignal> self, asio::cancellation_type type) {
    auto ex = self->executor_;
    asio::post(ex, [self = std::move(self), type] {
      if (!self->ended_) self->signal_.emit(type);
    });
  }

 private:
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;
  bool ended_ = false;  // on the executor only
};

template <class T>
Task<T> marking_the_end(std::shared_ptr<RemoteSignal> signal, Task<T> task) {
  auto at_end = on_exit([&] { signal->ended(); });
  co_return co_await std::move(task);
}
}  // namespace detail

// `task` spawned on `ex` (which runs one handler at a time: a strand or a one-thread context) and
// awaited; the caller resumes on its own executor. A cancellation of the caller is emitted on
// `ex` through a signal the task's spawn owns rather than the caller's slot, and the caller still
// waits for the task to end. A non-void `T` must be default-constructible.
template <class T>
Task<T> run_on(asio::any_io_executor ex, Task<T> task) {
  auto signal = std::make_shared<detail::RemoteSignal>(ex);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign(
        [signal](asio::cancellation_type type) { detail::RemoteSignal::emit_later(signal, type); });
  }
  auto released = on_exit([&] {
    if (caller.is_connected()) caller.clear();
  });
  // Built in a local (the g++ 12 rule below).
  auto marked = detail::marking_the_end(signal, std::move(task));
  co_return co_await asio::co_spawn(
      ex, std::move(marked), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

// `task`'s result, awaited on a strand: in place when the caller runs on one, else on a new
// strand of the caller's executor (and back on the caller's executor afterwards). A non-void `T`
// must be default-constructible.
template <class T>
Task<T> on_strand(Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await std::move(task);
  co_return co_await run_on(asio::make_strand(ex), std::move(task));
}

namespace detail {
// `op`'s result, or nothing when `other` ends first (`op` is then cancelled). Race it on a
// strand.
template <class T>
Task<std::optional<T>> first_of(Task<T> op, Task<void> other) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || std::move(other));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}
// True when `op` ended before `other`.
Task<bool> first_of(Task<void> op, Task<void> other);
}  // namespace detail

// `op`'s result, or nothing once `limit` has passed (`op` is then cancelled).
template <class T, class Rep, class Period>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(
    Task<T> op, std::chrono::duration<Rep, Period> limit) {
  // Built in a local (the g++ 12 rule below).
  auto race = detail::first_of(std::move(op), sleep_for(limit));
  co_return co_await on_strand(std::move(race));
}
// True when `op` ran to its end within `limit`.
Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit);
// `op`'s result, or the failure "<what> timed out" once `limit` has passed.
template <class T, class Rep, class Period>
Task<Result<T>> with_timeout(Task<Result<T>> op, std::chrono::duration<Rep, Period> limit,
                             std::string what) {
  auto r = co_await with_timeout(std::move(op), limit);
  if (!r) co_return fail(what + " timed out");
  co_return std::move(*r);
}

namespace detail {
// The old spelling, kept while callers move to `wisko_base::WaitList`.
using WaitList = ::wisko_base::WaitList;
}  // namespace detail

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is).
  Task<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Notify {
 public:
  Notify();
  // Wakes one waiter, or keeps one permit for the next wait.
  void notify_one() const;
  Task<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// `op`'s result, or nothing when `stop` is cancelled first (`op` is then cancelled).
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> until(Task<T> op,
                                                          const CancellationToken& stop) {
  auto race = detail::first_of(std::move(op), stop.wait());
  co_return co_await on_strand(std::move(race));
}
// True when `op` ran to its end, false when `stop` came first.
Task<bool> until(Task<void> op, const CancellationToken& stop);

// Child tasks spawned on one executor, cancelled together and waited for together. Copies share
// the group; when the last copy goes, the children still running are cancelled. A child's
// exception ends that child only. Any thread may call it.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor);

  // Starts `task` on the group's executor; after `cancel`, it does not start.
  void spawn(Task<void> task);
  // Cancels every child, running or yet to be spawned; they end at their next wait.
  void cancel() const;
  // The old spelling of `cancel`.
  void abort() const { cancel(); }
  // Completes once no child runs (at once when none does).
  Task<void> wait_all() const;
  // Children still running.
  std::size_t running() const;

 private:
  struct State;
  struct Handle;
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Handle> handle_;  // shared by the copies only, not by the children
};

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneShotSender() { close(); }
  // False when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!state_) return false;
    auto s = std::exchange(state_, nullptr);
    std::lock_guard lock(s->mutex);
    if (s->receiver_gone) return false;
    s->value = std::move(value);
    s->closed = true;
    s->waiters.wake_all();
    return true;
  }
  // Completes once the receiver is gone (at once when this sender is empty), so that the
  // sender's owner can drop what nobody waits for any more. The wait holds the channel itself,
  // not this object, which may move or go while it runs.
  Task<void> receiver_gone() const { return wait_receiver_gone(state_); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  struct State {
    std::mutex mutex;
    WaitList waiters;
    std::optional<T> value;
    bool closed = false;
    bool receiver_gone = false;
    WaitList gone_waiters;
  };
  static Task<void> wait_receiver_gone(std::shared_ptr<State> s) {
    if (!s) co_return;
    co_await s->gone_waiters.wait_until(s->mutex, [&] { return s->receiver_gone; });
  }
  explicit OneShotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    auto s = std::exchange(state_, nullptr);
    std::lock_guard lock(s->mutex);
    s->closed = true;
    s->waiters.wake_all();
  }
  std::shared_ptr<State> state_;
  friend class OneShotReceiver<T>;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->gone_waiters.wake_all();
  }
  // The value, or nothing when the sender was dropped without one.
  Task<std::optional<T>> receive() {
    auto s = state_;
    co_await s->waiters.wait_until(s->mutex, [&] { return s->closed; });
    std::lock_guard lock(s->mutex);
    co_return std::exchange(s->value, std::nullopt);
  }

 private:
  using State = typename OneShotSender<T>::State;
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<typename OneShotSender<T>::State>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace wisko_base
