#include "wisko_desktop/shell/commands.hpp"

#include <algorithm>
#include <array>

#include "engine_ops.hpp"
#include "wisko_core/util.hpp"
#include "wisko_desktop/engine.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/file_commands.hpp"
#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::commands {

namespace {

using K = ArgKind;
constexpr Runs S = Runs::Sync;
constexpr Runs T = Runs::Task;

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> t = {
      // State of the engine.
      {"get_state", {}, S},
      {"list_transfers", {}, S},
      // Sign-in and account.
      {"login_start", {}, T},
      {"login_start_app", {}, T},
      {"login_poll", {{"deviceCode", K::Text}}, T},
      {"logout", {}, T},
      {"refresh", {}, T},
      // Sending and transfers.
      {"send_files", {{"paths", K::TextList}, {"deviceId", K::Text}}, T},
      {"share_send", {{"target", K::Text}}, T},
      {"share_discard", {}, S},
      {"cancel_transfer", {{"id", K::Text}}, S},
      {"approve_transfer", {{"id", K::Text}, {"accept", K::Bool}}, S},
      {"clear_finished", {}, S},
      // Contacts and devices.
      {"contact_request", {{"email", K::Text}, {"note", K::OptionalText}}, T},
      {"contact_action", {{"userId", K::Text}, {"action", K::Text}}, T},
      {"set_auto_accept", {{"userId", K::Text}, {"enabled", K::Bool}}, S},
      {"set_device_name", {{"name", K::Text}}, T},
      {"remove_device", {{"deviceId", K::Text}}, T},
      // Settings.
      {"set_download_dir", {{"path", K::OptionalText}}, S},
      {"set_contact_folder", {{"userId", K::Text}, {"path", K::OptionalText}}, S},
      {"set_notifications", {{"enabled", K::Bool}}, S},
      {"notification_setup",
       {{"incoming", K::Bool}, {"results", K::Bool}, {"requests", K::Bool}},
       S},
      {"set_autostart", {{"enabled", K::Bool}}, S},
      // Files.
      {"open_path", {{"path", K::Text}}, S},
      {"open_url", {{"url", K::Text}}, S},
      {"reveal_path", {{"path", K::Text}}, S},
      {"reveal_paths", {{"paths", K::TextList}}, S},
      {"copy_paths", {{"paths", K::TextList}}, S},
      {"thumb_data", {{"path", K::Text}}, S},
      // Windows and the application.
      {"open_target", {{"key", K::Text}, {"title", K::Text}}, S},
      {"open_settings_window", {}, S},
      {"hide_popover_window", {}, S},
      {"tray_drag_done", {{"dropped", K::Bool}}, S},
      {"quit_app", {}, S},
      {"take_pending_target", {}, S},
      // Updates.
      {"check_for_updates", {}, T},
      {"restart_to_update", {}, S},
      // Lifecycle of the web view.
      {"app_resumed", {}, T},
      {"app_paused", {}, S},
  };
  return t;
}

const char* kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "a text";
    case ArgKind::Bool:
      return "true or false";
    case ArgKind::TextList:
      return "a list of texts";
    case ArgKind::OptionalText:
      return "a text or null";
  }
  return "";
}

std::string arg_error(const CommandSpec& spec, std::string_view key, std::string_view what) {
  return "invalid arguments for command " + std::string(spec.name) + ": " + std::string(key) + " " +
         std::string(what);
}

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Args::Value& Args::at(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  // Only a command body asking for a key its own spec lacks gets here.
  std::abort();
}
const std::string& Args::text(std::string_view key) const { return std::get<std::string>(at(key)); }
bool Args::flag(std::string_view key) const { return std::get<bool>(at(key)); }
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(at(key));
}
const std::optional<std::string>& Args::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(at(key));
}

Result<Args> read_args(const CommandSpec& spec, const Json& body) {
  Args out;
  if (spec.args.empty()) return out;
  if (!body.is_object()) {
    return wisko_base::fail("invalid arguments for command " + std::string(spec.name) +
                            ": the arguments must be an object");
  }
  for (const auto& a : spec.args) {
    auto it = body.find(std::string(a.key));
    bool missing = it == body.end();
    if (a.kind == ArgKind::OptionalText) {
      if (missing || it->is_null()) {
        out.values_.emplace_back(std::string(a.key), std::optional<std::string>());
        continue;
      }
      if (!it->is_string())
        return wisko_base::fail(arg_error(spec, a.key, "must be a text or null"));
      out.values_.emplace_back(std::string(a.key),
                               std::optional<std::string>(it->get<std::string>()));
      continue;
    }
    if (missing) return wisko_base::fail(arg_error(spec, a.key, "is missing"));
    const Json& v = *it;
    std::string must = std::string("must be ") + kind_text(a.kind);
    switch (a.kind) {
      case ArgKind::Text:
        if (!v.is_string()) return wisko_base::fail(arg_error(spec, a.key, must));
        out.values_.emplace_back(std::string(a.key), v.get<std::string>());
        break;
      case ArgKind::Bool:
        if (!v.is_boolean()) return wisko_base::fail(arg_error(spec, a.key, must));
        out.values_.emplace_back(std::string(a.key), v.get<bool>());
        break;
      case ArgKind::TextList: {
        if (!v.is_array()) return wisko_base::fail(arg_error(spec, a.key, must));
        std::vector<std::string> list;
        for (const auto& e : v) {
          if (!e.is_string()) return wisko_base::fail(arg_error(spec, a.key, must));
          list.push_back(e.get<std::string>());
        }
        out.values_.emplace_back(std::string(a.key), std::move(list));
        break;
      }
      case ArgKind::OptionalText:
        break;
    }
  }
  return out;
}

