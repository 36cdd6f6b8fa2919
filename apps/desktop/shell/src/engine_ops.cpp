/*
 * Wraps engine operations as coroutines that take the engine's shared pointer by value, so the
 * coroutine frame keeps the engine alive until the awaited work ends. open_for_click is a plain
 * call that leads a click to a peer's drop window or to the main one.
 */
#include "wisko_desktop/shell/engine_ops.hpp"

#include <optional>
#include <utility>

#include "wisko_desktop/engine/engine.hpp"

namespace wisko_desktop::shell {

using wisko_base::Task;
using wisko_base::json::Json;

// Each operation is built in a local and then awaited (the g++ 12 rule in wisko_base/async.hpp).

Task<wisko_base::Status> start_engine(std::shared_ptr<engine::Engine> engine) {
  auto op = engine->start();
  co_return co_await std::move(op);
}

Task<void> check_updates(std::shared_ptr<engine::Engine> engine) {
  // The outcome is dropped, so callers cannot tell a failed check from a good one.
  auto op = engine->check_updates(false);
  (void)co_await std::move(op);
}

Task<void> refresh_account(std::shared_ptr<engine::Engine> engine) {
  auto op = engine->refresh();
  co_await std::move(op);
}

Task<void> handle_deep_link(std::shared_ptr<engine::Engine> engine, std::string url) {
  auto op = engine->handle_deep_link(std::move(url));
  co_await std::move(op);
}

void open_for_click(const engine::Engine& engine, windows::Windows& windows,
                    const Json& click_data) {
  std::optional<std::pair<std::string, std::string>> target;
  if (click_data.is_object() && click_data.contains("wisko")) {
    const Json& data = click_data["wisko"];
    if (data.is_object() && data.contains("from_device") && data["from_device"].is_string()) {
      target = engine.target_for_peer(data["from_device"].get<std::string>());
    }
  }
  // The main window is the fallback for click data of another shape, a peer without a target, and
  // a drop window that did not open.
  if (!target || !windows.open_drop_window(target->first, target->second, true)) {
    windows.show_main();
  }
}

}  // namespace wisko_desktop::shell
