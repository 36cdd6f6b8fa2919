/*
 * Runs the desktop shell as a GTK application whose windows each hold a WebKit view of the
 * embedded pages, joined to an engine that works on two background threads. A page's call enters
 * at handle_message, goes to shell_call or the dispatcher, and is answered through a WebReply;
 * events go the other way, through emit_all and deliver. Widgets and the window map belong to the
 * main thread, so the engine reaches them through Port, which posts there or waits there.
 * GApplication calls startup, and with it setup, before the first command line; links wait until
 * the popover's page can show their outcome.
 */
#include "shell_app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/engine_ops.hpp"
#include "file_ops.hpp"
#include "tray_icon.hpp"
#include "window_icon.hpp"
#include "wisko_base/log.hpp"
#include "wisko_desktop/engine.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/crash_recorder.hpp"
#include "wisko_desktop/platform/data_folder.hpp"
#include "wisko_desktop/platform/environment.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/notifier.hpp"
#include "wisko_desktop/platform/secret_store.hpp"
#include "wisko_desktop/shell/app_config.hpp"
#include "wisko_desktop/shell/assets.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/background.hpp"
#include "wisko_desktop/shell/commands.hpp"
#include "wisko_desktop/shell/desktop_entry.hpp"
#include "wisko_desktop/shell/drag_tracker.hpp"
#include "wisko_desktop/shell/event_router.hpp"
#include "wisko_desktop/shell/file_commands.hpp"
#include "wisko_desktop/shell/windows.hpp"
#include "wisko_desktop/updater/linux_updater.hpp"
#include "x11.hpp"

