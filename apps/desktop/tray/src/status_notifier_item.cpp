// The StatusNotifierItem over GDBus and its menu exported by libdbusmenu-glib.

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "forms.hpp"
#include "wisko_base/log.hpp"

namespace wisko_desktop::tray::detail {

namespace {

// Only the bus name is sent to the watcher; hosts look for the item at this conventional path, so
// it cannot be changed freely.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, and the dbusmenu server exports the menu
// there.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Serves as the watcher's bus name and as the name of its interface in the calls and subscriptions
// below.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Hosts pick the pixmap nearest to the size they draw.
constexpr int kPixmapSizes[] = {22, 44};

// GDBus checks incoming calls against this description before it runs the handlers, so on_method
// can unpack its arguments without testing their types. A property added here also needs a branch
// in Impl::property(), or reading it gives an error.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::tray");
  return log;
}

// Takes over the error and frees it, so the caller must not touch it afterwards. Null is accepted.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// An empty array still needs its element type, which cannot be derived from zero children.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Holds the bus objects and follows the watcher. Once start() has succeeded, GLib's main loop
// drives it: the watcher appears, the item registers, on_registered sets registered_ and asks for
// a host, and the answer goes to handlers_.hosted. When the watcher vanishes the state falls back,
// and its next appearance runs the same path again. The raw `this` passed to the callbacks is
// valid because the destructor cancels or removes each of them.
class StatusNotifierItem::Impl {
 public:
  // Only stores values and takes a reference to the bus; everything that can fail is in start().
  Impl(GDBusConnection* bus, const Options& options, const std::filesystem::path& icon_folder,
       icons::Shade shade, const Look& look, Handlers handlers)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        id_(options.id),
        title_(options.title),
        icon_folder_(icon_folder.string()),
        shade_(shade),
        look_(look),
        handlers_(std::move(handlers)),
        cancellable_(g_cancellable_new()) {}

