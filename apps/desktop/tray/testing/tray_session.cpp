#include "tray_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "process/child_process.hpp"

namespace wisko_desktop::tray::testing {

namespace {

// Takes over the error and frees it, so the caller must not touch it afterwards. A null error
// gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

using wisko_test::make_temp_dir;

// The names here have to match the ones on_method and on_property compare with and the ones the
// signals are sent under.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

}  // namespace

// An empty result means that nothing is missing; the callers below test for exactly that.
std::string missing_tools(const std::vector<std::string>& tools) {
  return wisko_test::missing_tools(tools);
}

// out_fd becomes the child's standard output, which TestDisplay uses to read from Xvfb, while the
// other two streams go to the null device. The returned Child owns the process.
Result<Child> Child::spawn(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env, int out_fd) {
  pid_t pid = wisko_test::spawn_child(argv, extra_env,
                                      {wisko_test::kDevNull, out_fd, wisko_test::kDevNull});
  if (pid < 0) return wisko_base::fail("starting " + argv[0] + ": " + std::strerror(errno));
  return Child(pid);
}

Child& Child::operator=(Child&& other) noexcept {
  // Without this test a self-assignment would stop the very process it is meant to keep.
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    // Leaves one owner, so the moved-from object does not stop the process when it is destroyed.
    other.pid_ = -1;
  }
  return *this;
}

void Child::stop() {
  // -1 stands for no process, which makes a second stop harmless. It also keeps 0 and negative
  // values away from process calls, where they would mean whole groups.
  if (pid_ <= 0) return;
  wisko_test::stop_child(pid_);
  pid_ = -1;
}

// Running out of time is an error, but a non-zero exit is not: the caller has to look at
// exit_status, as screenshot does.
Result<Ran> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto run = WISKO_TRY(wisko_test::run_child(argv, std::nullopt, timeout));
  if (run.timed_out) {
    return wisko_base::fail(argv[0] + " did not end within " + std::to_string(timeout.count()) +
                            " ms");
  }
  return Ran{run.exit_status, std::move(run.output)};
}

Result<std::unique_ptr<TestBus>> TestBus::start() {
  if (auto missing = missing_tools({"dbus-daemon"}); !missing.empty()) {
    return wisko_base::fail(missing);
  }
  // Made before the folder and the daemon, so any early return below runs the destructor, which
  // stops and removes whatever exists by then.
  std::unique_ptr<TestBus> bus(new TestBus());
  bus->dir_ = make_temp_dir("wisko-tray-bus");
  if (bus->dir_.empty()) return wisko_base::fail("mkdtemp: " + std::string(strerror(errno)));
  auto socket = bus->dir_ / "bus";
  // With a folder /tmp/x the socket is /tmp/x/bus and the address unix:path=/tmp/x/bus. The
  // daemon's configuration and the environment get this same string.
  bus->address_ = "unix:path=" + socket.string();
  wisko_test::write_session_bus_config(bus->dir_ / "bus.conf", bus->address_);
  // --nofork keeps the daemon in the process that was spawned. If it forked away, the pid held by
  // Child would no longer be the daemon's and stopping it would miss.
  bus->daemon_ =
      WISKO_TRY(Child::spawn({"dbus-daemon", "--config-file=" + (bus->dir_ / "bus.conf").string(),
                              "--nofork", "--nopidfile"}));
  // A started process is not yet a listening one; without this wait the connection below could be
  // tried before the socket exists.
  if (!wisko_test::wait_until_listening(socket, std::chrono::seconds(10))) {
    return wisko_base::fail("dbus-daemon did not start");
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  // GDBus ends a process whose session bus goes away; this bus goes away as the test ends.
  if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
  }
  return bus;
}

TestBus::~TestBus() {
  // The daemon goes first, because its socket lies in the folder removed next.
  daemon_.reset();
  // The overload with an error code does not throw on a failed removal, which would be fatal in a
  // destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<std::unique_ptr<TestDisplay>> TestDisplay::start(bool with_tray) {
  std::vector<std::string> tools = {"Xvfb", "openbox"};
  if (with_tray) tools.push_back("trayer");
  if (auto missing = missing_tools(tools); !missing.empty()) return wisko_base::fail(missing);
  std::unique_ptr<TestDisplay> display(new TestDisplay());
  auto home = make_temp_dir("wisko-tray-home");
  // Xvfb picks a free display number and writes it to the descriptor once it takes clients.
  int pipe_fds[2];
  // Close-on-exec keeps these descriptors from leaking into other children. A stray copy of the
  // write end would keep the read loop below from ever seeing end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return wisko_base::fail("pipe: " + std::string(strerror(errno)));
  }
  // The write end becomes descriptor 1 of the server, the one that -displayfd names.
  auto server =
      Child::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                   {}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!server) {
    ::close(pipe_fds[0]);
    return wisko_base::fail(server.error());
  }
  display->server_ = std::move(*server);
  std::string number;
  // Collects the number one byte at a time up to the newline: "9", "9", newline gives "99" and the
  // display ":99". This process has closed its write end, so a server that dies ends the loop with
  // a zero-length read. A server that stays silent is given up after ten seconds without a byte.
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, 10000);
    // A signal only interrupts the wait, so it starts again with a fresh ten seconds.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(pipe_fds[0]);
  if (number.empty()) return wisko_base::fail("Xvfb did not start");
  display->name_ = ":" + number;
  ::setenv("DISPLAY", display->name_.c_str(), 1);
  // An empty home of their own keeps the window manager and the tray from picking up the settings
  // of the user running the tests.
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
                                  "XDG_CACHE_HOME=" + home.string()};
  display->window_manager_ = WISKO_TRY(Child::spawn({"openbox", "--sm-disable"}, env));
  // Stored before start_tray, which passes it on to the tray.
  display->env_ = env;
  if (with_tray) WISKO_TRY(display->start_tray());
  return display;
}