namespace wisko_desktop::gtk {

namespace {

namespace asio = boost::asio;
using windows::WindowSpec;
using wisko_base::Result;
using wisko_base::Status;

// The logger is built at its first use, and C++ makes that initialisation happen once even when
// several threads get here together.
const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::shell");
  return log;
}

// The page's side of the bridge, defined before any of its scripts runs.
constexpr const char* kBridgeScript =
    "window.__wiskoNative = { invoke: (cmd, args) => "
    "window.webkit.messageHandlers.wisko.postMessage({ cmd, args: args ?? {} }) };";
// This is the body of an async function whose arguments, event and payload, are named in deliver's
// dictionary. The payload travels as JSON text, hence the parse. The bridge script defines only
// invoke, so the page itself has to put emit on the object before an event can reach it.
constexpr const char* kEmitFunction = "window.__wiskoNative.emit(event, JSON.parse(payload));";
// How long a drag-leave is held back for the drop GTK sends right after it.
constexpr guint kLeaveHoldMs = 100;
// How long links wait at most for the popover's page to listen for notices.
constexpr guint kLinkWaitSeconds = 30;

// Runs `fn` on the main thread: at once when called there, else posted.
void on_main(std::function<void()> fn) {
  // GLib carries a single pointer, so the function is boxed on the heap. The destroy callback
  // frees the box after the call, and also if the source is removed without having run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Anything but G_SOURCE_REMOVE would make GLib call the function again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// True on the thread that holds GLib's default context, which g_application_run does while the
// loop is running. It is a test of ownership, not of a remembered thread id.
bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the main thread and waits for its result; inline when already there.
template <class T>
T on_main_wait(std::function<T()> fn) {
  // A main thread that posted to itself and then waited would never get round to the posted
  // function, so it must run inline.
  if (is_main_thread()) return fn();
  std::promise<T> promise;
  auto future = promise.get_future();
  // The references into this frame hold because the caller blocks in get below. The main thread
  // must not be waiting for the calling thread at that moment, or neither would go on.
  on_main([&] { promise.set_value(fn()); });
  return future.get();
}

// The last mouse press on a view, kept because the window manager needs a real press to start a
// move and a page's call does not bring one. Until a press is seen, it stands for button 1 at the
// origin with time 0.
struct Press {
  gint button = 1;
  gint x_root = 0, y_root = 0;
  guint32 time = 0;
};

// Where a drop landed whose file list has not arrived yet. The point is in device pixels: a drop
// at (10, 20) on a screen of scale 2 is kept as (20, 40).
struct PendingDrop {
  int x = 0, y = 0;
};

class App;

// The state of one window. The map owns it together with signal handlers and open replies, so it
// can outlive its widgets: once alive is false, window and view must not be touched, and late
// callbacks check that flag first.
struct WindowEntry {
  App* app = nullptr;
  std::string label;
  std::string url;  // relative page address
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool alive = true;
  bool answered = false;  // its page has had an answer
  Press last_press;
  shell::DragTracker drag;
  std::optional<PendingDrop> pending_drop;
  // A window meant to be transparent on a screen without a compositor: the margins around its
  // page's panel are painted in the page's own background colour instead.
  bool fill_margins = false;
  // Where the popover opened last: above the tray icon (a panel at the bottom) or below it.
  bool above = false;
};

// One answer to a page's call; dropped when the window has gone.
class WebReply final : public commands::Reply {
 public:
  // The answer may come long after the signal handler has returned, so the reply and its script
  // context are referenced here and released in the destructor. The entry is shared for the same
  // reason: its alive flag must stay readable after the window has gone. resolve and reject call
  // WebKit directly and therefore belong on the main thread.
  WebReply(std::shared_ptr<WindowEntry> entry, WebKitScriptMessageReply* reply, JSCContext* context,
           std::string command)
      : entry_(std::move(entry)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}
  ~WebReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  void resolve(Json value) override;
  void reject(std::string text) override;

 private:
  void answered();
  std::shared_ptr<WindowEntry> entry_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  // Empty while the command's name is not known yet. answered skips an empty name, so a malformed
  // call does not count as a window's first answer.
  std::string command_;
};

// Plays two roles: windows_ drives it as its WindowHost, and the on_setup hook gets it as a
// HookApi. A normal exit leaves through _exit in run, so the destructor is not part of shutdown
// and the running threads in threads_ are not joined.
class App final : public windows::WindowHost, public HookApi {
 public:
  // windows_ is given this object and clock_, so clock_ has to stay declared before it. The GTK
  // members are still null here: run and setup fill them.
  App(ShellOptions options) : options_(std::move(options)), windows_(*this, clock_) {}

  int run(int argc, char** argv);

  // WindowHost.
  bool exists(std::string_view label) override { return find(label) != nullptr; }
  Result<bool> is_visible(std::string_view label) override;
  Status show(std::string_view label) override;
  Status show_inactive(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  bool has_focus(std::string_view label) override;
  bool drag_over(std::string_view label) override;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  Status place_under_tray(std::string_view label) override;
  Status center(std::string_view label) override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Status create(const WindowSpec& spec) override;
  std::optional<std::string> url_of(std::string_view label) override;
  Status load(std::string_view label, std::string_view url, std::string_view title) override;

  // HookApi.
  Json window_facts() override;
  void eval(const std::string& label, const std::string& body,
            std::function<void(Json)> done) override;
  void snapshot(const std::string& label, const std::string& path,
                std::function<void(Json)> done) override;
  void toggle_popover() override { windows_.toggle_popover(); }
  Json open_drop_window(const std::string& key, const std::string& title) override;
  void emit(const std::string& event, const Json& payload) override {
    // A drag-drop event sent through the hook is treated like a real drop: its paths are admitted
    // first, so the page's file commands may then act on them.
    if (event == "shell://drag-drop" && payload.is_object() && payload.contains("paths")) {
      admit(payload["paths"]);
    }
    emit_all(event, payload);
  }
  void choose_folder(const std::string& path) override { choose_folders(Json::array({path})); }
  void crash(const std::string& label) override {
    // The end of the process raises web-process-terminated, and the handler in make_view loads the
    // page again.
    if (auto* e = find(label)) webkit_web_view_terminate_web_process(e->view);
  }

  // To every window that listens.
  void emit_all(std::string_view event, const Json& payload);
  // Called by WebReply::answered, once for a window, when its first call that is not the shell's
  // own has been answered.
  void first_answer(WindowEntry& entry, const std::string& command) {
    if (options_.on_first_answer) options_.on_first_answer(entry.label, command);
  }
  void quit() { g_application_quit(G_APPLICATION(app_)); }
  void spawn(wisko_base::Task<void> task) {
    // The task runs on the io_ threads, not on the main one, so it must go through on_main to
    // touch a window. Being detached, it has nobody to receive its result or an exception: a task
    // has to report its own failures.
    asio::co_spawn(io_.get_executor(), std::move(task), asio::detached);
  }
  windows::Windows& windows() { return windows_; }
  std::optional<windows::Rect> tray_anchor() const {
    return tray_ ? tray_->anchor() : std::nullopt;
  }
  shell::Tray* tray() { return tray_.get(); }
  platform::Notifier* notifier() { return notifier_.get(); }
  void restart();

 private:
  friend class Port;
  static void on_startup(GApplication*, gpointer self) { static_cast<App*>(self)->startup(); }
  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    static_cast<App*>(self)->command_line(cl);
    // This is the exit status of the start that sent the command line, so a second start which
    // hands over its links ends with success.
    return 0;
  }
  void startup();
  void command_line(GApplicationCommandLine* cl);
  Status setup();
  void start_deep_links(const std::vector<std::string>& links);
  void take_links(std::vector<std::string> links);
  void release_links();

  // Looks a window up without building a string, which the map's std::less<> allows. The raw
  // pointer is good only while the window stays in the map, so a callback that runs later must
  // hold a weak or shared pointer instead. Null means that no window has this label.
  WindowEntry* find(std::string_view label) {
    auto it = windows_by_label_.find(label);
    return it == windows_by_label_.end() ? nullptr : it->second.get();
  }
  WebKitWebView* make_view(const std::shared_ptr<WindowEntry>& entry);
  void deliver(WindowEntry& entry, std::string_view event, const Json& payload);
  void handle_message(const std::shared_ptr<WindowEntry>& entry, JSCValue* value,
                      WebKitScriptMessageReply* reply);
  void shell_call(const std::shared_ptr<WindowEntry>& entry, const std::string& cmd,
                  const Json& args, std::shared_ptr<commands::Reply> reply);
  void pick_files(const std::shared_ptr<WindowEntry>& entry, const Json& args,
                  std::shared_ptr<commands::Reply> reply);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer entry);
  void connect_window_signals(const std::shared_ptr<WindowEntry>& entry);
  void connect_drag_signals(const std::shared_ptr<WindowEntry>& entry);
  // Paths the user picked or dropped: the file commands may act on them from now on.
  void admit(const Json& paths) {
    // gate_ is made late in setup, after the engine. Paths that come before then are dropped, as
    // is a value that is not an array.
    if (gate_ && paths.is_array()) gate_->admit(paths.get<std::vector<std::string>>());
  }
  // Folders the user chose in the folder dialog: the folder settings may name them too.
  void choose_folders(const Json& paths) {
    if (!gate_ || !paths.is_array()) return;
    for (const auto& p : paths.get<std::vector<std::string>>()) gate_->choose_folder(p);
  }
  GdkRectangle work_area_near(std::optional<windows::Rect> anchor);
  void style_popover(WindowEntry& entry);

  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;  // further views share its web process
  platform::SystemClock clock_;
  windows::Windows windows_;
  shell::EventRouter router_;
  // The open windows by label. create adds an entry and the window's destroy handler removes it,
  // both on the main thread, which is why there is no lock.
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_by_label_;

  asio::io_context io_;
  // Keeps io_.run from returning while no task is queued; without it the threads started in setup
  // could end before the first task is spawned.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  std::shared_ptr<Engine> engine_;
  // Holds the engine's event receiver from the engine's creation until the event pump takes it
  // near the end of setup; empty after that.
  std::optional<wisko_core::EventReceiver> events_;
  std::unique_ptr<shell::XdgAutostart> autostart_;
  // The file commands, and the picked and dropped paths they may act on.
  std::unique_ptr<shell::PathGate> gate_;
  std::unique_ptr<FileOps> file_ops_;
  std::unique_ptr<shell::FileCommands> files_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<platform::Notifier> notifier_;
  // True until this process has handled its own command line. Later command lines come from
  // further starts of the program and are treated differently.
  bool first_command_line_ = true;
  // A link's outcome may be a notice only a listening page shows: links wait until the popover's
  // page listens for notices (or kLinkWaitSeconds after the setup, should it never).
  bool links_ready_ = false;
  std::vector<std::string> waiting_links_;
  // The file this process runs from, read from /proc/self/exe. It stays empty when that fails, and
  // then restart and install_link_handler do nothing.
  std::string program_path_;
};

// The engine's way to the shell: everything moves to the main thread.
class Port final : public ShellPort {
 public:
  explicit Port(App& app) : app_(app) {}
  Result<std::filesystem::path> app_data_dir() override {
    return platform::app_data_dir(platform::process_environment());
  }
  Status emit(std::string_view event, const Json& payload) override {
    // The event name and payload are copied because the posted function may run after the caller's
    // views have ended. The success returned below therefore means handed over, not delivered.
    on_main([this, event = std::string(event), payload] { app_.emit_all(event, payload); });
    return {};
  }
  Status open_drop_window(std::string_view key, std::string_view title, bool focus) override {
    // The caller needs the outcome, so this waits for the main thread. That wait is also what lets
    // the lambda use the caller's views by reference.
    return on_main_wait<Status>([&] { return app_.windows().open_drop_window(key, title, focus); });
  }
  void toggle_popover() override {
    on_main([this] { app_.windows().toggle_popover(); });
  }
  bool popover_visible() override {
    return on_main_wait<bool>([&] { return app_.windows().popover_visible(); });
  }
  Status notify(const Notification& n) override {
    // Runs on the calling thread. The notifier is created before the engine, and without one the
    // engine gets an error rather than silence.
    platform::Notifier* notifier = app_.notifier();
    if (!notifier) return wisko_base::fail("showing a notification: no notification service");
    platform::DesktopNotification d;
    d.title = n.title;
    d.body = n.body;
    d.id = n.id;
    // Only a notification with an action type carries click data: its extra data when it has some,
    // otherwise the type itself as a JSON string. With the type "open" and no extra, the data is
    // "open".
    if (n.action_type) d.click_data = n.extra ? *n.extra : Json(*n.action_type);
    return notifier->show(d);
  }
  Status set_tray(const TrayLook& look) override {
    return on_main_wait<Status>([&]() -> Status {
      // The tray is looked up on the main thread, which creates it. It may be missing for good,
      // when no icon could be made, or still missing because setup has not reached it.
      if (!app_.tray()) return wisko_base::fail("there is no tray icon");
      return app_.tray()->set_look(look);
    });
  }
  Result<std::shared_ptr<Updater>> updater() override {
    // The lock covers the creation too, so two engine threads asking together get the same
    // updater. A failed creation leaves updater_ empty, and the next call tries again.
    std::lock_guard lock(updater_mutex_);
    if (!updater_) {
      auto made =
          updater::LinuxUpdater::create(app_.io_.get_executor(), updater::configured_options());
      if (!made) return wisko_base::fail(std::move(made.error()));
      updater_ = std::move(*made);
    }
    return updater_;
  }
  void restart() override {
    // Only posted: the engine's call returns at once, and the program is replaced when the main
    // thread gets to it.
    on_main([this] { app_.restart(); });
  }

 private:
  App& app_;
  std::mutex updater_mutex_;
  std::shared_ptr<Updater> updater_;  // made at the first call, kept for the process
};

// The engine's handle on the status line of the tray menu. The text is posted to the main thread
// and dropped there if no tray icon exists, so the engine sees success either way.
class TrayStatusEntry final : public StatusEntry {
 public:
  explicit TrayStatusEntry(App& app) : app_(app) {}
  Status set_text(std::string text) override {
    on_main([this, text = std::move(text)] {
      if (app_.tray()) app_.tray()->set_status_text(text);
    });
    return {};
  }

 private:
  App& app_;
};

void WebReply::answered() {
  // A rejection counts as an answer as well as a result does. Calls that start with "shell:" do
  // not: a page that has only subscribed to events has not had its first answer yet.
  if (!entry_->answered && !command_.empty() && !command_.starts_with("shell:")) {
    entry_->answered = true;
    entry_->app->first_answer(*entry_, command_);
  }
}

void WebReply::resolve(Json value) {
  // A reply for a closed window is dropped without a trace, since no page is left to hear it.
  if (!entry_->alive) return;
  std::string text = wisko_base::json::dump(value);
  // The value crosses into the page as JSON text and is rebuilt in the script context the call
  // came from. The reference taken here is released once the value has been handed to the reply.
  JSCValue* v = jsc_value_new_from_json(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, v);
  g_object_unref(v);
  answered();
}

void WebReply::reject(std::string text) {
  if (!entry_->alive) return;
  // The promise that invoke returned to the page is rejected with this text.
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  answered();
}

// Replies for the shell's own calls, which answer on the main thread already.
void reject_with(commands::Reply& reply, const std::string& text) { reply.reject(text); }

Result<bool> App::is_visible(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(e->window)));
}

