#include "wisko_desktop/shell/commands.hpp"

#include <type_traits>

#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/ui_state.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/file_commands.hpp"
#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::shell::commands {

namespace {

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
    case ArgKind::Number:
      return "a number";
  }
  return "";
}

std::string arg_error(const CommandSpec& spec, std::string_view key, std::string_view what) {
  return "invalid arguments for command " + std::string(spec.name) + ": " + std::string(key) + " " +
         std::string(what);
}

}  // namespace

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
double Args::number(std::string_view key) const { return std::get<double>(at(key)); }

Result<Args> read_args(const CommandSpec& spec, const Json& body) {
  Args out;
  out.command_ = spec.name;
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
      case ArgKind::Number:
        if (!v.is_number()) return wisko_base::fail(arg_error(spec, a.key, must));
        out.values_.emplace_back(std::string(a.key),
                                 Args::Value(std::in_place_type<double>, v.get<double>()));
        break;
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

using wisko_base::Task;

// A body that returns its answer runs inside the dispatch, on the main thread; one that returns
// a task runs on the engine's runtime and answers when the task ends.
using SyncBody = Result<Json> (*)(Context&, const Args&);
using TaskBody = Task<Result<Json>> (*)(const Context&, const Args&);
// Runs on the main thread before a task body; a failure is the call's answer.
using Guard = Status (*)(Context&, const Args&);

// An engine operation's value as the call's answer.
template <class T>
Json answer_of(const T& value) {
  if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else {
    return Json(value);
  }
}
Json answer_of(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The one shape of every task command: await one engine operation, answer with its value, null
// when it has none, or its failure. The body builds the operation in a plain call and it is
// awaited here as a named parameter, never as a temporary inside the `co_await`: g++ 12 destroys
// such a temporary twice (the rule in wisko_base/async.hpp).
template <class T>
Task<Result<Json>> answered(Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return nullptr;
  } else {
    auto r = co_await std::move(op);
    if (!r) co_return tl::unexpected(std::move(r).error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      co_return nullptr;
    } else {
      co_return answer_of(*r);
    }
  }
}

// ---- State of the engine ----

Result<Json> get_state(Context& ctx, const Args&) { return ctx.engine->ui_state().to_json(); }
Result<Json> list_transfers(Context& ctx, const Args&) {
  return engine::transfers_to_json(ctx.engine->ui_transfers());
}

// ---- Sign-in and account ----

Task<Result<Json>> login_start(const Context& ctx, const Args&) {
  return answered(ctx.engine->login_start());
}
Task<Result<Json>> login_start_app(const Context& ctx, const Args&) {
  return answered(ctx.engine->login_start_app());
}
Task<Result<Json>> login_poll(const Context& ctx, const Args& a) {
  return answered(ctx.engine->login_poll(a.text("deviceCode")));
}
Task<Result<Json>> logout(const Context& ctx, const Args&) {
  // The directory is told first; the sign-out cannot fail.
  return answered(ctx.engine->do_logout(true));
}
Task<Result<Json>> refresh(const Context& ctx, const Args&) {
  return answered(ctx.engine->refresh());
}
// Asks the keychain again, with its unlock prompt; the state tells the outcome.
Result<Json> unlock_keychain(Context& ctx, const Args&) {
  ctx.engine->unlock_keychain();
  return nullptr;
}

// ---- Sending and transfers ----

// The paths a page may send: what the user picked or dropped during this run, or what the
// gate admits otherwise (received files).
Status sendable(Context& ctx, const Args& a) {
  if (!ctx.gate) return wisko_base::fail(std::string(shell::kNotAllowedText));
  return ctx.gate->check(a.texts("paths"));
}
Task<Result<Json>> send_files(const Context& ctx, const Args& a) {
  return answered(ctx.engine->send_files(a.texts("paths"), a.text("deviceId")));
}
Task<Result<Json>> share_send(const Context& ctx, const Args& a) {
  return answered(ctx.engine->share_send(a.text("target")));
}
Result<Json> share_discard(Context& ctx, const Args&) {
  ctx.engine->share_discard();
  return nullptr;
}
Result<Json> cancel_transfer(Context& ctx, const Args& a) {
  return Json(WISKO_TRY(ctx.engine->cancel_transfer(a.text("id"))));
}
Result<Json> approve_transfer(Context& ctx, const Args& a) {
  // The id is not read here: an unknown one answers false.
  using wisko_core::Verdict;
  return ctx.engine->resolve_approval(a.text("id"),
                                      a.flag("accept") ? Verdict::Accept : Verdict::Decline);
}
Result<Json> clear_finished(Context& ctx, const Args&) {
  ctx.engine->clear_finished();
  return nullptr;
}

// ---- Contacts and devices ----

Task<Result<Json>> contact_request(const Context& ctx, const Args& a) {
  return answered(ctx.engine->contact_request(a.text("email"), a.optional_text("note")));
}
Task<Result<Json>> contact_action(const Context& ctx, const Args& a) {
  return answered(ctx.engine->contact_action(a.text("userId"), a.text("action")));
}
Result<Json> set_auto_accept(Context& ctx, const Args& a) {
  ctx.engine->set_auto_accept(a.text("userId"), a.flag("enabled"));
  return nullptr;
}
Task<Result<Json>> set_device_name(const Context& ctx, const Args& a) {
  return answered(ctx.engine->set_device_name(a.text("name")));
}
Task<Result<Json>> remove_device(const Context& ctx, const Args& a) {
  return answered(ctx.engine->remove_device(a.text("deviceId")));
}

// ---- Settings ----

// A folder setting names a folder the user chose, or one that is a root already; the empty
// text and null return to the default.
Status settable_folder(const Context& ctx, const std::optional<std::string>& path) {
  if (!path || path->empty()) return {};
  if (!ctx.gate) return wisko_base::fail(std::string(shell::kFolderNotChosenText));
  return shell::check_folder_setting(*ctx.gate, *ctx.engine, *path);
}

Result<Json> set_download_dir(Context& ctx, const Args& a) {
  const auto& path = a.optional_text("path");
  WISKO_TRY(settable_folder(ctx, path));
  ctx.engine->set_download_dir(path);
  return nullptr;
}

Result<Json> set_contact_folder(Context& ctx, const Args& a) {
  const auto& path = a.optional_text("path");
  WISKO_TRY(settable_folder(ctx, path));
  ctx.engine->set_contact_folder(a.text("userId"), path);
  return nullptr;
}

Result<Json> set_notifications(Context& ctx, const Args& a) {
  ctx.engine->set_notifications(a.flag("enabled"));
  return nullptr;
}

Result<Json> notification_setup(Context& ctx, const Args& a) {
  ctx.engine->notification_setup(a.flag("incoming"), a.flag("results"), a.flag("requests"));
  return nullptr;
}

Result<Json> set_autostart(Context& ctx, const Args& a) {
  bool enabled = a.flag("enabled");
  if (!ctx.autostart) return wisko_base::fail("launch at login is not available");
  WISKO_TRY(ctx.autostart->set_enabled(enabled));
  ctx.engine->set_autostart(enabled);
  return nullptr;
}

// ---- Files ----

// The file commands: `Status` bodies answer null.
template <auto Method, class Arg>
Result<Json> file_command(Context& ctx, const Args& a, const Arg& arg) {
  if (!ctx.files) return tl::unexpected(not_available(a.command()));
  WISKO_TRY((ctx.files->*Method)(arg));
  return nullptr;
}

Result<Json> open_path(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::open_path>(ctx, a, a.text("path"));
}
Result<Json> open_url(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::open_url>(ctx, a, a.text("url"));
}
Result<Json> reveal_path(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::reveal_path>(ctx, a, a.text("path"));
}
Result<Json> reveal_paths(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::reveal_paths>(ctx, a, a.texts("paths"));
}
Result<Json> copy_paths(Context& ctx, const Args& a) {
  return file_command<&shell::FileCommands::copy_paths>(ctx, a, a.texts("paths"));
}
Result<Json> thumb_data(Context& ctx, const Args& a) {
  if (!ctx.files) return tl::unexpected(not_available(a.command()));
  return Json(WISKO_TRY(ctx.files->thumb_data(a.text("path"))));
}

// ---- Windows and the application ----

Result<Json> open_target(Context& ctx, const Args& a) {
  ctx.windows->dismiss_popover();
  WISKO_TRY(ctx.windows->open_drop_window(a.text("key"), a.text("title"), true));
  return nullptr;
}

Result<Json> open_settings_window(Context& ctx, const Args&) {
  ctx.windows->dismiss_popover();
  WISKO_TRY(ctx.windows->open_settings());
  return nullptr;
}

Result<Json> hide_popover_window(Context& ctx, const Args&) {
  ctx.windows->dismiss_popover();
  return nullptr;
}

Result<Json> tray_drag_done(Context& ctx, const Args& a) {
  ctx.windows->clear_tray_drag();
  if (!a.flag("dropped")) ctx.windows->dismiss_popover();
  return nullptr;
}

Result<Json> quit_app(Context& ctx, const Args&) {
  if (ctx.quit) ctx.quit();
  return nullptr;
}

// The page's phone layout asks, once it runs, for a target the system opened the application
// with before the page was ready. The desktop opens no target that way, so nothing ever waits:
// the answer is null, whatever the arguments. It stays because the commands are the page's whole
// backend, the same for every layout (BRIDGE.md).
Result<Json> take_pending_target(Context&, const Args&) { return nullptr; }

// ---- Updates ----

Task<Result<Json>> check_for_updates(const Context& ctx, const Args&) {
  // Asked for by the user: the settings view shows the answer, so no notification.
  return answered(ctx.engine->check_updates(true));
}
Result<Json> restart_to_update(Context& ctx, const Args&) {
  WISKO_TRY(ctx.engine->restart_to_update());
  return nullptr;
}

// ---- Lifecycle of the web view ----

Task<Result<Json>> app_resumed(const Context& ctx, const Args&) {
  return answered(ctx.engine->resumed());
}
Result<Json> app_paused(Context& ctx, const Args&) {
  ctx.engine->paused();
  return nullptr;
}

struct Body {
  SyncBody sync = nullptr;
  TaskBody task = nullptr;
  Guard guard = nullptr;
  // A page call: which of them, its values meaning nothing.
  std::optional<PageCall> window_call;
};

struct Row {
  CommandSpec spec;
  Body body;
};

// How a command runs follows from its body's type.
Row row(std::string_view name, std::vector<ArgSpec> args, SyncBody body) {
  return {{name, std::move(args), Runs::Sync}, {body, nullptr, nullptr, std::nullopt}};
}
Row row(std::string_view name, std::vector<ArgSpec> args, TaskBody body, Guard guard = nullptr) {
  return {{name, std::move(args), Runs::Task}, {nullptr, body, guard, std::nullopt}};
}
template <class Call>
Row window_row(std::string_view name, std::vector<ArgSpec> args = {}) {
  return {{name, std::move(args), Runs::Window}, {nullptr, nullptr, nullptr, PageCall(Call{})}};
}

// The specs side by side, as `command_table` hands them out; each body at its spec's index.
struct Table {
  std::vector<CommandSpec> specs;
  std::vector<Body> bodies;
};

// Every command the pages call, once: its name, its arguments in the page's order, its body.
const Table& table() {
  using K = ArgKind;
  static const Table t = [] {
    const Row rows[] = {
        // State of the engine.
        row("get_state", {}, get_state),
        row("list_transfers", {}, list_transfers),
        // Sign-in and account.
        row("login_start", {}, login_start),
        row("login_start_app", {}, login_start_app),
        row("login_poll", {{"deviceCode", K::Text}}, login_poll),
        row("logout", {}, logout),
        row("refresh", {}, refresh),
        row("unlock_keychain", {}, unlock_keychain),
        // Sending and transfers.
        row("send_files", {{"paths", K::TextList}, {"deviceId", K::Text}}, send_files, sendable),
        row("share_send", {{"target", K::Text}}, share_send),
        row("share_discard", {}, share_discard),
        row("cancel_transfer", {{"id", K::Text}}, cancel_transfer),
        row("approve_transfer", {{"id", K::Text}, {"accept", K::Bool}}, approve_transfer),
        row("clear_finished", {}, clear_finished),
        // Contacts and devices.
        row("contact_request", {{"email", K::Text}, {"note", K::OptionalText}}, contact_request),
        row("contact_action", {{"userId", K::Text}, {"action", K::Text}}, contact_action),
        row("set_auto_accept", {{"userId", K::Text}, {"enabled", K::Bool}}, set_auto_accept),
        row("set_device_name", {{"name", K::Text}}, set_device_name),
        row("remove_device", {{"deviceId", K::Text}}, remove_device),
        // Settings.
        row("set_download_dir", {{"path", K::OptionalText}}, set_download_dir),
        row("set_contact_folder", {{"userId", K::Text}, {"path", K::OptionalText}},
            set_contact_folder),
        row("set_notifications", {{"enabled", K::Bool}}, set_notifications),
        row("notification_setup",
            {{"incoming", K::Bool}, {"results", K::Bool}, {"requests", K::Bool}},
            notification_setup),
        row("set_autostart", {{"enabled", K::Bool}}, set_autostart),
        // Files.
        row("open_path", {{"path", K::Text}}, open_path),
        row("open_url", {{"url", K::Text}}, open_url),
        row("reveal_path", {{"path", K::Text}}, reveal_path),
        row("reveal_paths", {{"paths", K::TextList}}, reveal_paths),
        row("copy_paths", {{"paths", K::TextList}}, copy_paths),
        row("thumb_data", {{"path", K::Text}}, thumb_data),
        // Windows and the application.
        row("open_target", {{"key", K::Text}, {"title", K::Text}}, open_target),
        row("open_settings_window", {}, open_settings_window),
        row("hide_popover_window", {}, hide_popover_window),
        row("tray_drag_done", {{"dropped", K::Bool}}, tray_drag_done),
        row("quit_app", {}, quit_app),
        row("take_pending_target", {}, take_pending_target),
        // Updates.
        row("check_for_updates", {}, check_for_updates),
        row("restart_to_update", {}, restart_to_update),
        // Lifecycle of the web view.
        row("app_resumed", {}, app_resumed),
        row("app_paused", {}, app_paused),
        // The shell's own calls, on the calling window.
        window_row<Listen>("shell:listen", {{"event", K::Text}}),
        window_row<Unlisten>("shell:unlisten", {{"event", K::Text}}),
        window_row<CloseWindow>("shell:close_window"),
        window_row<HideWindow>("shell:hide_window"),
        window_row<SetWindowSize>("shell:set_window_size",
                                  {{"width", K::Number}, {"height", K::Number}}),
        window_row<StartDragging>("shell:start_dragging"),
        window_row<PickFiles>("shell:pick_files", {{"multiple", K::Bool},
                                                   {"directory", K::Bool},
                                                   {"title", K::Text},
                                                   {"filters", K::TextList}}),
    };
    Table out;
    for (const auto& r : rows) {
      out.specs.push_back(r.spec);
      out.bodies.push_back(r.body);
    }
    return out;
  }();
  return t;
}

void answer(Reply& reply, Result<Json> r) {
  if (r) {
    reply.resolve(std::move(*r));
  } else {
    reply.reject(err(r.error()));
  }
}

Task<void> run_task(TaskBody body, Context ctx, Args args, std::shared_ptr<Reply> reply) {
  auto op = body(ctx, args);
  auto r = co_await std::move(op);
  auto to_main = ctx.to_main;
  // The reply holds objects of the web view: its last reference goes with the answer to the
  // main thread, never with this frame on a runtime thread.
  to_main([reply = std::move(reply), r = std::move(r)]() mutable {
    answer(*reply, std::move(r));
    reply.reset();
  });
}

const Body& body_of(const CommandSpec& spec) {
  const Table& t = table();
  return t.bodies[static_cast<std::size_t>(&spec - t.specs.data())];
}

}  // namespace

std::span<const CommandSpec> command_table() { return table().specs; }

Result<PageCall> read_window_call(const CommandSpec& spec, const Json& body) {
  return read_page_args(spec, *body_of(spec).window_call, body);
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : table().specs) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool Dispatcher::dispatch(Call call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec || spec->runs == Runs::Window) return false;
  auto args = read_args(*spec, call.args);
  if (!args) {
    call.reply->reject(err(args.error()));
    return true;
  }
  const Body& body = body_of(*spec);
  if (body.sync) {
    answer(*call.reply, body.sync(ctx_, *args));
    return true;
  }
  if (body.guard) {
    if (auto allowed = body.guard(ctx_, *args); !allowed) {
      call.reply->reject(err(allowed.error()));
      return true;
    }
  }
  ctx_.spawn(run_task(body.task, ctx_, std::move(*args), std::move(call.reply)));
  return true;
}

}  // namespace wisko_desktop::shell::commands
