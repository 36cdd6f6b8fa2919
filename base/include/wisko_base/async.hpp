#pragma once
// Small synchronisation primitives for C++20 coroutines on Boost.Asio, safe to signal from any
// thread and to await from any executor:
//   CancellationToken  cancelled once, never reset; wakes every waiter.
//   Notify             keeps at most one permit; a notify given while nobody waits ends the next
//                      wait at once.
//   oneshot<T>()       one value from a sender to a receiver; a sender dropped without a value
//                      gives the receiver nothing.
// Every wait honours Asio's per-operation cancellation, so it can be raced with
// `boost::asio::experimental::awaitable_operators::operator||`.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wisko {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {

// Parked waiters, each a one-slot thread-safe channel on the waiting coroutine's executor.
class WaitList {
 public:
  // Waits unless `ready()` (called under the lock) says it may go on at once. Returns true when
  // woken, false when the wait was cancelled.
  template <class Ready>
  Task<bool> wait(Ready ready) {
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex, 1);
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (ready()) co_return true;
      id = ++next_id_;
      waiters_.push_back({id, channel});
    }
    auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mutex_);
      std::erase_if(waiters_, [id](const Entry& e) { return e.id == id; });
      co_return false;
    }
    co_return true;
  }

  std::mutex& mutex() { return mutex_; }
  // With the lock held: wakes the oldest waiter; false when there was none.
  bool wake_one_locked();
  // With the lock held: wakes every waiter.
  void wake_all_locked();

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Channel> channel;
  };
  std::mutex mutex_;
  std::list<Entry> waiters_;
  std::uint64_t next_id_ = 0;
};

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
    std::lock_guard lock(s->list->mutex());
    if (s->receiver_gone) return false;
    s->value = std::move(value);
    s->closed = true;
    s->list->wake_all_locked();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  struct State {
    std::shared_ptr<detail::WaitList> list = std::make_shared<detail::WaitList>();
    std::optional<T> value;
    bool closed = false;
    bool receiver_gone = false;
  };
  explicit OneShotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    auto s = std::exchange(state_, nullptr);
    std::lock_guard lock(s->list->mutex());
    s->closed = true;
    s->list->wake_all_locked();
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
    std::lock_guard lock(state_->list->mutex());
    state_->receiver_gone = true;
  }
  // The value, or nothing when the sender was dropped without one.
  Task<std::optional<T>> receive() {
    auto s = state_;
    co_await s->list->wait([&] { return s->closed; });
    std::lock_guard lock(s->list->mutex());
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

}  // namespace wisko
