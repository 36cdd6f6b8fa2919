#include "engine_ops.hpp"

#include "wisko_desktop/engine.hpp"

namespace wisko_desktop::commands::ops {

namespace {
tl::unexpected<Error> missing(std::string_view name) { return tl::unexpected(not_available(name)); }
}  // namespace

Result<Json> get_state(Context&, const Args&) { return missing("get_state"); }
Result<Json> list_transfers(Context&, const Args&) { return missing("list_transfers"); }
Result<Json> share_discard(Context&, const Args&) { return missing("share_discard"); }
Result<Json> approve_transfer(Context&, const Args&) { return missing("approve_transfer"); }
Result<Json> clear_finished(Context&, const Args&) { return missing("clear_finished"); }
Result<Json> set_auto_accept(Context&, const Args&) { return missing("set_auto_accept"); }
Result<Json> notification_setup(Context&, const Args&) { return missing("notification_setup"); }
Result<Json> restart_to_update(Context&, const Args&) { return missing("restart_to_update"); }
Result<Json> app_paused(Context&, const Args&) { return missing("app_paused"); }
Result<Json> cancel_transfer(Engine&, const wisko_core::TransferId&) {
  return missing("cancel_transfer");
}

Task<Result<Json>> login_start(Context, Args) { co_return missing("login_start"); }
Task<Result<Json>> login_start_app(Context, Args) { co_return missing("login_start_app"); }
Task<Result<Json>> login_poll(Context, Args) { co_return missing("login_poll"); }
Task<Result<Json>> logout(Context, Args) { co_return missing("logout"); }
Task<Result<Json>> refresh(Context, Args) { co_return missing("refresh"); }
Task<Result<Json>> send_files(Context, Args) { co_return missing("send_files"); }
Task<Result<Json>> share_send(Context, Args) { co_return missing("share_send"); }
Task<Result<Json>> contact_request(Context, Args) { co_return missing("contact_request"); }
Task<Result<Json>> contact_action(Context, Args) { co_return missing("contact_action"); }
Task<Result<Json>> set_device_name(Context, Args) { co_return missing("set_device_name"); }
Task<Result<Json>> remove_device(Context, Args) { co_return missing("remove_device"); }
Task<Result<Json>> check_for_updates(Context, Args) { co_return missing("check_for_updates"); }
Task<Result<Json>> app_resumed(Context, Args) { co_return missing("app_resumed"); }

Task<Status> start(std::shared_ptr<Engine>) { co_return missing("start"); }
Task<Status> check_updates(std::shared_ptr<Engine>) { co_return missing("check_updates"); }
Task<Status> refresh_account(std::shared_ptr<Engine>) { co_return missing("refresh"); }
Task<Status> handle_deep_link(std::shared_ptr<Engine>, std::string) {
  co_return missing("handle_deep_link");
}
Task<Status> handle_event(std::shared_ptr<Engine>, wisko_core::Event) {
  co_return missing("handle_event");
}
Status set_status_item(Engine&, std::shared_ptr<StatusEntry>) { return missing("set_status_item"); }
Status publish_state(Engine&) { return missing("emit_state"); }

}  // namespace wisko_desktop::commands::ops
