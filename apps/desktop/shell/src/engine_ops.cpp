#include "engine_ops.hpp"

#include "wisko_desktop/engine.hpp"
#include "wisko_desktop/ui_state.hpp"

namespace wisko_desktop::commands::ops {

Result<Json> get_state(Context& ctx, const Args&) { return ctx.engine->ui_state().to_json(); }
Result<Json> list_transfers(Context& ctx, const Args&) {
  return transfers_to_json(ctx.engine->ui_transfers());
}
Result<Json> share_discard(Context& ctx, const Args&) {
  ctx.engine->share_discard();
  return nullptr;
}
Result<Json> approve_transfer(Context& ctx, const Args& a) {
  // Verdict bytes: 0 accept, 1 decline. The id is not read here: an unknown one answers false.
  std::uint8_t verdict = a.flag("accept") ? 0 : 1;
  return ctx.engine->resolve_approval(a.text("id"), verdict);
}
Result<Json> clear_finished(Context& ctx, const Args&) {
  if (auto node = ctx.engine->node()) node->forget_finished();
  if (ctx.publish_state) ctx.publish_state();
  return nullptr;
}
Result<Json> set_auto_accept(Context& ctx, const Args& a) {
  ctx.engine->set_auto_accept(a.text("userId"), a.flag("enabled"));
  return nullptr;
}
Result<Json> notification_setup(Context& ctx, const Args& a) {
  ctx.engine->notification_setup(a.flag("incoming"), a.flag("results"), a.flag("requests"));
  return nullptr;
}
Result<Json> restart_to_update(Context& ctx, const Args&) {
  WISKO_TRY(ctx.engine->restart_to_update());
  return nullptr;
}
Result<Json> app_paused(Context& ctx, const Args&) {
  ctx.engine->paused();
  return nullptr;
}
Result<Json> cancel_transfer(Engine& engine, const wisko_core::TransferId& id) {
  // Before the node has started no transfer can be known.
  auto node = engine.node();
  if (!node) return false;
  return node->cancel(id);
}

Task<Result<Json>> login_start(Context ctx, Args) {
  auto op = ctx.engine->login_start();
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return r->to_json();
}
Task<Result<Json>> login_start_app(Context ctx, Args) {
  auto op = ctx.engine->login_start_app();
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return r->to_json();
}
Task<Result<Json>> login_poll(Context ctx, Args a) {
  auto op = ctx.engine->login_poll(a.text("deviceCode"));
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return Json(*r);
}
Task<Result<Json>> logout(Context ctx, Args) {
  // The directory is told first; the sign-out cannot fail.
  auto op = ctx.engine->do_logout(true);
  co_await std::move(op);
  co_return nullptr;
}
Task<Result<Json>> refresh(Context ctx, Args) {
  auto op = ctx.engine->refresh();
  co_await std::move(op);
  co_return nullptr;
}
Task<Result<Json>> send_files(Context ctx, Args a) {
  auto op = ctx.engine->send_files(a.texts("paths"), a.text("deviceId"));
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return Json(*r);
}
Task<Result<Json>> share_send(Context ctx, Args a) {
  auto op = ctx.engine->share_send(a.text("target"));
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return nullptr;
}
Task<Result<Json>> contact_request(Context ctx, Args a) {
  auto op = ctx.engine->contact_request(a.text("email"), a.optional_text("note"));
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return nullptr;
}
Task<Result<Json>> contact_action(Context ctx, Args a) {
  auto op = ctx.engine->contact_action(a.text("userId"), a.text("action"));
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return nullptr;
}
Task<Result<Json>> set_device_name(Context ctx, Args a) {
  auto op = ctx.engine->set_device_name(a.text("name"));
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return nullptr;
}
Task<Result<Json>> remove_device(Context ctx, Args a) {
  auto op = ctx.engine->remove_device(a.text("deviceId"));
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return nullptr;
}
Task<Result<Json>> check_for_updates(Context ctx, Args) {
  // Asked for by the user: the settings view shows the answer, so no notification.
  auto op = ctx.engine->check_updates(true);
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r).error());
  if (!*r) co_return nullptr;
  co_return Json(**r);
}
Task<Result<Json>> app_resumed(Context ctx, Args) {
  auto op = ctx.engine->resumed();
  co_await std::move(op);
  co_return nullptr;
}

Task<Status> start(std::shared_ptr<Engine> engine) {
  auto op = engine->start();
  co_return co_await std::move(op);
}
Task<Status> check_updates(std::shared_ptr<Engine> engine) {
  // The periodic check tells the user of a downloaded update; its outcome is in the state.
  auto op = engine->check_updates(false);
  (void)co_await std::move(op);
  co_return Status{};
}
Task<Status> refresh_account(std::shared_ptr<Engine> engine) {
  auto op = engine->refresh();
  co_await std::move(op);
  co_return Status{};
}
Task<Status> handle_deep_link(std::shared_ptr<Engine> engine, std::string url) {
  auto op = engine->handle_deep_link(std::move(url));
  co_await std::move(op);
  co_return Status{};
}
Status set_status_item(Engine& engine, std::shared_ptr<StatusEntry> item) {
  engine.set_status_item(std::move(item));
  return {};
}
void open_for_click(const Engine& engine, windows::Windows& windows, const Json& click_data) {
  std::optional<std::pair<std::string, std::string>> target;
  if (click_data.is_object() && click_data.contains("wisko")) {
    const Json& data = click_data["wisko"];
    if (data.is_object() && data.contains("from_device") && data["from_device"].is_string()) {
      target = engine.target_for_peer(data["from_device"].get<std::string>());
    }
  }
  if (!target || !windows.open_drop_window(target->first, target->second, true)) {
    windows.show_main();
  }
}
Status publish_state(Engine& engine) {
  engine.emit_state();
  return {};
}

}  // namespace wisko_desktop::commands::ops