Status App::show(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  gtk_widget_show(GTK_WIDGET(e->window));
  return {};
}

Status App::show_inactive(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  // GTK reads this setting when the window is mapped. It is off for this one show, so that the
  // window does not take the focus, and on again afterwards, so that a later ordinary show does.
  gtk_window_set_focus_on_map(e->window, FALSE);
  gtk_widget_show(GTK_WIDGET(e->window));
  gtk_window_set_focus_on_map(e->window, TRUE);
  return {};
}

Status App::hide(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  gtk_widget_hide(GTK_WIDGET(e->window));
  return {};
}

Status App::focus(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  // Window managers may refuse the focus to a request with an old or missing timestamp, hence the
  // X server's time. That needs the window's GdkWindow, which create makes sure of by realizing
  // even hidden windows.
  gtk_window_present_with_time(e->window,
                               x11_server_time(gtk_widget_get_window(GTK_WIDGET(e->window))));
  // The window's focus alone does not bring key presses to the page; the view inside must have the
  // focus too.
  gtk_widget_grab_focus(GTK_WIDGET(e->view));
  return {};
}

bool App::has_focus(std::string_view label) {
  auto* e = find(label);
  return e && gtk_window_is_active(e->window);
}

bool App::drag_over(std::string_view label) {
  auto* e = find(label);
  return e && e->drag.in_drag();
}

void App::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // A one-shot timer on the main loop, so fn runs on the main thread. The delay is cast to an
  // unsigned number of milliseconds and so must not be negative.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Finds the part of a monitor that panels leave free: the monitor at the tray icon if its place is
// known, else the primary one, else the first. X11 need not name a primary monitor, hence the
// third step, and the fixed rectangle is what remains if there is no monitor at all.
GdkRectangle App::work_area_near(std::optional<windows::Rect> anchor) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (anchor) monitor = gdk_display_get_monitor_at_point(display, anchor->x, anchor->y);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 1280, 800};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

Status App::place_under_tray(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  auto anchor = tray_anchor();
  // The icon's place decides both the monitor and the side of it: the same anchor and work area go
  // into the origin and into the question whether the popover sits above the icon, so the arrow
  // and the position agree.
  GdkRectangle a = work_area_near(anchor);
  int w = 0, h = 0;
  gtk_window_get_size(e->window, &w, &h);
  windows::Rect area{a.x, a.y, a.width, a.height};
  auto origin = windows::popover_origin(anchor, area, w, h);
  gtk_window_move(e->window, origin.x, origin.y);
  // Must be stored before style_popover runs, which reads it to choose the arrow's direction.
  e->above = windows::popover_above(anchor, area);
  if (label == windows::kPopover) style_popover(*e);
  return {};
}

// Paints the view of a window that cannot be transparent in the colour its page answered.
void fill_with_page_colour(GObject* source, GAsyncResult* result, gpointer data) {
  // The window may close while its page is still answering, so the callback gets a weak pointer.
  // Wrapping it at once frees it on every way out of this function.
  std::unique_ptr<std::weak_ptr<WindowEntry>> weak(static_cast<std::weak_ptr<WindowEntry>*>(data));
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                      result, nullptr);
  // Null means the script failed, for instance because the page went away. The window then keeps
  // the colour it had.
  if (!v) return;
  gchar* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
  GdkRGBA colour;
  auto entry = weak->lock();
  // Text that is no colour fails the parse and changes nothing.
  if (entry && entry->alive && text && gdk_rgba_parse(&colour, text)) {
    webkit_web_view_set_background_color(entry->view, &colour);
  }
  g_free(text);
  g_object_unref(v);
}

// Points the popover's arrow at the icon, and paints the margins of a popover that cannot be
// transparent in the page's own background colour (read anew each time: the colour scheme may
// have changed).
void App::style_popover(WindowEntry& e) {
  // The first statement uses the argument named arrow from the dictionary below. The result is
  // trimmed because the value of a custom CSS property can keep the white space it was written
  // with.
  constexpr const char* kStyle =
      "document.documentElement.dataset.arrow = arrow;"
      "return getComputedStyle(document.documentElement).getPropertyValue('--canvas').trim();";
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // The arrow points towards the icon: down when the popover sits above it, up when it hangs
  // below.
  g_variant_builder_add(&b, "{sv}", "arrow", g_variant_new_string(e.above ? "down" : "up"));
  auto it = windows_by_label_.find(e.label);
  std::weak_ptr<WindowEntry>* holder = nullptr;
  // The page's answer matters only when margins have to be painted. Otherwise callback and data
  // both stay null, and no weak pointer is made that nobody would free.
  if (e.fill_margins && it != windows_by_label_.end()) {
    holder = new std::weak_ptr<WindowEntry>(it->second);
  }
  webkit_web_view_call_async_javascript_function(e.view, kStyle, -1, g_variant_builder_end(&b),
                                                 nullptr, nullptr, nullptr,
                                                 holder ? fill_with_page_colour : nullptr, holder);
}

Status App::center(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  GdkRectangle a = work_area_near(std::nullopt);
  int w = 0, h = 0;
  gtk_window_get_size(e->window, &w, &h);
  // Half of the free space goes before the window on each axis, counted from the work area's own
  // corner. On an area at (0, 30) of 1280 by 770, a window of 400 by 600 lands at x = 440 and y =
  // 30 + 85 = 115.
  gtk_window_move(e->window, a.x + (a.width - w) / 2, a.y + (a.height - h) / 2);
  return {};
}

// Sends one event to one page without asking whether the page listens; the callers do that. The
// values go in as function arguments rather than as script text, so quotes in a payload need no
// escaping. No callback is given, so a failure in the page goes unnoticed here.
void App::deliver(WindowEntry& entry, std::string_view event, const Json& payload) {
  if (!entry.alive) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  std::string name(event);
  std::string text = wisko_base::json::dump(payload);
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(entry.view, kEmitFunction, -1,
                                                 g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  // A window that does not listen is no error. Unlike emit_all, this does not pass the event to
  // the router to remember, so a page that subscribes later will not get it.
  if (router_.listens(label, event)) deliver(*e, event, payload);
  return {};
}

void App::emit_all(std::string_view event, const Json& payload) {
  // Remembered before it is sent, so that a page which subscribes later can be given the payload
  // that router_.listen hands back.
  router_.remember(event, payload);
  for (auto& [label, e] : windows_by_label_) {
    if (router_.listens(label, event)) deliver(*e, event, payload);
  }
}

std::optional<std::string> App::url_of(std::string_view label) {
  auto* e = find(label);
  if (!e) return std::nullopt;
  return e->url;
}

Status App::load(std::string_view label, std::string_view url, std::string_view title) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  // Copies first: the views may point into the entry itself.
  std::string address = shell::page_address(url);
  std::string new_url(url), new_title(title);
  // The relative address is kept because the handler for an ended web process loads the page again
  // from it.
  e->url = std::move(new_url);
  gtk_window_set_title(e->window, new_title.c_str());
  // The subscriptions belong to the page that is being left. Kept, they would send events to a new
  // page before it has asked for them.
  router_.forget(label);
  webkit_web_view_load_uri(e->view, address.c_str());
  return {};
}

