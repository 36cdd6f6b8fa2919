#pragma once
// The application's own parts, shared by the files of gtk/ and by nothing else: the App with its
// windows, and what a window entry and a reply to a page hold. Each concern is in a file of its
// own: app.cpp (start, setup, the engine's port), window_host.cpp (the windows for the window
// rules), web_view.cpp (the views, their pages and the bridge), drag.cpp (files dragged onto a
// page), page_calls.cpp (the shell's own page calls and the file dialog), links.cpp (wisko://
// links and the second start), hook_api.cpp (the test hook). Main thread only, unless a
// function says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_ops.hpp"
#include "shell_app.hpp"
#include "tray_icon.hpp"
#include "wisko_base/log.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/commands.hpp"
#include "wisko_desktop/shell/drag_tracker.hpp"
#include "wisko_desktop/shell/event_router.hpp"
#include "wisko_desktop/shell/file_commands.hpp"
#include "wisko_desktop/shell/page_calls.hpp"
#include "wisko_desktop/shell/windows.hpp"

namespace wisko_desktop::engine {
class Engine;
}
namespace wisko_desktop::platform {
class Notifier;
}

namespace wisko_desktop::shell::gtk {

using windows::WindowSpec;
using wisko_base::Result;
using wisko_base::Status;

inline const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::shell");
  return log;
}

struct Press {
  gint button = 1;
  gint x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct PendingDrop {
  int x = 0, y = 0;
};

class App;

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
  // The window has an ordinary window's form rather than the one its WindowSpec gave it.
  bool ordinary = false;
  // The inner size its WindowSpec or the page asked for, in the window's pixels; it gets less
  // where the work area cannot hold it.
  windows::Size wanted;
  // The window manager has framed the window since it was last shown (its map event came).
  bool framed = false;
  // Where the popover's arrow points from its left edge, in the page's pixels, when not in the
  // middle (a popover held inside the screen at its edge).
  std::optional<double> arrow_x;
  WindowSpec spec;
};

// One answer to a page's call; dropped when the window has gone.
class WebReply final : public commands::Reply {
 public:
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
  std::string command_;
};

class App final : public windows::WindowHost, public HookApi {
 public:
  explicit App(ShellOptions options);
  ~App() override;

  int run(int argc, char** argv);

  // WindowHost (window_host.cpp).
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
  Status set_ordinary(std::string_view label, bool ordinary) override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Status create(const WindowSpec& spec) override;
  std::optional<std::string> url_of(std::string_view label) override;
  Status load(std::string_view label, std::string_view url, std::string_view title) override;

  // HookApi (hook_api.cpp).
  Json window_facts() override;
  void eval(const std::string& label, const std::string& body,
            std::function<void(Json)> done) override;
  void snapshot(const std::string& label, const std::string& path,
                std::function<void(Json)> done) override;
  void toggle_popover() override;
  Json open_drop_window(const std::string& key, const std::string& title) override;
  void emit(const std::string& event, const Json& payload) override;
  void choose_folder(const std::string& path) override;
  void crash(const std::string& label) override;

  // To every window that listens.
  void emit_all(std::string_view event, const Json& payload);
  void first_answer(WindowEntry& entry, const std::string& command) {
    if (options_.on_first_answer) options_.on_first_answer(entry.label, command);
  }
  void quit() { g_application_quit(G_APPLICATION(app_)); }
  // Starts a task on the engine's runtime. Any thread.
  void spawn(wisko_base::Task<void> task);
  windows::Windows& windows() { return windows_; }
  std::optional<windows::Rect> tray_anchor() const {
    return tray_ ? tray_->anchor() : std::nullopt;
  }
  shell::Tray* tray() { return tray_.get(); }
  // Whether a tray shows the icon, once the start has found out. Any thread; waits for the answer
  // at most `limit`, and counts a tray as there when none came.
  bool tray_shown_after_start(std::chrono::milliseconds limit);
  platform::Notifier* notifier() { return notifier_.get(); }
  boost::asio::io_context& runtime() { return io_; }
  void restart();

