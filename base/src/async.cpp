/*
 * Coroutine tools built from one pattern: a shared `State` holds a mutex, a flag or counter and a
 * `WaitList`, and whoever changes the flag or counter wakes the list under that same mutex.
 * Waiting coroutines keep their own reference to the state, so the handle they came from may go
 * away while they are parked. `with_timeout` and `until` are races between an operation and a
 * sleep or a token. `TaskGroup` gives each child a strand and a cancellation signal, and counts
 * children down so that `wait_all` can end.
 */
#include "wisko_base/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace wisko_base {

using namespace asio::experimental::awaitable_operators;

// Entries hold weak references, so a waiter that has gone or whose channel refuses the send is
// dropped and the next one tried. False means nobody took the wake, which `notify_one` turns into
// a stored permit.
bool WaitList::wake_one() {
  while (!waiters_.empty()) {
    auto channel = waiters_.front().channel.lock();
    waiters_.pop_front();
    if (channel && channel->try_send(boost::system::error_code{})) return true;
  }
  return false;
}

void WaitList::wake_all() {
  for (auto& entry : waiters_) {
    if (auto channel = entry.channel.lock()) channel->try_send(boost::system::error_code{});
  }
  waiters_.clear();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // `as_tuple` returns the error as a value, so a cancelled sleep ends early without throwing, and
  // the caller is not told which happened.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool is_strand(const asio::any_io_executor& ex) {
  // `target` matches exact types only. A strand over another executor type gives false here, and
  // `spawn` then wraps it in a further strand.
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr;
}

Task<bool> detail::first_of(Task<void> op, Task<void> other) {
  // `||` cancels the losing side and resumes once both have ended, so an operation slow to react
  // to cancellation delays the result. A side that throws does not win: if `op` throws, the race
  // goes on until `other` ends, and the answer is false.
  auto r = co_await (std::move(op) || std::move(other));
  co_return r.index() == 0;
}

Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
  auto race = detail::first_of(std::move(op), sleep_for(limit));
  co_return co_await on_strand(std::move(race));
}

struct CancellationToken::State {
  std::mutex mutex;
  WaitList waiters;
  bool cancelled = false;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->waiters.wake_all();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

Task<void> CancellationToken::wait() const {
  // The copy in the coroutine's frame keeps the mutex and the list alive while parked, even if the
  // last token goes meanwhile.
  auto s = state_;
  co_await s->waiters.wait_until(s->mutex, [&] { return s->cancelled; });
}

Task<bool> until(Task<void> op, const CancellationToken& stop) {
  auto race = detail::first_of(std::move(op), stop.wait());
  co_return co_await on_strand(std::move(race));
}

struct Notify::State {
  std::mutex mutex;
  WaitList waiters;
  // A flag and not a count: three `notify_one` calls with nobody waiting let one later `wait`
  // through, and the next one parks.
  bool permit = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.wake_one()) state_->permit = true;
}

Task<void> Notify::wait() const {
  auto s = state_;
  // The condition takes the permit as it tests it, so one permit cannot release two waits.
  co_await s->waiters.wait(s->mutex, [&] { return std::exchange(s->permit, false); });
}

struct TaskGroup::State {
  // A running child: it is cancelled through its own signal, on its own strand. Spawning a child
  // costs one task and no race: racing each child against the group's token (`||`) took two more
  // tasks and a parked waiter per child, which a receiver spawning a child per file felt.
  using Child = detail::RemoteSignal;

  // Atomic so that `running()` can read it without the lock; changes are still made under `mutex`,
  // so that the drop to zero and the wake of `idle` are one step.
  std::atomic<std::size_t> running{0};
  std::mutex mutex;
  WaitList idle;                               // woken when `running` drops to zero
  bool cancelled = false;                      // guarded by `mutex`
  std::list<std::shared_ptr<Child>> children;  // guarded by `mutex`

  void cancel_all() {
    std::list<std::shared_ptr<Child>> running_now;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      // `spawn` checks `cancelled` under the same lock, so a child is either in this copy or never
      // started. The copied pointers keep the signals alive when children end and erase themselves
      // during the loop below.
      running_now = children;
    }
    for (auto& child : running_now) {
      detail::RemoteSignal::emit_later(child, asio::cancellation_type::terminal);
    }
  }
};

// Cancels the children once no copy of the group is left.
struct TaskGroup::Handle {
  std::shared_ptr<State> state;
  // Completion handlers hold the `State` and not the `Handle`, so running children do not put off
  // this cancel.
  ~Handle() { state->cancel_all(); }
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      state_(std::make_shared<State>()),
      handle_(new Handle{state_}) {}

void TaskGroup::spawn(Task<void> task) {
  auto child = std::make_shared<State::Child>(
      is_strand(executor_) ? executor_ : asio::any_io_executor(asio::make_strand(executor_)));
  // A list iterator stays valid while other children come and go, so each child can later erase
  // exactly its own entry.
  std::list<std::shared_ptr<State::Child>>::iterator at;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    // Counted before the child starts, so a `wait_all` right after `spawn` already sees it.
    state_->running.fetch_add(1);
    at = state_->children.insert(state_->children.end(), child);
  }
  // Runs on the child's strand, like the emit in `cancel_all`.
  auto ended = [s = state_, child, at](std::exception_ptr) {
    child->ended();
    std::lock_guard lock(s->mutex);
    s->children.erase(at);
    // `fetch_sub` returns the value before the subtraction, so 1 means this was the last child.
    if (s->running.fetch_sub(1) == 1) s->idle.wake_all();
  };
  auto strand = child->executor();
  asio::co_spawn(
      strand,
      [](Task<void> t) -> Task<void> {
        try {
          co_await std::move(t);
        } catch (const std::exception&) {
        }
      }(std::move(task)),
      asio::bind_cancellation_slot(child->slot(), std::move(ended)));
}

void TaskGroup::cancel() const { state_->cancel_all(); }

Task<void> TaskGroup::wait_all() const {
  auto s = state_;
  co_await s->idle.wait_until(s->mutex, [&] { return s->running.load() == 0; });
}

std::size_t TaskGroup::running() const { return state_->running.load(); }

}  // namespace wisko_base