// Builds a view with its bridge. The script and the message handler are put on the content manager
// before the view exists, so the first page already finds them. The view comes back with a
// floating reference, which create hands to the window by adding the view to it.
WebKitWebView* App::make_view(const std::shared_ptr<WindowEntry>& entry) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "wisko", nullptr);
  // The handler holds a share of the entry, freed by the closure's own callback when the signal
  // goes. The entry thus lives at least as long as the content manager.
  auto* holder = new std::shared_ptr<WindowEntry>(entry);
  g_signal_connect_data(
      ucm, "script-message-with-reply-received::wisko",
      WISKO_CB(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) -> gboolean {
        auto& e = *static_cast<std::shared_ptr<WindowEntry>*>(data);
        e->app->handle_message(e, value, reply);
        // Says the message is taken. The answer itself may come later, through the reference that
        // WebReply holds on the reply.
        return TRUE;
      }),
      holder,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowEntry>*>(data); },
      GConnectFlags(0));

  // The pages are small and draw little: software painting costs less memory than GL buffers
  // for every view (on software GL each window kept some 20 MiB of them), and no page keeps an
  // earlier page alive for going back.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-access-clipboard", TRUE,
      "enable-write-console-messages-to-stdout", options_.console_to_stdout ? TRUE : FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-webgl", FALSE, "enable-page-cache", FALSE,
      nullptr);
  GObject* view = nullptr;
  // A related view takes its web context from the first one, so only the first is given context_.
  // Sharing one web process saves memory, but it also means that the end of that process reaches
  // more than one window.
  if (first_view_) {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                 "user-content-manager", ucm, "settings", settings, nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                 "user-content-manager", ucm, "settings", settings, nullptr));
  }
  g_object_unref(settings);
  g_object_unref(ucm);
  auto* web_view = WEBKIT_WEB_VIEW(view);
  // The extra reference keeps the first view usable as a relative for later windows even after its
  // own window has closed.
  if (!first_view_) first_view_ = WEBKIT_WEB_VIEW(g_object_ref(view));

  // These handlers get the bare entry. The view keeps its content manager, whose message handler
  // holds a share of that entry, so the pointer stays good while the view exists.
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  // TRUE suppresses WebKit's own context menu.
  g_signal_connect(web_view, "context-menu",
                   WISKO_CB(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(
      web_view, "web-process-terminated",
      WISKO_CB(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* e = static_cast<WindowEntry*>(data);
        logger().warn("the page of {} ended (reason {}); reloading it", e->label,
                      static_cast<int>(reason));
        // Without this the window would stay open with no page in it. Address and title are those
        // the window has now, so it returns to the page it was showing.
        e->app->load(e->label, e->url, gtk_window_get_title(e->window));
        (void)v;
      }),
      entry.get());
  g_signal_connect(web_view, "load-changed",
                   WISKO_CB(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                     auto* e = static_cast<WindowEntry*>(data);
                     // A new page subscribes anew.
                     if (ev == WEBKIT_LOAD_STARTED) e->app->router_.forget(e->label);
                     // A freshly loaded document has lost the arrow attribute that
                     // place_under_tray set on the one before, so the popover is styled again.
                     if (ev == WEBKIT_LOAD_FINISHED && e->label == windows::kPopover) {
                       e->app->style_popover(*e);
                     }
                   }),
                   entry.get());
  g_signal_connect(web_view, "button-press-event",
                   WISKO_CB(+[](GtkWidget*, GdkEventButton* ev, gpointer data) -> gboolean {
                     auto* e = static_cast<WindowEntry*>(data);
                     // Kept for a later shell:start_dragging. The position is in root coordinates,
                     // as the window manager needs it. FALSE below lets the press go on to the
                     // page.
                     e->last_press = {static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                      static_cast<gint>(ev->y_root), ev->time};
                     return FALSE;
                   }),
                   entry.get());
  return web_view;
}

// Decides where a view may go. Decisions other than navigations and new windows are left to
// WebKit. A navigation to the program's own pages goes ahead; anything else is refused here, and a
// web link the user clicked is first opened in the browser. A new window is refused even for an
// own page, since create is the way to make one.
gboolean App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The slash ends the origin, so that an origin which merely begins with the same letters does
  // not match: a name ending in "app" must not let in one ending in "apple".
  std::string own = std::string(shell::kAssetOrigin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(own)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user followed opens in the browser; the view itself never leaves its page.
  bool web = uri.starts_with("https://") || uri.starts_with("http://");
  // Without a user's gesture nothing is opened, so a script cannot start the browser by itself.
  if (web && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    // The context removes the variables set for the web processes, so the browser starts with the
    // user's own environment.
    GAppLaunchContext* launch = launch_context();
    if (!g_app_info_launch_default_for_uri(uri.c_str(), launch, &error)) {
      logger().warn("opening a link: {}", error ? error->message : "failed");
      g_clear_error(&error);
    }
    g_object_unref(launch);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Answers the requests for the program's own scheme from the embedded assets. A path that is
// missing or unknown ends in a not-found error; what is found goes out with status 200, its type
// and the content security policy.
void App::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const shell::Asset* asset = path ? shell::find_asset(path) : nullptr;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the asset's bytes in place and has no function to free them, so they must
  // outlast the request.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string mime(shell::mime_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(shell::content_security_policy());
  // The policy travels with the asset responses, so a page has it before any of its content is
  // handled.
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The response takes over the headers, which is why they are not released below with the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void App::connect_window_signals(const std::shared_ptr<WindowEntry>& entry) {
  g_signal_connect(entry->window, "delete-event",
                   WISKO_CB(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* e = static_cast<WindowEntry*>(data);
                     // TRUE keeps GTK from destroying the window. windows_ decides by label
                     // whether a request to close goes through.
                     return e->app->windows().handle_window_event(
                                e->label, windows::WindowEvent::CloseRequested)
                                ? TRUE
                                : FALSE;
                   }),
                   entry.get());
  g_signal_connect(entry->window, "focus-out-event",
                   WISKO_CB(+[](GtkWidget*, GdkEventFocus*, gpointer data) -> gboolean {
                     auto* e = static_cast<WindowEntry*>(data);
                     e->app->windows().handle_window_event(e->label,
                                                           windows::WindowEvent::FocusLost);
                     return FALSE;
                   }),
                   entry.get());
  // The destroy handler removes the entry from the map, which may be its last other owner. This
  // share keeps the entry alive until the handler has finished.
  auto* holder = new std::shared_ptr<WindowEntry>(entry);
  g_signal_connect_data(
      entry->window, "destroy", WISKO_CB(+[](GtkWidget*, gpointer data) {
        auto e = *static_cast<std::shared_ptr<WindowEntry>*>(data);
        // Set before anything else, so that replies and timers still holding the entry stop using
        // its widgets.
        e->alive = false;
        e->app->router_.forget(e->label);
        auto it = e->app->windows_by_label_.find(e->label);
        // The label may already name a newer window. Only this very entry is erased, so the newer
        // one keeps its place.
        if (it != e->app->windows_by_label_.end() && it->second == e) {
          e->app->windows_by_label_.erase(it);
        }
      }),
      holder,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowEntry>*>(data); },
      GConnectFlags(0));
}

void App::connect_drag_signals(const std::shared_ptr<WindowEntry>& entry) {
  g_signal_connect(entry->view, "drag-motion",
                   WISKO_CB(+[](GtkWidget* w, GdkDragContext*, gint x, gint y, guint,
                                gpointer data) -> gboolean {
                     auto* e = static_cast<WindowEntry*>(data);
                     // GTK reports logical pixels and the records carry device pixels: (100, 50)
                     // at scale 2 goes out as (200, 100).
                     int s = gtk_widget_get_scale_factor(w);
                     auto record = e->drag.motion(x * s, y * s);
                     e->app->emit_to(e->label, "shell://drag-drop", record);
                     return FALSE;
                   }),
                   entry.get());
  g_signal_connect(
      entry->view, "drag-leave", WISKO_CB(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
        auto* e = static_cast<WindowEntry*>(data);
        if (!e->drag.leave()) return;
        // The window may close during the wait, so the timer holds a weak pointer. It is empty
        // from the start if the window has already left the map.
        auto* holder =
            new std::weak_ptr<WindowEntry>(e->app->windows_by_label_.count(e->label)
                                               ? e->app->windows_by_label_.find(e->label)->second
                                               : nullptr);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kLeaveHoldMs,
            [](gpointer d) -> gboolean {
              auto strong = static_cast<std::weak_ptr<WindowEntry>*>(d)->lock();
              if (strong && strong->alive) {
                // The leave is sent only if the tracker still has one to give when the wait is
                // over.
                if (auto rec = strong->drag.flush_leave()) {
                  strong->app->emit_to(strong->label, "shell://drag-drop", *rec);
                }
              }
              return G_SOURCE_REMOVE;
            },
            holder, [](gpointer d) { delete static_cast<std::weak_ptr<WindowEntry>*>(d); });
      }),
      entry.get());
  g_signal_connect(entry->view, "drag-drop",
                   WISKO_CB(+[](GtkWidget* w, GdkDragContext*, gint x, gint y, guint,
                                gpointer data) -> gboolean {
                     auto* e = static_cast<WindowEntry*>(data);
                     int s = gtk_widget_get_scale_factor(w);
                     auto record = e->drag.drop(x * s, y * s);
                     if (record["paths"].empty()) {
                       // The data has not arrived yet: the drop goes out with it.
                       e->pending_drop = PendingDrop{x * s, y * s};
                       return FALSE;
                     }
                     // Admitted before the page is told, so that a file command it sends in
                     // response is already allowed.
                     e->app->admit(record["paths"]);
                     e->app->emit_to(e->label, "shell://drag-drop", record);
                     return FALSE;
                   }),
                   entry.get());
  g_signal_connect(entry->view, "drag-data-received",
                   WISKO_CB(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                guint, guint, gpointer user) {
                     auto* e = static_cast<WindowEntry*>(user);
                     std::vector<std::string> uris;
                     if (gchar** list = gtk_selection_data_get_uris(data)) {
                       for (gchar** p = list; *p; ++p) uris.emplace_back(*p);
                       g_strfreev(list);
                     }
                     // Data without addresses, such as dragged text, leaves the tracker and a
                     // waiting drop as they were.
                     if (uris.empty()) return;
                     e->drag.set_paths(shell::paths_from_uris(uris));
                     // With a drop waiting, the data completes it at the point where it happened.
                     // Without one, the paths are only stored, and the drop handler finds them
                     // later.
                     if (e->pending_drop) {
                       auto at = *e->pending_drop;
                       e->pending_drop.reset();
                       auto record = e->drag.drop(at.x, at.y);
                       e->app->admit(record["paths"]);
                       e->app->emit_to(e->label, "shell://drag-drop", record);
                     }
                   }),
                   entry.get());
}

