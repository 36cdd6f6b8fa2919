#include "wisko_desktop/shell/background.hpp"

#include "wisko_base/log.hpp"

namespace wisko_desktop::shell {

wisko_base::Task<void> start_task(std::function<wisko_base::Task<wisko_base::Status>()> start,
                                  std::function<void(std::string)> fatal) {
  auto r = co_await start();
  if (r) co_return;
  wisko_base::log::Logger log("wisko_desktop_lib");
  log.error("engine start failed: {}", r.error().chain());
  fatal(r.error().message());
}

wisko_base::Task<void> update_task(std::shared_ptr<platform::Clock> clock,
                                   std::function<wisko_base::Task<void>()> check) {
  if (!co_await clock->sleep_for(kFirstUpdateCheck)) co_return;
  for (;;) {
    co_await check();
    if (!co_await clock->sleep_for(kUpdateInterval)) co_return;
  }
}

wisko_base::Task<void> refresh_task(std::shared_ptr<platform::Clock> clock,
                                    std::function<bool()> signed_in,
                                    std::function<wisko_base::Task<void>()> refresh) {
  auto next = clock->now();
  for (;;) {
    if (signed_in()) co_await refresh();
    next += kRefreshInterval;
    auto now = clock->now();
    if (next <= now) {
      // Behind: one tick now, and the period counts again from here.
      next = now;
      continue;
    }
    if (!co_await clock->sleep_until(next)) co_return;
  }
}

}  // namespace wisko_desktop::shell
