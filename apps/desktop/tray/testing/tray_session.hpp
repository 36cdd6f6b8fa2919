#pragma once
// For the tray's tests: the desktop around a tray icon, made by the test itself.
// - `TestBus`: a private session bus (no service activation), pointed at by this process's
//   $DBUS_SESSION_BUS_ADDRESS before anything connects to a bus.
// - `TestDisplay`: Xvfb on a free display number, a window manager (openbox) and optionally an
//   XEmbed tray (trayer), with $DISPLAY pointed at it before GTK starts.
// - `FakeWatcher`: an org.kde.StatusNotifierWatcher on a connection of its own, which records
//   the items that register and calls them as a tray host would.
// Waits keep GLib's default main context running, since the icon under test answers there.
// Children get SIGTERM when this process dies, however it dies.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_desktop::tray::testing {

using wisko_base::Result;
using wisko_base::Status;

// The programs in `tools` that are not on PATH, as a text for GTEST_SKIP; empty when all are.
std::string missing_tools(const std::vector<std::string>& tools);

// A child process, ended with SIGTERM when this object goes.
class Child {
 public:
  static Result<Child> spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra_env = {}, int out_fd = -1);
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child() { stop(); }
  void stop();
  pid_t pid() const { return pid_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Runs `argv` to its end (at most `timeout`); its exit status and standard output.
struct Ran {
  int exit_status = -1;
  std::string output;
};
Result<Ran> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

class TestBus {
 public:
  static Result<std::unique_ptr<TestBus>> start();
  ~TestBus();
  const std::string& address() const { return address_; }

 private:
  TestBus() = default;
  std::filesystem::path dir_;
  std::string address_;
  std::optional<Child> daemon_;
};

class TestDisplay {
 public:
  // `with_tray`: also an XEmbed tray at the top right of the screen.
  static Result<std::unique_ptr<TestDisplay>> start(bool with_tray);
  const std::string& name() const { return name_; }  // ":N"
  // Writes the whole screen as a PNG.
  Status screenshot(const std::filesystem::path& png) const;
  // Ends the XEmbed tray, or starts it (again).
  void stop_tray() { tray_.reset(); }
  Status start_tray();

 private:
  TestDisplay() = default;
  std::string name_;
  std::vector<std::string> env_;
  std::optional<Child> server_;
  std::optional<Child> window_manager_;
  std::optional<Child> tray_;
};

// Runs GLib's default main context until `done` holds or `timeout` passes; whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Runs the default main context for `duration`.
void pump_for(std::chrono::milliseconds duration);

class FakeWatcher {
 public:
  // Owns the watcher's name on the session bus at `address`; `host`: whether it says a host shows
  // the items (IsStatusNotifierHostRegistered).
  static Result<std::unique_ptr<FakeWatcher>> start(const std::string& address, bool host = true);
  ~FakeWatcher();

  // A connection of the test's own for `call` only: no watcher's name or object, as on a desktop
  // where no tray runs.
  static Result<std::unique_ptr<FakeWatcher>> client(const std::string& address);

  // A host comes (told with StatusNotifierHostRegistered, as KDE's watcher does) or goes (told
  // with PropertiesChanged, as a watcher that only follows its properties does).
  void set_host(bool host);

  // The services registered so far, as sent (a bus name or an object path), with their senders.
  struct Registration {
    std::string service;
    std::string sender;
  };
  const std::vector<Registration>& registrations() const { return registrations_; }

  // Calls `method` of `interface` on `destination` and waits for the reply.
  Result<GVariant*> call(const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& method,
                         GVariant* parameters,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A property of the item at `destination`.
  Result<GVariant*> item_property(const std::string& destination, const std::string& name);

  // How many times the item at `sender` emitted `signal` since the watcher started.
  int signal_count(const std::string& signal) const;

  GDBusConnection* connection() const { return connection_; }

 private:
  FakeWatcher() = default;
  static void on_method(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                               const char* name, GError**, gpointer self);
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant*, gpointer self);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint subscription_ = 0;
  std::vector<Registration> registrations_;
  std::vector<std::string> signals_;
  bool host_ = true;
};

// One entry of an exported menu, as a host reads it from GetLayout.
struct MenuEntry {
  int id = 0;
  std::string type;  // "separator", or empty for a standard item
  std::string label;
  bool enabled = true;
  bool operator==(const MenuEntry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const MenuEntry& e);

// The entries under the root of a GetLayout answer's layout ("(ia{sv}av)").
std::vector<MenuEntry> read_menu_entries(GVariant* layout);

}  // namespace wisko_desktop::tray::testing