// Makes a window and starts loading its page. A label names one window at a time, so a second one
// with the same label is refused. The order matters: the visual is set before the window is
// realized, and the entry is in the map before anything looks it up by label.
Status App::create(const WindowSpec& spec) {
  if (find(spec.label)) return wisko_base::fail("a window labelled " + spec.label + " exists");
  auto entry = std::make_shared<WindowEntry>();
  entry->app = this;
  entry->label = spec.label;
  entry->url = spec.url;
  GtkWidget* window = gtk_application_window_new(app_);
  if (!window) return wisko_base::fail("creating the window " + spec.label + " failed");
  entry->window = GTK_WINDOW(window);
  gtk_window_set_title(entry->window, spec.title.c_str());
  gtk_window_set_decorated(entry->window, spec.decorated);
  gtk_window_set_keep_above(entry->window, spec.always_on_top);
  if (spec.all_workspaces) gtk_window_stick(entry->window);
  gtk_window_set_skip_taskbar_hint(entry->window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(entry->window, spec.skip_taskbar);
  if (spec.label == windows::kPopover) {
    gtk_window_set_type_hint(entry->window, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  GdkScreen* screen = gtk_widget_get_screen(window);
  // See-through margins need a running compositor and a visual with an alpha channel. If either is
  // missing, the window becomes opaque and fill_margins asks style_popover to paint the margins
  // instead.
  bool transparent = spec.transparent && gdk_screen_is_composited(screen) &&
                     gdk_screen_get_rgba_visual(screen) != nullptr;
  if (transparent) {
    // A window's visual is fixed once it is realized, so this cannot move below
    // gtk_widget_realize.
    gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(screen));
    gtk_widget_set_app_paintable(window, TRUE);
  }
  entry->fill_margins = spec.transparent && !transparent;
  entry->view = make_view(entry);
  if (transparent) {
    // The view paints an opaque background of its own by default, which would hide the transparent
    // window behind it.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(entry->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
  gtk_widget_show(GTK_WIDGET(entry->view));
  if (spec.resizable) {
    gtk_window_set_default_size(entry->window, spec.width, spec.height);
    if (spec.min_size) {
      GdkGeometry g{};
      g.min_width = spec.min_size->first;
      g.min_height = spec.min_size->second;
      gtk_window_set_geometry_hints(entry->window, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
  } else {
    // GTK sizes a window that cannot be resized by what its content asks for, so the size has to
    // be requested on the view. shell_call changes it in the same place.
    gtk_widget_set_size_request(GTK_WIDGET(entry->view), spec.width, spec.height);
    gtk_window_set_default_size(entry->window, spec.width, spec.height);
    gtk_window_set_resizable(entry->window, FALSE);
  }
  // From here the label can be found, which focus below and the drag handlers depend on.
  windows_by_label_[spec.label] = entry;
  connect_window_signals(entry);
  connect_drag_signals(entry);
  webkit_web_view_load_uri(entry->view, shell::page_address(spec.url).c_str());
  // Creates the X window even when the window stays hidden, so that focus and window_facts have
  // one to work with.
  gtk_widget_realize(window);
  if (spec.visible) {
    // The setting holds for this first show only and then goes back to TRUE, as in show_inactive.
    gtk_window_set_focus_on_map(entry->window, spec.focus);
    gtk_widget_show(window);
    gtk_window_set_focus_on_map(entry->window, TRUE);
    if (spec.focus) (void)focus(spec.label);
  }
  return {};
}

// Takes one call from a page, an object with cmd and optional args. It checks the page's address
// first, then the shape of the message, and hands names that start with "shell:" to shell_call and
// the others to the dispatcher. Each way out either answers the page or passes the reply on.
void App::handle_message(const std::shared_ptr<WindowEntry>& entry, JSCValue* value,
                         WebKitScriptMessageReply* reply) {
  // This first reply has no command name and serves for refusals before the name is known. Once it
  // is, a second object around the same WebKit reply takes its place.
  auto answer = std::make_shared<WebReply>(entry, reply, jsc_value_get_context(value), "");
  // The address is checked at each call, because it is the view's present page that counts, not
  // the one it was created with.
  const char* current = webkit_web_view_get_uri(entry->view);
  std::string own = std::string(shell::kAssetOrigin) + "/";
  if (!current || !std::string_view(current).starts_with(own)) {
    answer->reject("commands are taken only from the application's own pages");
    return;
  }
  gchar* raw = jsc_value_to_json(value, 0);
  // If the value cannot be written as JSON, raw is null. The empty text then fails to parse and
  // the call is rejected below like any malformed one.
  auto message = wisko_base::json::parse(raw ? raw : "");
  g_free(raw);
  if (!message || !message->is_object() || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    answer->reject("a call names its command");
    return;
  }
  std::string cmd = (*message)["cmd"].get<std::string>();
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  answer = std::make_shared<WebReply>(entry, reply, jsc_value_get_context(value), cmd);
  if (cmd.starts_with("shell:")) {
    shell_call(entry, cmd, args, answer);
    return;
  }
  // The shell's own calls above need no dispatcher. The others do, and it exists only once setup
  // has built the engine and the file commands.
  if (!dispatcher_) {
    answer->reject("the application is still starting");
    return;
  }
  commands::Call call{cmd, std::move(args), entry->label, answer};
  // A false result means that the command is unknown. The call was moved away, but answer still
  // shares the reply, so the page can be told.
  if (!dispatcher_->dispatch(std::move(call))) answer->reject(commands::unknown_command_text(cmd));
}

void App::shell_call(const std::shared_ptr<WindowEntry>& entry, const std::string& cmd,
                     const Json& args, std::shared_ptr<commands::Reply> reply) {
  // Which windows may use these calls is decided by label, before any argument is read.
  if (!shell::shell_calls_allowed(entry->label)) {
    reply->reject(cmd + " is not allowed in this window");
    return;
  }
  // Gives the named argument only if it is a string. Missing and of another type look the same to
  // the caller, so both lead to the same error.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  if (cmd == "shell:listen" || cmd == "shell:unlisten") {
    auto event = text_arg("event");
    if (!event) return reject_with(*reply, "invalid arguments for " + cmd + ": event is missing");
    if (cmd == "shell:unlisten") {
      router_.unlisten(entry->label, *event);
      reply->resolve(nullptr);
      return;
    }
    // The router may hand back a payload it remembered for this event. The page gets its answer
    // first and then that payload, so it need not wait for the next change.
    auto kept = router_.listen(entry->label, *event);
    reply->resolve(nullptr);
    if (kept) deliver(*entry, *event, *kept);
    // This subscription shows that the popover's page can now display how a link ended, so the
    // held links may start.
    if (entry->label == windows::kPopover && *event == "wisko://notice") release_links();
    return;
  }
  if (cmd == "shell:close_window") {
    if (entry->label == windows::kPopover) {
      // The popover is hidden rather than closed, so its window and page stay ready for the next
      // click on the icon.
      windows_.hide_popover();
    } else {
      // This sends a delete-event from the main loop later on, so windows_ can still refuse, and
      // the answer below goes out while the page exists. shell:hide_window asks nobody and hides
      // at once.
      gtk_window_close(entry->window);
    }
    reply->resolve(nullptr);
    return;
  }
  if (cmd == "shell:hide_window") {
    if (entry->label == windows::kPopover) {
      windows_.hide_popover();
    } else {
      gtk_widget_hide(GTK_WIDGET(entry->window));
    }
    reply->resolve(nullptr);
    return;
  }
  if (cmd == "shell:set_window_size") {
    bool ok = args.is_object() && args.contains("width") && args.contains("height") &&
              args["width"].is_number() && args["height"].is_number();
    if (!ok) return reject_with(*reply, "invalid arguments for " + cmd + ": width and height");
    double w = args["width"].get<double>(), h = args["height"].get<double>();
    // Written as "not inside the range" so that a value which compares false to everything, such
    // as NaN, is refused too. The bounds also make the casts below fit an int. Fractions are cut
    // off: 380.7 becomes 380.
    if (!(w >= 1 && w <= 10000 && h >= 1 && h <= 10000)) {
      return reject_with(*reply, "invalid arguments for " + cmd + ": size out of range");
    }
    int iw = static_cast<int>(w), ih = static_cast<int>(h);
    // A fixed window follows the size its view requests and would ignore a resize on its own.
    if (!gtk_window_get_resizable(entry->window)) {
      gtk_widget_set_size_request(GTK_WIDGET(entry->view), iw, ih);
    }
    gtk_window_resize(entry->window, iw, ih);
    reply->resolve(nullptr);
    return;
  }
  if (cmd == "shell:start_dragging") {
    // Works only from inside a press: the window manager continues the drag from the button and
    // time recorded by the button-press handler.
    const auto& p = entry->last_press;
    gtk_window_begin_move_drag(entry->window, p.button, p.x_root, p.y_root, p.time);
    reply->resolve(nullptr);
    return;
  }
  if (cmd == "shell:pick_files") {
    pick_files(entry, args, std::move(reply));
    return;
  }
  reply->reject(commands::unknown_command_text(cmd));
}

void App::pick_files(const std::shared_ptr<WindowEntry>& entry, const Json& args,
                     std::shared_ptr<commands::Reply> reply) {
  // Has three outcomes: the default when the key is missing or null, the value when it is a
  // boolean, and nullopt for another type. {"multiple": "yes"} gives nullopt, and the whole call
  // is then rejected instead of falling back to the default.
  auto flag = [&](const char* key, bool dflt) -> std::optional<bool> {
    if (!args.is_object() || !args.contains(key) || args[key].is_null()) return dflt;
    if (!args[key].is_boolean()) return std::nullopt;
    return args[key].get<bool>();
  };
  auto multiple = flag("multiple", true);
  auto directory = flag("directory", false);
  std::string title;
  std::vector<std::string> filters;
  // The flags fall back to their defaults when args is no object, so that case has to be refused
  // here.
  bool ok = multiple && directory && args.is_object();
  if (ok && args.contains("title") && !args["title"].is_null()) {
    ok = args["title"].is_string();
    if (ok) title = args["title"].get<std::string>();
  }
  if (ok && args.contains("filters") && !args["filters"].is_null()) {
    ok = args["filters"].is_array();
    // When filters is not an array the loop runs over an empty one. After the first entry that is
    // not a string, ok stays false and nothing more is collected.
    for (const auto& f : ok ? args["filters"] : Json::array()) {
      if (!f.is_string()) ok = false;
      if (ok) filters.push_back(f.get<std::string>());
    }
  }
  if (!ok) return reject_with(*reply, "invalid arguments for shell:pick_files");

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), entry->window,
      *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), *multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Patterns describe file names, so they are left out for a folder dialog.
  if (!filters.empty() && !*directory) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& ext : filters) {
      // File patterns are matched with regard to case, so each letter becomes a pair: "mp4" gives
      // "*.[mM][pP]4" and accepts CLIP.MP4 too. Digits and dots are copied as they are, so
      // "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
      std::string pattern = "*.";
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the filter's floating reference, so there is nothing to release here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  // What the response handler needs after this function has returned. It owns the reply, and the
  // handler frees it through a unique_ptr on its first and only use.
  struct Pending {
    App* app;
    std::shared_ptr<commands::Reply> reply;
    bool multiple;
    bool directory;
    bool over_popover;
  };
  // The dialog takes the focus from the popover, whose page then shows what came of it.
  bool over_popover = entry->label == windows::kPopover;
  // Paired with popover_dialog_closed in the response handler, which runs whatever the user
  // answered. An open without its close would leave windows_ believing that a dialog is still up.
  if (over_popover) windows_.popover_dialog_opened();
  auto* pending = new Pending{this, std::move(reply), *multiple, *directory, over_popover};
  g_signal_connect(chooser, "response",
                   WISKO_CB(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     if (p->over_popover) p->app->windows().popover_dialog_closed();
                     // Cancelling or closing the dialog is an ordinary answer, null, and not an
                     // error.
                     if (response != GTK_RESPONSE_ACCEPT) {
                       p->reply->resolve(nullptr);
                     } else {
                       Json paths = Json::array();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* f = files; f; f = f->next) {
                         paths.push_back(static_cast<char*>(f->data));
                       }
                       g_slist_free_full(files, g_free);
                       // Chosen folders go through choose_folder and picked files through admit.
                       // Both happen before the page gets the paths, so a command that uses them
                       // right away is already allowed.
                       if (p->directory) {
                         p->app->choose_folders(paths);
                       } else {
                         p->app->admit(paths);
                       }
                       // The answer's shape depends on the request: one path for a single choice
                       // gives a string, one path with multiple set gives an array of one, and no
                       // path at all gives null.
                       if (!p->multiple && paths.size() == 1) {
                         p->reply->resolve(paths[0]);
                       } else {
                         p->reply->resolve(paths.empty() ? Json(nullptr) : paths);
                       }
                     }
                     // GTK does not own a native dialog. This drops the reference from its
                     // creation, after the last use of its file list.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void App::restart() {
  // The program file replaced by an update starts afresh in this process, so the single
  // instance passes to it without a gap.
  if (program_path_.empty()) return;
  // A successful execv discards whatever is still in the stdio buffers, so they are written out
  // first.
  std::fflush(nullptr);
  // Only the program's own name is passed on: options and links from this start are not repeated
  // in the new one.
  char* argv[] = {program_path_.data(), nullptr};
  // The new program keeps this process's environment. Variables left in it would look like the
  // user's own settings, which set_for_webkit does not touch.
  unset_kept_from_launches();
  ::execv(program_path_.c_str(), argv);
  // execv returns only when it has failed, so reaching this line means the program was not
  // replaced.
  logger().error("restarting {} failed", program_path_);
}

// Describes the open windows, one object for each, in the order of their labels because the map is
// sorted. Positions and sizes are GTK's logical pixels. Title and address become empty strings
// when GTK or WebKit has none.
Json App::window_facts() {
  Json out = Json::array();
  for (auto& [label, e] : windows_by_label_) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(e->window, &x, &y);
    gtk_window_get_size(e->window, &w, &h);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(e->window));
    const char* uri = webkit_web_view_get_uri(e->view);
    out.push_back(
        {{"label", label},
         {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(e->window)))},
         {"mapped", static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(e->window)))},
         {"x", x},
         {"y", y},
         {"width", w},
         {"height", h},
         {"resizable", static_cast<bool>(gtk_window_get_resizable(e->window))},
         {"title", gtk_window_get_title(e->window) ? gtk_window_get_title(e->window) : ""},
         {"url", uri ? uri : ""},
         {"focused", static_cast<bool>(gtk_window_is_active(e->window))},
         {"xid", x11_window_id(gw)}});
  }
  return out;
}

