// The application: its start with the single instance, the setup of the engine, its runtime and
// the tray icon, the engine's port into the shell, and the restart into an updated program file.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <future>
#include <mutex>

#include "app_private.hpp"
#include "callbacks.hpp"
#include "launch_env.hpp"
#include "window_icon.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/platform/crash_recorder.hpp"
#include "wisko_desktop/platform/data_folder.hpp"
#include "wisko_desktop/platform/environment.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/notifier.hpp"
#include "wisko_desktop/platform/secret_store.hpp"
#include "wisko_desktop/shell/app_config.hpp"
#include "wisko_desktop/shell/background.hpp"
#include "wisko_desktop/shell/engine_ops.hpp"
#include "wisko_desktop/updater/linux_updater.hpp"

namespace wisko_desktop::shell::gtk {

namespace {

// How long links wait at most for the popover's page to listen for notices.
constexpr guint kLinkWaitSeconds = 30;
// How long the start gives a tray to show the icon: a watcher's host answers in a few round trips
// and an XEmbed tray embeds within a moment, so a tray that has not by then is taken as none.
constexpr guint kTraySettleMs = 1500;

// Runs `fn` on the main thread: at once when called there, else posted.
void on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, once(std::move(fn)), drop_once);
}

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the main thread and waits for its result; inline when already there.
template <class T>
T on_main_wait(std::function<T()> fn) {
  if (is_main_thread()) return fn();
  std::promise<T> promise;
  auto future = promise.get_future();
  on_main([&] { promise.set_value(fn()); });
  return future.get();
}

// The engine's way to the shell: everything moves to the main thread.
class Port final : public engine::ShellPort {
 public:
  explicit Port(App& app) : app_(app) {}
  Result<std::filesystem::path> app_data_dir() override {
    return platform::app_data_dir(platform::process_environment());
  }
  Status emit(std::string_view event, const Json& payload) override {
    on_main([this, event = std::string(event), payload] { app_.emit_all(event, payload); });
    return {};
  }
  Status open_drop_window(std::string_view key, std::string_view title, bool focus) override {
    return on_main_wait<Status>([&] { return app_.windows().open_drop_window(key, title, focus); });
  }
  void toggle_popover() override {
    on_main([this] { app_.windows().toggle_popover(); });
  }
  bool popover_visible() override {
    return on_main_wait<bool>([&] { return app_.windows().popover_visible(); });
  }
  // The main thread does not wait: the start finds the tray out there, and tells the windows'
  // state once it has.
  bool tray_shown() override {
    return app_.tray_shown_after_start(is_main_thread() ? std::chrono::seconds(0)
                                                        : std::chrono::seconds(10));
  }
  Status notify(const engine::Notification& n) override {
    platform::Notifier* notifier = app_.notifier();
    if (!notifier) return wisko_base::fail("showing a notification: no notification service");
    platform::DesktopNotification d;
    d.title = n.title;
    d.body = n.body;
    d.id = n.id;
    if (n.action_type) d.click_data = n.extra ? *n.extra : Json(*n.action_type);
    return notifier->show(d);
  }
  Status set_tray(const engine::TrayLook& look) override {
    return on_main_wait<Status>([&]() -> Status {
      if (!app_.tray()) return wisko_base::fail("there is no tray icon");
      return app_.tray()->set_look(look);
    });
  }
  Result<std::shared_ptr<engine::Updater>> updater() override {
    std::lock_guard lock(updater_mutex_);
    if (!updater_) {
      auto made = updater::LinuxUpdater::create(app_.runtime().get_executor(),
                                                updater::configured_options());
      if (!made) return wisko_base::fail(std::move(made.error()));
      updater_ = std::move(*made);
    }
    return updater_;
  }
  void restart() override {
    on_main([this] { app_.restart(); });
  }

 private:
  App& app_;
  std::mutex updater_mutex_;
  std::shared_ptr<engine::Updater> updater_;  // made at the first call, kept for the process
};

