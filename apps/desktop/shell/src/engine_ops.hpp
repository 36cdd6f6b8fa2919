#pragma once
// The engine operations the commands and the background tasks call, each in one place.

#include <memory>
#include <string>

#include "wisko_base/async.hpp"
#include "wisko_core/events.hpp"
#include "wisko_core/util.hpp"
#include "wisko_desktop/shell/commands.hpp"
#include "wisko_desktop/shell/windows.hpp"
#include "wisko_desktop/shell_port.hpp"

namespace wisko_desktop::commands::ops {

using wisko_base::Task;

// Sync command bodies.
Result<Json> get_state(Context& ctx, const Args& a);
Result<Json> list_transfers(Context& ctx, const Args& a);
Result<Json> share_discard(Context& ctx, const Args& a);
Result<Json> approve_transfer(Context& ctx, const Args& a);
Result<Json> clear_finished(Context& ctx, const Args& a);
Result<Json> set_auto_accept(Context& ctx, const Args& a);
Result<Json> notification_setup(Context& ctx, const Args& a);
Result<Json> restart_to_update(Context& ctx, const Args& a);
Result<Json> app_paused(Context& ctx, const Args& a);
// `cancel_transfer` once its id has been read.
Result<Json> cancel_transfer(Engine& engine, const wisko_core::TransferId& id);

// Task command bodies.
Task<Result<Json>> login_start(Context ctx, Args a);
Task<Result<Json>> login_start_app(Context ctx, Args a);
Task<Result<Json>> login_poll(Context ctx, Args a);
Task<Result<Json>> logout(Context ctx, Args a);
Task<Result<Json>> refresh(Context ctx, Args a);
Task<Result<Json>> send_files(Context ctx, Args a);
Task<Result<Json>> share_send(Context ctx, Args a);
Task<Result<Json>> contact_request(Context ctx, Args a);
Task<Result<Json>> contact_action(Context ctx, Args a);
Task<Result<Json>> set_device_name(Context ctx, Args a);
Task<Result<Json>> remove_device(Context ctx, Args a);
Task<Result<Json>> check_for_updates(Context ctx, Args a);
Task<Result<Json>> app_resumed(Context ctx, Args a);

// What the setup hook and its tasks call.
Task<Status> start(std::shared_ptr<Engine> engine);
Task<Status> check_updates(std::shared_ptr<Engine> engine);
Task<Status> refresh_account(std::shared_ptr<Engine> engine);
Task<Status> handle_deep_link(std::shared_ptr<Engine> engine, std::string url);
Status set_status_item(Engine& engine, std::shared_ptr<StatusEntry> item);
// A click on a notification with the click data of an offer: the sender's drop window, where
// the offer waits, focused; the popover when the sender is not known (any more).
void open_for_click(const Engine& engine, windows::Windows& windows, const Json& click_data);
Status publish_state(Engine& engine);

}  // namespace wisko_desktop::commands::ops
