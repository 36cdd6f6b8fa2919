#pragma once
// Time as the engine's tasks see it: the monotonic now for intervals, the wall clock for stored
// and reported times, and sleeps. `SystemClock` is the real one; `ManualClock` moves only when a
// test says so, so a test passes an hour's delay in no time.
// Any thread may read either clock; a sleep may be awaited on any executor and honours Asio's
// per-operation cancellation, so it can race a cancellation with
// `boost::asio::experimental::awaitable_operators::operator||`.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "wisko_base/async.hpp"

namespace wisko_desktop::platform {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Completes once `delay` has passed on this clock (at once when it is not positive): true then,
  // false when the wait was cancelled first.
  virtual wisko_base::Task<bool> sleep_for(std::chrono::nanoseconds delay) = 0;
  wisko_base::Task<bool> sleep_until(Instant deadline);
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wall_now() const override;
  wisko_base::Task<bool> sleep_for(std::chrono::nanoseconds delay) override;
};

class ManualClock final : public Clock {
 public:
  // Starts at a fixed monotonic instant and at `wall_start` on the wall clock.
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'750'000'000)));
  ~ManualClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  wisko_base::Task<bool> sleep_for(std::chrono::nanoseconds delay) override;

  // Moves both clocks forward and wakes every sleep that is due by then, the earliest first. The
  // woken tasks go on when their executors next run.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock alone (it may go back, as a real one can).
  void set_wall(WallTime to);
  // How many sleeps are waiting, and the earliest of their deadlines: a test waits for a task to
  // reach its sleep before it advances the clock.
  std::size_t sleepers() const;
  std::optional<Instant> next_deadline() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  Instant now_;
  WallTime wall_;
  std::uint64_t next_id_ = 0;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace wisko_desktop::platform