// Returns once the process is launched, not once the tray can take icons, so a test still has to
// wait for the icon to be embedded. Calling it again stops the earlier tray, through Child's move
// assignment.
Status TestDisplay::start_tray() {
  tray_ = WISKO_TRY(Child::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                  "request", "--height", "32", "--expand", "false", "--transparent",
                                  "false", "--tint", "0x3c3c3c", "--SetDockType", "true"},
                                 env_));
  return {};
}

Status TestDisplay::screenshot(const std::filesystem::path& png) const {
  auto ran = WISKO_TRY(run({"import", "-display", name_, "-window", "root", png.string()},
                           std::chrono::seconds(20)));
  if (ran.exit_status != 0) {
    return wisko_base::fail("import exited " + std::to_string(ran.exit_status));
  }
  return {};
}

// Runs the default main context until done() holds. The condition is tested before the clock, so
// one that is already true succeeds even with a zero timeout. Call it on the thread that owns the
// context.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Non-blocking, since a blocking iteration with no event to wake it would sleep past the
    // deadline. The short sleep, taken only when nothing was dispatched, keeps the loop from
    // spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The doubled timeout lets the condition end the wait: for 100 ms it turns true just after 100,
  // well before the limit of 200.
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration * 2);
}

// Opens a connection of its own instead of the shared session one, so the watcher has a separate
// unique name on the bus, as a real one in another process would. It owns no name and exports no
// object, which is enough for calling items.
Result<std::unique_ptr<FakeWatcher>> FakeWatcher::client(const std::string& address) {
  std::unique_ptr<FakeWatcher> watcher(new FakeWatcher());
  GError* error = nullptr;
  watcher->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!watcher->connection_)
    return wisko_base::fail("connecting the watcher: " + error_text(error));
  g_dbus_connection_set_exit_on_close(watcher->connection_, FALSE);
  return watcher;
}

