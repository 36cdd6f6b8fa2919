#pragma once
// The long-running tasks the setup hook starts on the engine's runtime: the engine's start with
// its fatal path, the update check loop and the account refresh loop. Each takes its operation as
// a function, so that tests drive them on a manual clock.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_desktop/platform/clock.hpp"

namespace wisko_desktop::shell {

inline constexpr std::chrono::seconds kFirstUpdateCheck{30};
inline constexpr std::chrono::seconds kUpdateInterval{21'600};
inline constexpr std::chrono::seconds kRefreshInterval{120};

// The title of the notification of a failed start.
inline constexpr std::string_view kStartFailedTitle = "Wisko";

// Awaits `start`; on failure logs "engine start failed: " and the whole chain, hands the
// outermost text to `fatal`, then asks `notify` for a notification of it: `kStartFailedTitle`
// and "Couldn't start: " with that text. Never retried.
wisko_base::Task<void> start_task(std::function<wisko_base::Task<wisko_base::Status>()> start,
                                  std::function<void(std::string)> fatal,
                                  std::function<void(std::string, std::string)> notify);

// The first check 30 s after start, each later one 6 hours after the end of the one before.
// Results are ignored. Never ends unless the clock's sleep is cancelled.
wisko_base::Task<void> update_task(std::shared_ptr<platform::Clock> clock,
                                   std::function<wisko_base::Task<void>()> check);

// A tick at once, then every 120 s; each tick refreshes when `signed_in` says so. Ticks that fell
// due while a refresh ran come right after it, one per missed period. The system clock is the
// monotonic one, which stands still while the computer sleeps: a wake brings no burst.
wisko_base::Task<void> refresh_task(std::shared_ptr<platform::Clock> clock,
                                    std::function<bool()> signed_in,
                                    std::function<wisko_base::Task<void>()> refresh);

}  // namespace wisko_desktop::shell