  // Also cleans up after a start() that failed halfway, which is why the ids and pointers are
  // tested first.
  ~Impl() {
    // Replies still on their way must not reach this object.
    g_cancellable_cancel(cancellable_);
    // A call still pending holds its own reference to the cancellable, so its callback can still
    // run later; it then sees the cancelled error and leaves without using this object.
    g_object_unref(cancellable_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    for (guint id : host_subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    // The connection may outlive this object, so the name is given back explicitly. Nobody waits
    // for the reply: with no callback, nothing refers back to this object.
    if (!bus_name_.empty()) {
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    // The menu items are reference counted and could outlive this object, so their handlers have
    // to go. This must precede the release of root_, which keeps these borrowed pointers valid.
    for (auto* item : {status_item_, open_item_, quit_item_}) {
      if (item) g_signal_handlers_disconnect_by_data(item, this);
    }
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    if (node_) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  // Puts the object and the menu on the bus before the name is requested and the watcher is told,
  // so that a host which asks at once finds them there. Any failure returns early and leaves the
  // undoing to the destructor.
  wisko_base::Status start() {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node_) return wisko_base::fail("item interface: " + error_text(error));
    // The third entry, the property setter, is null because the interface declares its properties
    // as read-only.
    static const GDBusInterfaceVTable vtable = {
        &Impl::on_method, &Impl::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable,
                                                   this, nullptr, &error);
    if (!object_id_)
      return wisko_base::fail("registering " + std::string(kItemPath) + ": " + error_text(error));

    build_menu();

    // A name of our own, as the watcher and its hosts expect; the bus daemon answers this call
    // itself, so waiting for it here cannot block on anyone else.
    static std::atomic<unsigned> serial{0};
    // The serial keeps several items of one process apart: process 4321 would request
    // "org.kde.StatusNotifierItem-4321-1" and then "org.kde.StatusNotifierItem-4321-2".
    std::string name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return wisko_base::fail("requesting " + name + ": " + error_text(error));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // In the D-Bus protocol 1 means that the caller is now the primary owner; any other answer
    // counts as a failure here.
    if (result != 1) return wisko_base::fail("the bus name " + name + " is taken");
    // Set only once the name is owned, since the destructor takes a non-empty value as the sign
    // that there is a name to release.
    bus_name_ = name;

    // The watcher tells of hosts by its own signals (KDE's and most others) or by a change of
    // its property; either makes the item ask again.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      // The ids are kept because the destructor needs them to unsubscribe.
      host_subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, kWatcherName, kWatcherName, signal, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &Impl::on_host_changed, this, nullptr));
    }
    // The first argument of PropertiesChanged is the interface that changed, so this match leaves
    // out changes of unrelated interfaces on the same object.
    host_subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath,
        kWatcherName, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, &Impl::on_host_changed, this,
        nullptr));
    // Comes last, as it sets off the registration. GLib reports the present state as well as later
    // changes, so without a watcher on_watcher_vanished still runs once and the owner hears that
    // no host shows the icon.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::on_watcher_appeared,
                                               &Impl::on_watcher_vanished, this, nullptr);
    return {};
  }

  void set_image(const std::string& name) {
    // Stored before the signal goes out: NewIcon carries no data, and hosts answer it by reading
    // the icon properties again, which are built from look_.
    look_.image = name;
    emit("NewIcon");
  }

  void set_tooltip(const std::string& text) {
    look_.tooltip = text;
    emit("NewToolTip");
  }

  void set_status_text(const std::string& text) {
    look_.status_text = text;
    // Needs the item that build_menu() created, so it may run only after start() has succeeded.
    // The label lives in the menu and no signal of the item interface is sent.
    dbusmenu_menuitem_property_set(status_item_, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
  }

 private:
  void build_menu() {
    root_ = dbusmenu_menuitem_new();
    // Returns a borrowed pointer: after the unref the root's reference alone keeps the item alive.
    auto entry = [this](const char* label, bool enabled) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
      dbusmenu_menuitem_child_append(root_, item);
      g_object_unref(item);  // the root holds it
      return item;
    };
    auto separator = [this] {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      dbusmenu_menuitem_child_append(root_, item);
      g_object_unref(item);
    };
    status_item_ = entry(look_.status_text.c_str(), false);
    separator();
    // The label is a string_view while the C function wants a terminated string; the temporary
    // lives until the call is over.
    open_item_ = entry(std::string(kOpenLabel).c_str(), true);
    separator();
    quit_item_ = entry(std::string(kQuitLabel).c_str(), true);
    // The handlers get `this` as their data, by which the destructor finds and disconnects them.
    g_signal_connect(open_item_, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(&Impl::on_open), this);
    g_signal_connect(quit_item_, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(&Impl::on_quit), this);
    server_ = dbusmenu_server_new(kMenuPath);
    // Set after all entries are in place, so the menu is first exported complete.
    dbusmenu_server_set_root(server_, root_);
  }

  void emit(const char* signal) {
    // No signal goes out before the object is on the bus. The null destination below makes it a
    // broadcast, and the null parameters suit signals without arguments such as NewIcon and
    // NewToolTip.
    if (!object_id_) return;
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                  nullptr);
  }

  // Draws the images anew on each read, so they match the present look_.image without a cache to
  // invalidate.
  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (int size : kPixmapSizes) {
      auto argb = icons::render_argb(look_.image, size, shade_);
      // An image that could not be drawn is left out, and the array then holds the other size or
      // nothing.
      if (argb.empty()) continue;
      // Copies the bytes, so argb may go out of scope. For 22 pixels that is 22 * 22 * 4 = 1936
      // bytes.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&builder, "(ii@ay)", size, size, bytes);
    }
    return g_variant_builder_end(&builder);
  }

  // Answers from the current state and returns a new floating variant, which GDBus takes over.
  // Null means an unknown name, which on_get_property turns into a D-Bus error.
  GVariant* property(const char* name) const {
    std::string_view p(name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(id_.c_str());
    if (p == "Title") return g_variant_new_string(title_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // Tells hosts where to look up IconName, so this must be the folder that holds the written
    // images. IconPixmap serves hosts that do not find the name.
    if (p == "IconThemePath") return g_variant_new_string(icon_folder_.c_str());
    if (p == "IconName")
      return g_variant_new_string(icons::symbolic_icon_name(look_.image).c_str());
    if (p == "IconPixmap") return pixmaps();
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    if (p == "ToolTip") {
      // The fields are icon name, icon pixmaps, title and body; the text goes in as the title and
      // the rest stays empty.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), look_.tooltip.c_str(), "");
    }
    // False tells hosts that a left click should call Activate and not open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void register_with_watcher() {
    // Runs without blocking, since the watcher is another process that may be slow; on_registered
    // gets the outcome, or an error after 10 seconds.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, cancellable_,
                           &Impl::on_registered, this);
  }

  // Asks the watcher whether a host shows its items; the answer to the latest question counts.
  void read_host() {
    // Travels with the call on the heap and is freed by the callback, also when the call fails or
    // is cancelled.
    struct Question {
      Impl* self;
      unsigned serial;
    };
    // If a host comes and goes quickly, questions 1 and 2 may both be under way; host_serial_ is
    // then 2, and the answer to question 1 is dropped whenever it arrives.
    auto* question = new Question{this, ++host_serial_};
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Question> q(static_cast<Question*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Must come before q->self is used, because after a cancellation that pointer refers to
          // a destroyed object.
          if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;  // the item is gone
          }
          Impl* self = q->self;
          // Stays true when the property is missing or is no boolean, so a watcher that took the
          // item but says nothing of hosts counts as showing it.
          bool hosted = true;
          if (reply) {
            GVariant* value = nullptr;
            // Unpacking "(v)" gives a new reference to the inner value, so both variants are
            // released below.
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
              hosted = g_variant_get_boolean(value);
            }
            g_variant_unref(value);
            g_variant_unref(reply);
          } else {
            // A watcher without the property: its taking the item is all it tells.
            logger().debug("the tray watcher tells nothing of hosts: {}", error_text(error));
          }
          // The second test covers a watcher that vanished while the question was open: its late
          // answer must not undo the false already told.
          if (q->serial != self->host_serial_ || !self->registered_) return;
          logger().debug("tray watcher host registered: {}", hosted);
          self->tell_hosted(hosted);
        },
        question);
  }

  // Does not compare with the previous value, so the handler can get the same one twice, for
  // example after two host signals in a row.
  void tell_hosted(bool hosted) {
    if (handlers_.hosted) handlers_.hosted(hosted);
  }

  // Trampolines.

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::string_view m(method);
    if (m == "Activate") {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // Answer first: the callback may take a while to show a window.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // The coordinates are passed on as the host sent them.
      if (self->handlers_.activate) self->handlers_.activate(Point{x, y});
      return;
    }
    // The host shows the exported menu itself; a middle click and scrolling mean nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer self_ptr) {
    GVariant* value = static_cast<Impl*>(self_ptr)->property(name);
    if (!value) {
      // GDBus requires the error to be set whenever a getter returns null.
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
  }

  // Runs for a watcher that was there at the start and for one that comes back later, which knows
  // nothing of the item and needs a new registration.
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self_ptr) {
    static_cast<Impl*>(self_ptr)->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // Cleared before the handler is told, so that a host answer still on its way is ignored.
    self->registered_ = false;
    self->tell_hosted(false);
  }

  static void on_host_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // One handler serves all three subscriptions and ignores their arguments, asking the watcher
    // afresh. Before registration there is nothing to ask, as on_registered puts the question
    // itself.
    if (self->registered_) self->read_host();
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // self_ptr may be used only after the cancelled case is ruled out. Any other error, a timeout
    // included, counts as not hosted, and the item registers again when a watcher next appears.
    if (!reply) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;  // the item is gone
      }
      logger().warn("the tray watcher refused the icon: {}", error_text(error));
      auto* self = static_cast<Impl*>(self_ptr);
      self->registered_ = false;
      self->tell_hosted(false);
      return;
    }
    g_variant_unref(reply);
    logger().debug("tray icon registered with the watcher");
    auto* self = static_cast<Impl*>(self_ptr);
    // Has to be set before the answer to read_host() arrives, which is dropped while this is
    // false. The host is told to the owner only by that answer, not by the registration itself.
    self->registered_ = true;
    self->read_host();
  }

  static void on_open(DbusmenuMenuitem*, guint, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->handlers_.menu.open) self->handlers_.menu.open();
  }

  static void on_quit(DbusmenuMenuitem*, guint, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->handlers_.menu.quit) self->handlers_.menu.quit();
  }

  GDBusConnection* bus_;
  std::string id_;
  std::string title_;
  std::string icon_folder_;
  icons::Shade shade_;
  // What property() and pixmaps() answer from; the setters change it first and notify afterwards.
  Look look_;
  Handlers handlers_;
  GCancellable* cancellable_;
  GDBusNodeInfo* node_ = nullptr;
  // For this id and the next, 0 means that nothing was registered, and the destructor skips that
  // step.
  guint object_id_ = 0;
  guint watch_id_ = 0;
  std::vector<guint> host_subscriptions_;
  bool registered_ = false;  // the watcher has taken the item
  // The number of the latest question put by read_host().
  unsigned host_serial_ = 0;
  std::string bus_name_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // These three are borrowed from root_ and must not be released on their own.
  DbusmenuMenuitem* status_item_ = nullptr;
  DbusmenuMenuitem* open_item_ = nullptr;
  DbusmenuMenuitem* quit_item_ = nullptr;
};

wisko_base::Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(
    GDBusConnection* bus, const Options& options, const std::filesystem::path& icon_folder,
    icons::Shade pixmap_shade, const Look& look, Handlers handlers) {
  auto impl =
      std::make_unique<Impl>(bus, options, icon_folder, pixmap_shade, look, std::move(handlers));
  // On failure this returns the error and destroys impl, whose destructor takes back whatever was
  // already on the bus. Callers thus get either a started item or none.
  WISKO_TRY(impl->start());
  // Plain new, because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, as destroying the unique_ptr needs the complete Impl.
StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_image(const std::string& name) { impl_->set_image(name); }
void StatusNotifierItem::set_tooltip(const std::string& text) { impl_->set_tooltip(text); }
void StatusNotifierItem::set_status_text(const std::string& text) { impl_->set_status_text(text); }

}  // namespace wisko_desktop::tray::detail
