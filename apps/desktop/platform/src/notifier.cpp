/*
 * Shows desktop notifications through the session bus and hands clicks back to the application. A
 * show asks for the server's capabilities if they are not known, sends the notification, and files
 * its click data under the id the server returns. Signals from the server later look up that data
 * or drop it. One mutex is held for the whole show, bus calls included; the other guards the two
 * maps and is held only briefly, so a slow server does not block the signal handlers. Where both
 * are needed, the show mutex is taken first.
 */
#include "wisko_desktop/platform/notifier.hpp"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <utility>

#include "wisko_base/log.hpp"
#include "wisko_desktop/config/config.hpp"

namespace wisko_desktop::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::notifier");
  return log;
}

// unique_ptr does not call its deleter on null, so these need no null check.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;
struct ObjectFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectFree>;

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(ClickHandler on_click, std::chrono::milliseconds timeout)
      : on_click_(std::move(on_click)), timeout_ms_(static_cast<int>(timeout.count())) {
    GError* raw = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    // Construction succeeds without a bus; the reason is kept, and each show then fails with it.
    if (!bus_) {
      bus_error_ = error ? error->message : "no session bus";
      return;
    }
    // GLib delivers the signals in the main context that is the thread's default here, so that
    // context must be running for clicks to arrive.
    invoked_ = g_dbus_connection_signal_subscribe(bus_.get(), kBusName, kInterface, "ActionInvoked",
                                                  kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &DbusNotifier::on_invoked, this, nullptr);
    closed_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &DbusNotifier::on_closed, this, nullptr);
  }

  ~DbusNotifier() override {
    if (!bus_) return;
    // The callbacks hold a plain pointer to this object, so they are unsubscribed before its
    // members go.
    g_dbus_connection_signal_unsubscribe(bus_.get(), invoked_);
    g_dbus_connection_signal_unsubscribe(bus_.get(), closed_);
  }

  wisko_base::Status show(const DesktopNotification& n) override {
    std::lock_guard one_at_a_time(show_mutex_);
    if (!bus_) return missing("no session bus: " + bus_error_);

    // Asked once and remembered until a show fails.
    if (!markup_) {
      auto caps = call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
      if (!caps) return missing(caps.error());
      markup_ = has_capability(caps->get(), "body-markup");
    }

    // Zero asks the server for a new notification; another value replaces the one with that id.
    std::uint32_t replaces = 0;
    if (n.id) {
      std::lock_guard lock(mutex_);
      if (auto it = server_ids_.find(*n.id); it != server_ids_.end()) replaces = it->second;
    }
    std::string title = *markup_ ? escape_markup(n.title) : n.title;
    // Capped before escaping, so the cut cannot fall inside an entity such as &amp; and an escaped
    // character counts as one.
    std::string capped = cap_body(n.body);
    std::string body = *markup_ ? escape_markup(capped) : capped;

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (n.click_data) {
      // The key "default" is what a click on the notification itself invokes; the label shows
      // only where a server draws the default action as a button.
      g_variant_builder_add(&actions, "s", kDefaultAction);
      g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Building the tuple uses up both builders, and the call takes over the floating result, so
    // nothing is freed here. The -1 leaves the display time to the server.
    GVariant* args = g_variant_new("(susssasa{sv}i)", config::kAppName.data(), replaces, "",
                                   title.c_str(), body.c_str(), &actions, &hints, -1);
    auto reply = call("Notify", args, G_VARIANT_TYPE("(u)"));
    if (!reply) return missing(reply.error());
    server_missing_ = false;

    std::uint32_t server_id = 0;
    g_variant_get(reply->get(), "(u)", &server_id);
    std::lock_guard lock(mutex_);
    if (n.id) server_ids_[*n.id] = server_id;
    // The server may answer with another id: if 7 was to be replaced and 9 comes back, the data of
    // 7 is dropped.
    if (replaces != 0 && replaces != server_id) click_data_.erase(replaces);
    if (n.click_data) {
      click_data_[server_id] = *n.click_data;
    } else {
      // A replaced notification may keep its id, so old click data must not outlive a new version
      // without any.
      click_data_.erase(server_id);
    }
    return {};
  }

 private:
  // Blocks for at most the time-out. A reply of another type than `reply_type` comes back as an
  // error, so callers can unpack it without checking.
  wisko_base::Result<VariantPtr> call(const char* method, GVariant* args,
                                      const GVariantType* reply_type) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_.get(), kBusName, kObjectPath, kInterface, method, args,
                                    reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &raw);
    ErrorPtr error(raw);
    if (!reply) return wisko_base::fail(error ? std::string(error->message) : "no reply");
    return VariantPtr(reply);
  }

  static bool has_capability(GVariant* reply, std::string_view wanted) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    bool found = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(iter, "&s", &cap)) found = found || wanted == cap;
    g_variant_iter_free(iter);
    return found;
  }

  // Fails the show, and says so once until a server answers again.
  wisko_base::Status missing(std::string cause) {
    // Three failed shows in a row log one warning; a successful one arms it again.
    if (!server_missing_) {
      server_missing_ = true;
      logger().warn("notifications cannot be shown (no notification server?): {}", cause);
    }
    // Another server may come with other capabilities.
    markup_.reset();
    return wisko_base::fail("showing a notification: " + cause);
  }
  wisko_base::Status missing(const wisko_base::Error& error) { return missing(error.message()); }

  static void on_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
    // Unpacking with a format that does not match the value is an error in GLib, so a signal of
    // another shape is ignored first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    std::uint32_t id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (std::string_view(action) != kDefaultAction) return;
    static_cast<DbusNotifier*>(self)->clicked(id);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    std::uint32_t id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto* me = static_cast<DbusNotifier*>(self);
    std::lock_guard lock(me->mutex_);
    // Only the click data goes; the mapping to the server's id stays for a later show with the
    // same id.
    me->click_data_.erase(id);
  }

  void clicked(std::uint32_t server_id) {
    // The data is copied under the lock and the handler runs after its release, so the handler may
    // itself show a notification without a deadlock.
    std::optional<wisko_base::json::Json> data;
    {
      std::lock_guard lock(mutex_);
      auto it = click_data_.find(server_id);
      if (it == click_data_.end()) return;
      data = it->second;
    }
    if (on_click_) on_click_(*data);
  }

  ClickHandler on_click_;
  int timeout_ms_;
  BusPtr bus_;
  std::string bus_error_;
  guint invoked_ = 0;
  guint closed_ = 0;

  std::mutex show_mutex_;  // one show at a time; guards the two fields below
  std::optional<bool> markup_;
  bool server_missing_ = false;

  std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> server_ids_;           // our id -> the server's
  std::map<std::uint32_t, wisko_base::json::Json> click_data_;  // the server's id -> data
};

}  // namespace

// One pass over the input, so the "&" of an entity just written is not escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The limit counts UTF-8 characters, not bytes, and includes the ellipsis. With a limit of 4,
// "héllo" has its fourth character at byte 4, so the first 4 bytes stay and the result is "hél…".
// A text of exactly 4 characters is returned unchanged.
std::string cap_body(std::string_view text, std::size_t limit) {
  // The length of the character a byte starts, by its lead bits; a stray byte is one.
  auto length = [](unsigned char c) -> std::size_t {
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
  };
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); i += length(static_cast<unsigned char>(text[i]))) {
    if (++chars == limit) cut = i;  // the start of the last character that may stay
    if (chars > limit) return std::string(text.substr(0, cut)) + "…";
  }
  return std::string(text);
}

std::unique_ptr<Notifier> Notifier::create(ClickHandler on_click,
                                           std::chrono::milliseconds timeout) {
  return std::make_unique<DbusNotifier>(std::move(on_click), timeout);
}

}  // namespace wisko_desktop::platform