// Runs body as an async function in the page and calls done once, with either an error or a value.
// For a missing window that happens before eval returns; otherwise it happens later, on the main
// thread. The body "return 1 + 1" gives {"value": 2}.
void App::eval(const std::string& label, const std::string& body, std::function<void(Json)> done) {
  auto* e = find(label);
  if (!e) return done(Json{{"error", "no window " + label}});
  auto* cb = new std::function<void(Json)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      e->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Json)>> f(static_cast<std::function<void(Json)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (!v) {
          (*f)(Json{{"error", error ? error->message : "failed"}});
          g_clear_error(&error);
          return;
        }
        Json value = nullptr;
        // JSON has no undefined, so a body that returns nothing is reported as null, and so is a
        // result that cannot be read back as JSON.
        if (!jsc_value_is_undefined(v)) {
          gchar* text = jsc_value_to_json(v, 0);
          auto parsed = wisko_base::json::parse(text ? text : "null");
          g_free(text);
          if (parsed) value = *parsed;
        }
        g_object_unref(v);
        (*f)(Json{{"value", value}});
      },
      cb);
}

// Writes the visible part of a page to a PNG file at path. done is called once, with the path on
// success or with an error for a missing window, a failed snapshot or a file that could not be
// written.
void App::snapshot(const std::string& label, const std::string& path,
                   std::function<void(Json)> done) {
  auto* e = find(label);
  if (!e) return done(Json{{"error", "no window " + label}});
  struct Pending {
    std::function<void(Json)> done;
    std::string path;
  };
  // The path is copied along with the callback because the picture arrives after this function has
  // returned. The callback's unique_ptr frees both.
  auto* p = new Pending{std::move(done), path};
  webkit_web_view_get_snapshot(
      e->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* s =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!s) {
          p->done(Json{{"error", error ? error->message : "failed"}});
          g_clear_error(&error);
          return;
        }
        auto status = cairo_surface_write_to_png(s, p->path.c_str());
        cairo_surface_destroy(s);
        p->done(status == CAIRO_STATUS_SUCCESS ? Json{{"value", p->path}}
                                               : Json{{"error", "writing the picture failed"}});
      },
      p);
}

