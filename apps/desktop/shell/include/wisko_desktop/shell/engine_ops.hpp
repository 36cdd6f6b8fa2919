#pragma once
// The engine's operations that the setup hook starts and the notifications call, each in one
// place. Every task holds its own reference to the engine, so that it may outlive its caller's;
// none of them fails but the start, whose failure `start_task` (background.hpp) reports.
//
// The tasks run on the engine's runtime; `open_for_click` on the main thread.

#include <memory>
#include <string>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"
#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::engine {
class Engine;
}

namespace wisko_desktop::shell {

// The engine's start: fails with the node's error.
wisko_base::Task<wisko_base::Status> start_engine(std::shared_ptr<engine::Engine> engine);
// The periodic update check: it tells the user of a downloaded update, and its outcome is in
// the state.
wisko_base::Task<void> check_updates(std::shared_ptr<engine::Engine> engine);
// The account refresh; its failures are handled inside.
wisko_base::Task<void> refresh_account(std::shared_ptr<engine::Engine> engine);
// A "wisko://" link the program was started or handed over with.
wisko_base::Task<void> handle_deep_link(std::shared_ptr<engine::Engine> engine, std::string url);
// A click on a notification with the click data of an offer: the sender's drop window, where
// the offer waits, focused; the popover when the sender is not known (any more).
void open_for_click(const engine::Engine& engine, windows::Windows& windows,
                    const wisko_base::json::Json& click_data);

}  // namespace wisko_desktop::shell
