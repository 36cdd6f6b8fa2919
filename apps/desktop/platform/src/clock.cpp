/*
 * Gives coroutines a way to wait that yields true when the time has passed and false when the wait
 * was cut short. The system clock waits on a timer of the calling coroutine's executor. The manual
 * clock parks each sleeper in a mutex-guarded list until `advance` moves time past its deadline,
 * so there a positive delay ends only by that call or by cancellation.
 */
#include "wisko_desktop/platform/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wisko_desktop::platform {

namespace asio = boost::asio;

// A deadline already reached gives a zero or negative delay, which both clocks answer with true at
// once.
wisko_base::Task<bool> Clock::sleep_until(Instant deadline) {
  co_return co_await sleep_for(deadline - now());
}

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }
Clock::WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

wisko_base::Task<bool> SystemClock::sleep_for(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(delay));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

struct ManualClock::Sleeper {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The channel buffers one message, so a wake-up sent after the sleeper is listed but before it
  // starts receiving is kept, not lost.
  Sleeper(asio::any_io_executor ex, std::uint64_t id, Instant deadline)
      : channel(std::move(ex), 1), id(id), deadline(deadline) {}
  Channel channel;
  std::uint64_t id;
  Instant deadline;
};

// The monotonic instant is arbitrary but far from zero, so that "now minus a few seconds" is an
// ordinary instant too.
ManualClock::ManualClock(WallTime wall_start)
    : now_(Instant(std::chrono::hours(24 * 365))), wall_(wall_start) {}

ManualClock::~ManualClock() = default;

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

wisko_base::Task<bool> ManualClock::sleep_for(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Sleeper> sleeper;
  {
    std::lock_guard lock(mutex_);
    sleeper = std::make_shared<Sleeper>(ex, ++next_id_, now_ + delay);
    sleepers_.push_back(sleeper);
  }
  auto [ec] = co_await sleeper->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::lock_guard lock(mutex_);
    // Removing by pointer does nothing if `advance` has already taken this sleeper off the list.
    sleepers_.remove(sleeper);
    co_return false;
  }
  co_return true;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<Instant::duration>(by);
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
  // Wakes by deadline, ties in order of registration: sleeps of 5 s, 3 s and 5 s, then an advance
  // of 5 s, are sent to as second, first, third.
  sleepers_.sort([](const auto& a, const auto& b) {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->id < b->id;
  });
  while (!sleepers_.empty() && sleepers_.front()->deadline <= now_) {
    sleepers_.front()->channel.try_send(boost::system::error_code());
    sleepers_.pop_front();
  }
}

// Moves wall time alone; deadlines are monotonic, so no sleeper wakes.
void ManualClock::set_wall(WallTime to) {
  std::lock_guard lock(mutex_);
  wall_ = to;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<Clock::Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> earliest;
  // Scans the whole list, because only `advance` sorts it and later sleepers are appended at the
  // end.
  for (const auto& s : sleepers_) {
    if (!earliest || s->deadline < *earliest) earliest = s->deadline;
  }
  return earliest;
}

}  // namespace wisko_desktop::platform