Json App::open_drop_window(const std::string& key, const std::string& title) {
  // The window is opened with focus. The outcome takes the same form as in eval: an error text, or
  // a null value for success.
  auto r = windows_.open_drop_window(key, title, true);
  if (!r) return Json{{"error", r.error().message()}};
  return Json{{"value", nullptr}};
}

void App::start_deep_links(const std::vector<std::string>& links) {
  for (const auto& link : links) {
    auto engine = engine_;
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // while captures would live in the lambda object, which is gone at the end of this statement,
    // before the task first resumes on an io_ thread.
    spawn([](std::shared_ptr<Engine> engine, std::string url) -> wisko_base::Task<void> {
      auto op = commands::ops::handle_deep_link(engine, url);
      auto r = co_await std::move(op);
      if (!r) logger().warn("handling a link: {}", r.error().message());
    }(engine, link));
  }
}

// Starts the links now, or adds them behind those already waiting, so they are started in the
// order they came.
void App::take_links(std::vector<std::string> links) {
  if (!links_ready_) {
    waiting_links_.insert(waiting_links_.end(), std::make_move_iterator(links.begin()),
                          std::make_move_iterator(links.end()));
    return;
  }
  start_deep_links(links);
}

void App::release_links() {
  // Two events call this, the popover page's subscription and the timer from startup. Whichever
  // comes second finds nothing to do, so no link is started twice.
  if (links_ready_) return;
  // Set before the queue is emptied, so links that come later go straight to the engine. Both
  // functions run on the main thread, which is why the flag needs no lock.
  links_ready_ = true;
  start_deep_links(std::exchange(waiting_links_, {}));
}

// Makes this program the opener of wisko:// links: writes its entry when it is missing or starts
// another program, then registers it with xdg-mime, whose outcome is only logged.
void install_link_handler(const std::string& program) {
  if (program.empty()) return;
  auto written = shell::install_link_handler(program, platform::process_environment());
  if (!written) {
    logger().warn("writing the link handler entry: {}", written.error().chain());
    return;
  }
  // False means that the entry was already right, so it need not be registered again.
  if (!*written) return;
  std::vector<std::string> args = shell::link_handler_registration();
  // The pointers lead into the strings of args, which must stay unchanged until the spawn below.
  // The list ends with a null, as exec needs.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // The call returns without waiting for the program, so the start is not held up. The child must
  // be left unreaped, or the watch below could not collect its status.
  if (!g_spawn_async(
          nullptr, argv.data(), nullptr,
          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
          nullptr, nullptr, &pid, &error)) {
    logger().warn("registering the link handler: {}", error->message);
    g_error_free(error);
    return;
  }
  // The watch reports how the registration ended and collects the child, which would otherwise
  // remain as a zombie.
  g_child_watch_add(
      pid,
      [](GPid pid, gint status, gpointer) {
        GError* error = nullptr;
        if (g_spawn_check_wait_status(status, &error)) {
          logger().debug("registered the link handler");
        } else {
          logger().warn("registering the link handler: xdg-mime: {}", error->message);
          g_error_free(error);
        }
        g_spawn_close_pid(pid);
      },
      nullptr);
}

// Picks the links out of a command line. The program's own name at index 0 is skipped, and so is
// an argument that does not begin with the link scheme, such as --hidden.
std::vector<std::string> links_in(GApplicationCommandLine* cl) {
  std::vector<std::string> out;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::string prefix = std::string(shell::kLinkScheme) + "://";
  for (gint i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(prefix)) out.emplace_back(argv[i]);
  }
  g_strfreev(argv);
  return out;
}

void App::command_line(GApplicationCommandLine* cl) {
  auto links = links_in(cl);
  // Both tests are needed: the flag singles out the first command line, and is_remote tells
  // whether it came from this process or from another start.
  if (first_command_line_ && !g_application_command_line_get_is_remote(cl)) {
    // This process's own start (the setup has run): its links are the launch links.
    first_command_line_ = false;
    // At this point the popover's page has usually not subscribed yet, so the links are held
    // rather than handled at once.
    take_links(std::move(links));
    return;
  }
  // A second start hands over: a link goes to the link handler, anything else shows the popover.
  if (!links.empty()) {
    take_links(std::move(links));
  } else {
    windows_.show_main();
  }
}

void App::startup() {
  // Keeps the application running even when no window is left. quit ends it all the same, since
  // g_application_quit does not wait for holds.
  g_application_hold(G_APPLICATION(app_));
  auto r = setup();
  // A shell without its popover or engine is of no use, so the process ends with status 1. Leaving
  // through _exit skips the destructors, which could not take down threads that are still running.
  if (!r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().message().c_str());
    std::fflush(nullptr);
    ::_exit(1);
  }
  g_timeout_add_seconds(
      kLinkWaitSeconds,
      [](gpointer self) -> gboolean {
        // The fallback for a popover page that does not subscribe in time. If it has, the call
        // does nothing.
        static_cast<App*>(self)->release_links();
        return G_SOURCE_REMOVE;
      },
      this);
  if (options_.on_setup) options_.on_setup(*this);
}

