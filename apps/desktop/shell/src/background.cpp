#include "wisko_desktop/shell/background.hpp"

#include "wisko_base/log.hpp"

namespace wisko_desktop::shell {

wisko_base::Task<void> start_task(std::function<wisko_base::Task<wisko_base::Status>()> start,
                                  std::function<void(std::string)> fatal,
                                  std::function<void(std::string, std::string)> notify) {
  auto op = start();
  auto r = co_await std::move(op);
  if (r) co_return;
  wisko_base::log::Logger log("wisko_desktop_lib");
  log.error("engine start failed: {}", r.error().chain());
  fatal(r.error().message());
  // The pages may all be hidden now, the popover's among them: the desktop tells it too.
  if (notify) notify(std::string(kStartFailedTitle), "Couldn't start: " + r.error().message());
}

wisko_base::Task<void> update_task(std::shared_ptr<platform::Clock> clock,
                                   std::function<wisko_base::Task<void>()> check) {
  std::chrono::nanoseconds wait = kFirstUpdateCheck;
  for (;;) {
    auto sleep = clock->sleep_for(wait);
    bool slept = co_await std::move(sleep);
    if (!slept) co_return;
    auto op = check();
    co_await std::move(op);
    wait = kUpdateInterval;
  }
}

wisko_base::Task<void> refresh_task(std::shared_ptr<platform::Clock> clock,
                                    std::function<bool()> signed_in,
                                    std::function<wisko_base::Task<void>()> refresh) {
  auto next = clock->now();
  for (;;) {
    if (signed_in()) {
      auto op = refresh();
      co_await std::move(op);
    }
    next += kRefreshInterval;
    // Behind: the tick that fell due during the refresh comes at once, one per missed period.
    if (next <= clock->now()) continue;
    auto sleep = clock->sleep_until(next);
    bool slept = co_await std::move(sleep);
    if (!slept) co_return;
  }
}

}  // namespace wisko_desktop::shell