// The object and the subscription are set up before the name is requested. An item that sees the
// name appear may register at once, and there must be something to answer it.
Result<std::unique_ptr<FakeWatcher>> FakeWatcher::start(const std::string& address, bool host) {
  auto watcher = WISKO_TRY(client(address));
  watcher->host_ = host;
  GError* error = nullptr;
  watcher->node_ = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (!watcher->node_) return wisko_base::fail("watcher interface: " + error_text(error));
  // No setter is needed, as the properties in the XML are read-only.
  static const GDBusInterfaceVTable vtable = {
      &FakeWatcher::on_method, &FakeWatcher::on_property, nullptr, {}};
  // The raw pointer stays good while the unique_ptr is moved to the caller, because the object
  // itself does not move; the destructor unregisters it.
  watcher->object_id_ = g_dbus_connection_register_object(
      watcher->connection_, "/StatusNotifierWatcher", watcher->node_->interfaces[0], &vtable,
      watcher.get(), nullptr, &error);
  if (!watcher->object_id_) return wisko_base::fail("watcher object: " + error_text(error));
  // With no sender or path given, signals of this interface match from any item. They are
  // delivered through the main context, so they are counted only while it is being run.
  watcher->subscription_ = g_dbus_connection_signal_subscribe(
      watcher->connection_, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &FakeWatcher::on_signal, watcher.get(), nullptr);
  // Blocking is fine here because the bus daemon answers, not this thread.
  GVariant* reply = g_dbus_connection_call_sync(
      watcher->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return wisko_base::fail("owning the watcher name: " + error_text(error));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // 1 is D-Bus's reply for having become the primary owner. Anything else means that items would
  // find some other watcher.
  if (result != 1) return wisko_base::fail("the watcher name is taken");
  return watcher;
}

// Each handle is tested because start can fail at any stage. The callbacks are withdrawn before
// the connection closes, since they carry a pointer to this object.
FakeWatcher::~FakeWatcher() {
  if (connection_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    // Closing drops the name, as a host that goes away would.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (node_) g_dbus_node_info_unref(node_);
}

void FakeWatcher::on_method(GDBusConnection*, const char* sender, const char*, const char*,
                            const char* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<FakeWatcher*>(self_ptr);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // The & borrows the string from parameters instead of copying it, so it must not be used after
    // this call; the entry stored below keeps its own copy.
    g_variant_get(parameters, "(&s)", &service);
    self->registrations_.push_back({service, sender ? sender : ""});
    // Broadcast, with no destination, so that whichever host listens hears of the item.
    g_dbus_connection_emit_signal(self->connection_, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Both methods end here with an empty reply. Without one the caller would wait until its call
  // timed out, so RegisterStatusNotifierHost is answered too, though it records nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::on_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError**, gpointer self_ptr) {
  auto* self = static_cast<FakeWatcher*>(self_ptr);
  std::string_view p(name);
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // What is left of the declared properties is the list of items. The builder is given its type up
  // front, so with no registrations it still yields a valid empty array.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& r : self->registrations_)
    g_variant_builder_add(&builder, "s", r.service.c_str());
  return g_variant_builder_end(&builder);
}

void FakeWatcher::set_host(bool host) {
  // Set before the signal goes out, so a listener that reacts by reading the property finds the
  // new value.
  host_ = host;
  if (host) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered",
                                  nullptr, nullptr);
    return;
  }
  // The loss of a host is announced as a property change and not with
  // StatusNotifierHostUnregistered, so a listener has to follow PropertiesChanged to notice it.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                        g_variant_new_boolean(FALSE));
  // Only the terminator: no property is named as changed without its value.
  const gchar* const invalidated[] = {nullptr};
  g_dbus_connection_emit_signal(
      connection_, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "PropertiesChanged",
      g_variant_new("(sa{sv}^as)", "org.kde.StatusNotifierWatcher", &changed, invalidated),
      nullptr);
}

void FakeWatcher::on_signal(GDBusConnection*, const char*, const char*, const char*,
                            const char* signal, GVariant*, gpointer self_ptr) {
  static_cast<FakeWatcher*>(self_ptr)->signals_.emplace_back(signal);
}

int FakeWatcher::signal_count(const std::string& signal) const {
  return static_cast<int>(std::count(signals_.begin(), signals_.end(), signal));
}

// Sends the call without blocking and runs the main context meanwhile. A synchronous call would
// stall the thread that an item in the same process needs to answer on. The caller owns the
// returned reply and must unref it; floating parameters are consumed by the call.
Result<GVariant*> FakeWatcher::call(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& method,
                                    GVariant* parameters, std::chrono::milliseconds timeout) {
  // On the heap: a reply that comes after this call gave up still has somewhere to land.
  struct Pending {
    bool done = false;
    // Decides who deletes this: the callback if the wait was given up, otherwise the function that
    // waited.
    bool abandoned = false;
    GVariant* reply = nullptr;
    std::string error;
  };
  auto* pending = new Pending();
  g_dbus_connection_call(
      connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!p->reply) p->error = error_text(error);
        p->done = true;
        // Nobody is waiting any more, so the late reply and the record are both released here.
        if (p->abandoned) {
          if (p->reply) g_variant_unref(p->reply);
          delete p;
        }
      },
      pending);
  // The reply (or the call's own time-out) always comes; the margin only guards a broken bus.
  if (!pump_until([&] { return pending->done; }, timeout + std::chrono::seconds(5))) {
    pending->abandoned = true;
    return wisko_base::fail(method + ": no reply");
  }
  // Frees the record on both returns below but not the reply, which is a plain pointer and passes
  // to the caller.
  std::unique_ptr<Pending> owned(pending);
  if (!owned->reply) return wisko_base::fail(method + ": " + owned->error);
  return owned->reply;
}

// Reads a property as a host does and takes it out of the variant that Get wraps it in. The value
// has its own reference, so it outlives the reply and the caller must unref it.
Result<GVariant*> FakeWatcher::item_property(const std::string& destination,
                                             const std::string& name) {
  GVariant* reply =
      WISKO_TRY(call(destination, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str())));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::ostream& operator<<(std::ostream& out, const MenuEntry& e) {
  return out << "{" << e.type << " \"" << e.label << "\" " << (e.enabled ? "enabled" : "disabled")
             << "}";
}

// Expects one menu node, made of an id, its properties and its children, and lists the direct
// children in order; submenus are not followed. The layout stays the caller's.
std::vector<MenuEntry> read_menu_entries(GVariant* layout) {
  std::vector<MenuEntry> entries;
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is boxed in a variant and has to be unwrapped first. Both steps return new
    // references, which is why there are two unrefs for them at the end of the loop.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // The @ forms hand out whole values with a reference of their own; null skips the child's own
    // children.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const char* text = nullptr;
    // A menu may leave out properties that have their default value, so a missing key keeps what
    // MenuEntry starts with. The text is borrowed from properties and must be copied before that
    // is released.
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    // The "b" format writes a gboolean, which is an int, so a bool field cannot be passed to the
    // lookup directly.
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  return entries;
}

}  // namespace wisko_desktop::tray::testing