// Builds the parts in the order they need one another: the web context before the popover's view,
// the engine before the gate, file commands and dispatcher that use it, and the engine's start
// last, when its tray and windows can answer. A failed popover or engine ends the setup; a missing
// tray icon is only logged.
Status App::setup() {
  // The web processes inherit this environment. JavaScriptCore's compilers make these small pages
  // no faster that anyone notices and cost each web process several MiB; a value set by the user
  // stays.
  if (g_getenv("JSC_useJIT") == nullptr) {
    // Must be in place before the first view is made, because a web process takes its environment
    // when it starts.
    g_setenv("JSC_useJIT", "false", TRUE);
    keep_from_launches("JSC_useJIT");
  }
  // The web processes run in WebKit's sandbox; the pages come only from the embedded assets.
  context_ = webkit_web_context_new();
  // The sandbox applies to processes started from then on, so it is switched on before a view
  // exists.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  // This model keeps caching to a minimum, which suits pages that are read from memory anyway.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(shell::kAssetScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Treats the scheme like HTTPS, so the pages count as secure and can use features that WebKit
  // keeps for secure origins. The next line lets them make cross-origin requests under the CORS
  // rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  set_default_window_icon();
  // The window of the configuration: the popover, hidden until the tray icon is clicked.
  WISKO_TRY_CTX(create(windows::popover_spec()), "creating the popover");

  // Notifications; a click on an offer's opens its sender's drop window (on the main thread,
  // where the notifier is made).
  notifier_ = platform::Notifier::create([this](const Json& data) {
    // The notifier exists before the engine does, so a click that comes too early is dropped.
    if (engine_) commands::ops::open_for_click(*engine_, windows_, data);
  });

  // The engine and its runtime.
  work_.emplace(io_.get_executor());
  // With two threads, spawned tasks can run at the same time, so state they share needs its own
  // protection. The work guard above must exist first, or run could return at once.
  for (int i = 0; i < 2; ++i)
    threads_.push_back(platform::crash_recorded_thread([this] { io_.run(); }));
  auto port = std::make_shared<Port>(*this);
  EngineParts parts;
  parts.shell = port;
  parts.secrets = platform::make_secret_service_store();
  parts.host = std::make_shared<platform::LinuxHostFacts>();
  parts.clock = std::make_shared<platform::SystemClock>();
  parts.install_crash_recorder = [](const std::filesystem::path& file) {
    platform::install_panic_recorder(file);
  };
  parts.executor = io_.get_executor();
  parts.env_api_base = api_base_from_environment();
  // Copied because parts is moved into the engine on the next line, and the update and refresh
  // loops need the clock later.
  auto clock = parts.clock;
  auto created = WISKO_TRY(Engine::create(std::move(parts)));
  engine_ = created.engine;
  events_.emplace(std::move(created.events));

  char self[4096];
  // readlink gives a length and writes no terminating zero, so the path is assigned with its
  // length. A failure returns -1 and leaves program_path_ empty.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) program_path_.assign(self, static_cast<std::size_t>(n));
  autostart_ =
      std::make_unique<shell::XdgAutostart>(program_path_, platform::process_environment());
  install_link_handler(program_path_);

  commands::Context ctx;
  ctx.engine = engine_;
  ctx.windows = &windows_;
  ctx.autostart = autostart_.get();
  // The gate gets a function instead of a list, so it can ask the engine for the folders when it
  // needs them and a changed setting is taken into account.
  gate_ = std::make_unique<shell::PathGate>(
      [engine = engine_] { return shell::received_roots(*engine); });
  // The D-Bus connection belongs to the registered application, which it already is when startup
  // runs.
  file_ops_ = std::make_unique<FileOps>(g_application_get_dbus_connection(G_APPLICATION(app_)));
  files_ = std::make_unique<shell::FileCommands>(*gate_, *file_ops_, *file_ops_, *file_ops_);
  ctx.files = files_.get();
  ctx.gate = gate_.get();
  // The context is the dispatcher's whole view of the shell. Its functions capture this object,
  // which lasts as long as the process.
  ctx.quit = [this] { quit(); };
  ctx.publish_state = [engine = engine_] {
    if (auto r = commands::ops::publish_state(*engine); !r) {
      logger().debug("publishing the state: {}", r.error().message());
    }
  };
  ctx.spawn = [this](wisko_base::Task<void> task) { spawn(std::move(task)); };
  ctx.to_main = [](std::function<void()> fn) { on_main(std::move(fn)); };
  // From here on handle_message accepts commands other than the shell's own.
  dispatcher_ = std::make_unique<commands::Dispatcher>(std::move(ctx));

  // The update loop.
  spawn(shell::update_task(clock, [engine = engine_]() -> wisko_base::Task<void> {
    auto op = commands::ops::check_updates(engine);
    auto r = co_await std::move(op);
    if (!r) logger().debug("update check: {}", r.error().message());
  }));

  // The tray icon and its menu.
  shell::TrayHandlers handlers;
  // These handlers only pass the tray's signals on to windows_ or to quit; the tray knows nothing
  // of windows itself.
  handlers.left_click = [this] { windows_.toggle_popover(); };
  handlers.open = [this] { windows_.show_main(); };
  handlers.quit = [this] { quit(); };
  handlers.drag_entered = [this] { windows_.show_popover_for_drag(); };
  if (auto icon = TrayIcon::create(std::move(handlers))) {
    tray_ = std::move(*icon);
  } else {
    // The application still works from its windows; the engine's tray calls then fail quietly.
    logger().warn("no tray icon: {}", icon.error().chain());
  }
  // Registered even when no icon could be made: TrayStatusEntry looks for the tray each time and
  // drops the text if there is none.
  if (auto r = commands::ops::set_status_item(*engine_, std::make_shared<TrayStatusEntry>(*this));
      !r) {
    logger().debug("tray status entry: {}", r.error().message());
  }

  // The engine's start, the event pump and the refresh loop.
  spawn(shell::start_task([engine = engine_] { return commands::ops::start(engine); },
                          [this](std::string text) {
                            // The start task runs on an io_ thread, while emit_all uses the window
                            // map and the views, so the event is posted. The text is copied
                            // because the post outlives this call.
                            on_main([this, text] { emit_all("wisko://fatal", Json(text)); });
                          },
                          [engine = engine_](std::string title, std::string body) {
                            engine->notify(std::move(title), std::move(body));
                          }));
  // The pump takes the receiver over for good, and the emptied optional is cleared on the next
  // line.
  spawn(wisko_desktop::event_pump(engine_, std::move(*events_)));
  events_.reset();
  // The first function tells the loop whether an account token is set, the second refreshes the
  // account. A failed refresh is only logged, so it does not end the loop.
  spawn(shell::refresh_task(
      clock,
      [engine = engine_] {
        return engine->read_settings([](const Settings& s) { return s.token.has_value(); });
      },
      [engine = engine_]() -> wisko_base::Task<void> {
        auto op = commands::ops::refresh_account(engine);
        auto r = co_await std::move(op);
        if (!r) logger().debug("refresh: {}", r.error().message());
      }));
  return {};
}

int App::run(int argc, char** argv) {
  // With this flag a further start of the program hands its arguments to the process already
  // running, where command_line receives them, and opens no second shell.
  app_ = gtk_application_new(std::string(shell::kAppIdentifier).c_str(),
                             G_APPLICATION_HANDLES_COMMAND_LINE);
  // GLib refuses a start with an option it does not know, so --hidden has to be registered.
  g_application_add_main_option(G_APPLICATION(app_), "hidden", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_NONE, "Start without showing a window", nullptr);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  // _exit skips the flush that a normal exit does, so buffered output is written here.
  std::fflush(nullptr);
  // Nothing is saved or reported on the way out: transfers in flight simply stop.
  ::_exit(status);
}

// Sets `name` for this process and the web processes it starts, unless the user set it; programs
// the shell launches never see our value.
void set_for_webkit(const char* name, const char* value) {
  // A value the user has set wins. It is not put on the list either, so launched programs still
  // see it.
  if (g_getenv(name) != nullptr) return;
  g_setenv(name, value, TRUE);
  // Only names set here are noted, so that launch contexts and a restart can take out exactly
  // these.
  keep_from_launches(name);
}

// The pages are drawn on the CPU (hardware acceleration policy never), yet GDK and WebKit each open
// a GL display in this process to probe what it could do: GDK's GLX visuals when it opens the X
// display, WebKit's EGL display when it creates a view (for its DMA-BUF renderer) and when it
// starts a web process (to name the render device for it). Each loads a Mesa driver and LLVM,
// about 24 MiB that nothing here uses. Before GTK starts.
void keep_gl_out() {
  set_for_webkit("GDK_GL", "disable");
  set_for_webkit("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Without GPU drawing and DMA-BUF buffers, the web processes never open this device; naming
  // one (the first render node, /dev/null on a machine without any) spares the EGL probe.
  std::string device = "/dev/null";
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  // A machine without this folder gives a null directory, and the device stays /dev/null.
  if (dri) {
    std::vector<std::string> nodes;
    while (const char* entry = g_dir_read_name(dri)) {
      // The folder holds other entries too, such as card0; only the render nodes count.
      if (g_str_has_prefix(entry, "renderD")) nodes.emplace_back(entry);
    }
    g_dir_close(dri);
    // A directory lists its entries in no fixed order. Sorting makes the choice the same at each
    // start: from renderD129 and renderD128 it takes /dev/dri/renderD128.
    std::sort(nodes.begin(), nodes.end());
    if (!nodes.empty()) device = "/dev/dri/" + nodes.front();
  }
  set_for_webkit("WEBKIT_WEB_RENDER_DEVICE_FILE", device.c_str());
}

}  // namespace

// Prepares the process before GTK starts. The environment is changed first, while the shell has
// started no threads of its own, because setenv must not run beside code that reads the
// environment. A normal run does not come back from app.run, which ends the process itself.
int run(int argc, char** argv, ShellOptions options) {
  wisko_base::log::init_from_env();
  keep_gl_out();
  // Placing windows needs X11; under a Wayland session the program runs on XWayland.
  gdk_set_allowed_backends("x11");
  App app(std::move(options));
  return app.run(argc, argv);
}

}  // namespace wisko_desktop::gtk