 private:
  static void on_startup(GApplication*, gpointer self) { static_cast<App*>(self)->startup(); }
  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    static_cast<App*>(self)->command_line(cl);
    return 0;
  }
  void startup();
  void command_line(GApplicationCommandLine* cl);
  Status setup();
  void start_deep_links(const std::vector<std::string>& links);
  void take_links(std::vector<std::string> links);
  void release_links();

  WindowEntry* find(std::string_view label) {
    auto it = windows_by_label_.find(label);
    return it == windows_by_label_.end() ? nullptr : it->second.get();
  }
  // The window of that label, or the failure every call about it reports without one.
  Result<WindowEntry*> entry_of(std::string_view label);
  // The web context every view shares, serving the embedded pages.
  void make_web_context();
  WebKitWebView* make_view(const std::shared_ptr<WindowEntry>& entry);
  void deliver(WindowEntry& entry, std::string_view event, const Json& payload);
  void handle_message(const std::shared_ptr<WindowEntry>& entry, JSCValue* value,
                      WebKitScriptMessageReply* reply);
  void shell_call(const std::shared_ptr<WindowEntry>& entry, const std::string& cmd,
                  const Json& args, std::shared_ptr<commands::Reply> reply);
  void pick_files(const std::shared_ptr<WindowEntry>& entry, const shell::PickFiles& call,
                  std::shared_ptr<commands::Reply> reply);
  void connect_window_signals(const std::shared_ptr<WindowEntry>& entry);
  void connect_drag_signals(const std::shared_ptr<WindowEntry>& entry);
  // Paths the user picked or dropped: the file commands may act on them from now on.
  void admit(const Json& paths) {
    if (gate_ && paths.is_array()) gate_->admit(paths.get<std::vector<std::string>>());
  }
  // Folders the user chose in the folder dialog: the folder settings may name them too.
  void choose_folders(const Json& paths) {
    if (!gate_ || !paths.is_array()) return;
    for (const auto& p : paths.get<std::vector<std::string>>()) gate_->choose_folder(p);
  }
  // Whether a tray shows the icon: found out once at the start (the first moment a tray shows it,
  // or kTraySettle after the setup), followed afterwards.
  void tray_changed(bool shown);
  void settle_tray();
  GdkRectangle work_area_near(std::optional<windows::Rect> anchor);
  // The work area of the monitor the window is on (once it is on one), else the primary's.
  GdkRectangle work_area_of(WindowEntry& entry);
  // What the window manager's frame adds to the window's size: measured once the window is
  // mapped, guessed before.
  windows::Size frame_of(WindowEntry& entry);
  // Gives the window the inner size `size`, or what the work area holds of it, and then centres
  // it there (`centre`) or moves it back inside where it reaches past an edge.
  void fit_window(WindowEntry& entry, windows::Size size, bool centre);
  void style_popover(WindowEntry& entry);

  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;  // further views share its web process
  platform::SystemClock clock_;
  windows::Windows windows_;
  shell::EventRouter router_;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_by_label_;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<shell::XdgAutostart> autostart_;
  // The file commands, and the picked and dropped paths they may act on.
  std::unique_ptr<shell::PathGate> gate_;
  std::unique_ptr<FileOps> file_ops_;
  std::unique_ptr<shell::FileCommands> files_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::unique_ptr<TrayIcon> tray_;
  bool tray_settled_ = false;
  bool tray_seen_ = false;  // the tray's last word: it shows the icon
  // A start's request for the window, kept until the start has found out about the tray.
  enum class StartShow { None, WithoutTray, Always };
  void show_window(StartShow when);
  StartShow pending_show_ = StartShow::None;
  std::mutex tray_mutex_;
  std::condition_variable tray_known_;
  std::optional<bool> tray_presence_;  // under tray_mutex_
  std::unique_ptr<platform::Notifier> notifier_;
  bool first_command_line_ = true;
  // A link's outcome may be a notice only a listening page shows: links wait until the popover's
  // page listens for notices (or kLinkWaitSeconds after the setup, should it never).
  bool links_ready_ = false;
  std::vector<std::string> waiting_links_;
  std::string program_path_;
};

// Makes this program the opener of wisko:// links (links.cpp).
void install_link_handler(const std::string& program);

// A length in a page's pixels as the window's pixels on `widget`'s screen (window_host.cpp).
int window_pixels(GtkWidget* widget, int page_pixels);

}  // namespace wisko_desktop::shell::gtk