std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string err(const Error& e) { return e.message(); }

Error not_available(std::string_view name) {
  return Error(std::string(name) + " is not available in this build");
}

namespace {

using SyncBody = Result<Json> (*)(Context&, const Args&);
using TaskBody = wisko_base::Task<Result<Json>> (*)(Context, Args);
// Runs on the main thread before a task body; a failure is the call's answer.
using Guard = Status (*)(Context&, const Args&);

// The last steps of every setting command: save, then publish the state.
Result<Json> saved_and_published(Context& ctx) {
  ctx.engine->save_settings();
  if (ctx.publish_state) ctx.publish_state();
  return nullptr;
}

// A folder setting names a folder the user chose, or one that is a root already; the empty
// text and null return to the default.
Status settable_folder(const Context& ctx, const std::optional<std::string>& path) {
  if (!path || path->empty()) return {};
  if (!ctx.gate) return wisko_base::fail(std::string(shell::kFolderNotChosenText));
  return shell::check_folder_setting(*ctx.gate, *ctx.engine, *path);
}

Result<Json> set_download_dir(Context& ctx, const Args& a) {
  auto path = a.optional_text("path");
  WISKO_TRY(settable_folder(ctx, path));
  ctx.engine->write_settings([&](Settings& s) {
    if (!path || path->empty()) {
      s.download_dir.reset();
    } else {
      s.download_dir = *path;
    }
  });
  return saved_and_published(ctx);
}

Result<Json> set_contact_folder(Context& ctx, const Args& a) {
  const auto& user = a.text("userId");
  auto path = a.optional_text("path");
  WISKO_TRY(settable_folder(ctx, path));
  ctx.engine->write_settings([&](Settings& s) {
    if (!path || path->empty()) {
      s.contact_folders.erase(user);
    } else {
      s.contact_folders[user] = *path;
    }
  });
  return saved_and_published(ctx);
}

Result<Json> set_notifications(Context& ctx, const Args& a) {
  bool enabled = a.flag("enabled");
  ctx.engine->write_settings([&](Settings& s) { s.notifications = enabled; });
  return saved_and_published(ctx);
}

Result<Json> set_autostart(Context& ctx, const Args& a) {
  bool enabled = a.flag("enabled");
  if (!ctx.autostart) return wisko_base::fail("launch at login is not available");
  WISKO_TRY(ctx.autostart->set_enabled(enabled));
  ctx.engine->write_settings([&](Settings& s) { s.autostart = enabled; });
  return saved_and_published(ctx);
}

Result<Json> cancel_transfer(Context& ctx, const Args& a) {
  auto id = wisko_core::parse_hex16(a.text("id"));
  if (!id) return wisko_base::fail("bad id");
  return ops::cancel_transfer(*ctx.engine, *id);
}

Result<Json> open_target(Context& ctx, const Args& a) {
  ctx.windows->hide_popover();
  WISKO_TRY(ctx.windows->open_drop_window(a.text("key"), a.text("title"), true));
  return nullptr;
}

Result<Json> open_settings_window(Context& ctx, const Args&) {
  ctx.windows->hide_popover();
  WISKO_TRY(ctx.windows->open_settings());
  return nullptr;
}

Result<Json> hide_popover_window(Context& ctx, const Args&) {
  ctx.windows->hide_popover();
  return nullptr;
}

Result<Json> tray_drag_done(Context& ctx, const Args& a) {
  ctx.windows->clear_tray_drag();
  if (!a.flag("dropped")) ctx.windows->hide_popover();
  return nullptr;
}

Result<Json> quit_app(Context& ctx, const Args&) {
  if (ctx.quit) ctx.quit();
  return nullptr;
}

Result<Json> take_pending_target(Context&, const Args&) { return nullptr; }

// The file commands: `Status` bodies answer null.
template <auto Method, class Arg>
Result<Json> file_command(Context& ctx, std::string_view name, const Arg& arg) {
  if (!ctx.files) return tl::unexpected(not_available(name));
  WISKO_TRY((ctx.files->*Method)(arg));
  return nullptr;
}

Result<Json> open_path(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::open_path>(ctx, "open_path", a.text("path"));
}
Result<Json> open_url(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::open_url>(ctx, "open_url", a.text("url"));
}
Result<Json> reveal_path(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::reveal_path>(ctx, "reveal_path", a.text("path"));
}
Result<Json> reveal_paths(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::reveal_paths>(ctx, "reveal_paths", a.texts("paths"));
}
Result<Json> copy_paths(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::copy_paths>(ctx, "copy_paths", a.texts("paths"));
}
Result<Json> thumb_data(Context& ctx, const Args& a) {
  if (!ctx.files) return tl::unexpected(not_available("thumb_data"));
  return Json(WISKO_TRY(ctx.files->thumb_data(a.text("path"))));
}

// The paths a page may send: what the user picked or dropped during this run, or what the
// gate admits otherwise (received files).
Status sendable(Context& ctx, const Args& a) {
  if (!ctx.gate) return wisko_base::fail(std::string(shell::kNotAllowedText));
  return ctx.gate->check(a.texts("paths"));
}

struct Body {
  std::string_view name;
  SyncBody sync = nullptr;
  TaskBody task = nullptr;
  Guard guard = nullptr;
};

// The commands whose bodies this build has; every other name answers `not_available`.
const std::array kBodies = {
    Body{"get_state", ops::get_state},
    Body{"list_transfers", ops::list_transfers},
    Body{"share_discard", ops::share_discard},
    Body{"cancel_transfer", cancel_transfer},
    Body{"approve_transfer", ops::approve_transfer},
    Body{"clear_finished", ops::clear_finished},
    Body{"set_auto_accept", ops::set_auto_accept},
    Body{"set_download_dir", set_download_dir},
    Body{"set_contact_folder", set_contact_folder},
    Body{"set_notifications", set_notifications},
    Body{"notification_setup", ops::notification_setup},
    Body{"set_autostart", set_autostart},
    Body{"open_target", open_target},
    Body{"open_settings_window", open_settings_window},
    Body{"hide_popover_window", hide_popover_window},
    Body{"open_path", open_path},
    Body{"open_url", open_url},
    Body{"reveal_path", reveal_path},
    Body{"reveal_paths", reveal_paths},
    Body{"copy_paths", copy_paths},
    Body{"thumb_data", thumb_data},
    Body{"tray_drag_done", tray_drag_done},
    Body{"quit_app", quit_app},
    Body{"take_pending_target", take_pending_target},
    Body{"restart_to_update", ops::restart_to_update},
    Body{"app_paused", ops::app_paused},
    Body{"login_start", nullptr, ops::login_start},
    Body{"login_start_app", nullptr, ops::login_start_app},
    Body{"login_poll", nullptr, ops::login_poll},
    Body{"logout", nullptr, ops::logout},
    Body{"refresh", nullptr, ops::refresh},
    Body{"send_files", nullptr, ops::send_files, sendable},
    Body{"share_send", nullptr, ops::share_send},
    Body{"contact_request", nullptr, ops::contact_request},
    Body{"contact_action", nullptr, ops::contact_action},
    Body{"set_device_name", nullptr, ops::set_device_name},
    Body{"remove_device", nullptr, ops::remove_device},
    Body{"check_for_updates", nullptr, ops::check_for_updates},
    Body{"app_resumed", nullptr, ops::app_resumed},
};

const Body* body_of(std::string_view name) {
  for (const auto& b : kBodies) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

void answer(Reply& reply, Result<Json> r) {
  if (r) {
    reply.resolve(std::move(*r));
  } else {
    reply.reject(err(r.error()));
  }
}

wisko_base::Task<void> run_task(TaskBody body, Context ctx, Args args,
                                std::shared_ptr<Reply> reply) {
  auto op = body(ctx, std::move(args));
  auto r = co_await std::move(op);
  auto to_main = ctx.to_main;
  // The reply holds objects of the web view: its last reference goes with the answer to the
  // main thread, never with this frame on a runtime thread.
  to_main([reply = std::move(reply), r = std::move(r)]() mutable {
    answer(*reply, std::move(r));
    reply.reset();
  });
}

}  // namespace

bool Dispatcher::dispatch(Call call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  auto args = read_args(*spec, call.args);
  if (!args) {
    call.reply->reject(err(args.error()));
    return true;
  }
  const Body* body = body_of(spec->name);
  if (!body || (!body->sync && !body->task)) {
    call.reply->reject(err(not_available(spec->name)));
    return true;
  }
  if (body->sync) {
    answer(*call.reply, body->sync(ctx_, *args));
    return true;
  }
  if (body->guard) {
    if (auto allowed = body->guard(ctx_, *args); !allowed) {
      call.reply->reject(err(allowed.error()));
      return true;
    }
  }
  ctx_.spawn(run_task(body->task, ctx_, std::move(*args), std::move(call.reply)));
  return true;
}

}  // namespace wisko_desktop::commands