class TrayStatusEntry final : public engine::StatusEntry {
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

}  // namespace

App::App(ShellOptions options) : options_(std::move(options)), windows_(*this, clock_) {}

App::~App() = default;

void App::spawn(wisko_base::Task<void> task) {
  boost::asio::co_spawn(io_.get_executor(), std::move(task), boost::asio::detached);
}

void App::restart() {
  // The program file replaced by an update starts afresh in this process, so the single
  // instance passes to it without a gap.
  if (program_path_.empty()) return;
  std::fflush(nullptr);
  char* argv[] = {program_path_.data(), nullptr};
  unset_kept_from_launches();
  ::execv(program_path_.c_str(), argv);
  logger().error("restarting {} failed", program_path_);
}

void App::startup() {
  g_application_hold(G_APPLICATION(app_));
  auto r = setup();
  if (!r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().message().c_str());
    std::fflush(nullptr);
    ::_exit(1);
  }
  g_timeout_add_seconds(
      kLinkWaitSeconds,
      [](gpointer self) -> gboolean {
        static_cast<App*>(self)->release_links();
        return G_SOURCE_REMOVE;
      },
      this);
  if (options_.on_setup) options_.on_setup(*this);
}

Status App::setup() {
  // The web processes inherit this environment. JavaScriptCore's compilers make these small pages
  // no faster that anyone notices and cost each web process several MiB; a value set by the user
  // stays.
  set_for_webkit("JSC_useJIT", "false");
  make_web_context();

  set_default_window_icon();
  // The window of the configuration: the popover, hidden until the tray icon is clicked.
  WISKO_TRY_CTX(create(windows::popover_spec()), "creating the popover");

  // Notifications; a click on an offer's opens its sender's drop window (on the main thread,
  // where the notifier is made).
  notifier_ = platform::Notifier::create([this](const Json& data) {
    if (engine_) shell::open_for_click(*engine_, windows_, data);
  });

  // The engine and its runtime.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i)
    threads_.push_back(platform::crash_recorded_thread([this] { io_.run(); }));
  auto port = std::make_shared<Port>(*this);
  engine::EngineParts parts;
  parts.shell = port;
  parts.secrets = platform::make_secret_service_store();
  parts.host = std::make_shared<platform::LinuxHostFacts>();
  parts.clock = std::make_shared<platform::SystemClock>();
  parts.install_crash_recorder = [](const std::filesystem::path& file) {
    platform::install_panic_recorder(file);
  };
  parts.executor = io_.get_executor();
  parts.env_api_base = engine::api_base_from_environment();
  if (options_.keychain_answer_limit) parts.keychain_answer_limit = *options_.keychain_answer_limit;
  auto clock = parts.clock;
  // Reads no keychain here: the engine reads it on a thread of its own.
  auto created = WISKO_TRY(engine::Engine::create(std::move(parts)));
  engine_ = created.engine;

  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) program_path_.assign(self, static_cast<std::size_t>(n));
  autostart_ =
      std::make_unique<shell::XdgAutostart>(program_path_, platform::process_environment());
  install_link_handler(program_path_);

  commands::Context ctx;
  ctx.engine = engine_;
  ctx.windows = &windows_;
  ctx.autostart = autostart_.get();
  gate_ = std::make_unique<shell::PathGate>(
      [engine = engine_] { return shell::received_roots(*engine); });
  file_ops_ = std::make_unique<FileOps>(g_application_get_dbus_connection(G_APPLICATION(app_)));
  files_ = std::make_unique<shell::FileCommands>(*gate_, *file_ops_, *file_ops_, *file_ops_);
  ctx.files = files_.get();
  ctx.gate = gate_.get();
  ctx.quit = [this] { quit(); };
  ctx.spawn = [this](wisko_base::Task<void> task) { spawn(std::move(task)); };
  ctx.to_main = [](std::function<void()> fn) { on_main(std::move(fn)); };
  dispatcher_ = std::make_unique<commands::Dispatcher>(std::move(ctx));

  // The update loop.
  spawn(shell::update_task(clock, [engine = engine_] { return shell::check_updates(engine); }));

  // The tray icon and its menu.
  shell::TrayHandlers handlers;
  handlers.left_click = [this] { windows_.toggle_popover(); };
  handlers.open = [this] { windows_.show_main(); };
  handlers.quit = [this] { quit(); };
  handlers.drag_entered = [this] { windows_.show_popover_for_drag(); };
  handlers.shown_changed = [this](bool shown) { tray_changed(shown); };
  if (auto icon = TrayIcon::create(std::move(handlers))) {
    tray_ = std::move(*icon);
  } else {
    // The application still works from its windows; the engine's tray calls then fail quietly.
    logger().warn("no tray icon: {}", icon.error().chain());
  }
  g_timeout_add(
      kTraySettleMs,
      [](gpointer self) -> gboolean {
        static_cast<App*>(self)->settle_tray();
        return G_SOURCE_REMOVE;
      },
      this);
  engine_->set_status_item(std::make_shared<TrayStatusEntry>(*this));

  // The engine's start, the event pump and the refresh loop.
  spawn(shell::start_task([engine = engine_] { return shell::start_engine(engine); },
                          [this](std::string text) {
                            on_main([this, text] { emit_all("wisko://fatal", Json(text)); });
                          },
                          [engine = engine_](std::string title, std::string body) {
                            engine->notify(std::move(title), std::move(body));
                          }));
  spawn(wisko_desktop::engine::event_pump(engine_, std::move(created.events)));
  spawn(shell::refresh_task(
      clock,
      [engine = engine_] {
        return engine->read_settings([](const engine::Settings& s) { return s.token.has_value(); });
      },
      [engine = engine_] { return shell::refresh_account(engine); }));
  return {};
}

void App::tray_changed(bool shown) {
  tray_seen_ = shown;
  if (!tray_settled_) {
    // The first sight of a tray settles it; its absence only the wait's end can tell.
    if (shown) settle_tray();
    return;
  }
  windows_.set_tray_shown(shown);
  {
    std::lock_guard lock(tray_mutex_);
    tray_presence_ = shown;
  }
  if (engine_) engine_->emit_state();
}

void App::settle_tray() {
  if (tray_settled_) return;
  tray_settled_ = true;
  bool shown = tray_seen_;
  logger().info("{}",
                shown ? "a tray shows the icon" : "no tray shows the icon: Wisko is a window");
  windows_.set_tray_shown(shown);
  {
    std::lock_guard lock(tray_mutex_);
    tray_presence_ = shown;
  }
  tray_known_.notify_all();
  if (engine_) engine_->emit_state();
  show_window(std::exchange(pending_show_, StartShow::None));
  // The window or the tray icon is up now: a locked keychain may show its unlock prompt. The
  // read runs off this thread; the start never waits for the keychain.
  if (engine_) engine_->unlock_keychain_if_locked();
}

bool App::tray_shown_after_start(std::chrono::milliseconds limit) {
  std::unique_lock lock(tray_mutex_);
  tray_known_.wait_for(lock, limit, [this] { return tray_presence_.has_value(); });
  return tray_presence_.value_or(true);
}

int App::run(int argc, char** argv) {
  app_ = gtk_application_new(std::string(shell::kAppIdentifier).c_str(),
                             G_APPLICATION_HANDLES_COMMAND_LINE);
  g_application_add_main_option(G_APPLICATION(app_), "hidden", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_NONE, "Start without showing a window", nullptr);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  std::fflush(nullptr);
  // Nothing is saved or reported on the way out: transfers in flight simply stop.
  ::_exit(status);
}

int run(int argc, char** argv, ShellOptions options) {
  wisko_base::log::init_from_env();
  keep_gl_out();
  // Placing windows needs X11; under a Wayland session the program runs on XWayland.
  gdk_set_allowed_backends("x11");
  App app(std::move(options));
  return app.run(argc, argv);
}

}  // namespace wisko_desktop::shell::gtk
