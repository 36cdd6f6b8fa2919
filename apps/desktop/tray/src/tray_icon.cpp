// The tray icon: a StatusNotifierItem while a watcher has it, the XEmbed icon otherwise.

#include "wisko_desktop/tray/tray_icon.hpp"

#include <gio/gio.h>

#include "forms.hpp"
#include "wisko_base/log.hpp"

namespace wisko_desktop::tray {

namespace {

using detail::Look;
using detail::StatusNotifierItem;
using detail::XEmbedIcon;

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::tray");
  return log;
}

// GLib falls back to the user's cache folder when the session sets no runtime folder, so the path
// is usable either way.
std::filesystem::path default_icon_folder() {
  return std::filesystem::path(g_get_user_runtime_dir()) / "wisko-tray";
}

// Owns both forms and keeps the wanted look apart from them. look_ is updated even while neither
// form exists, so a form made later starts with the current image, tooltip and status text.
class Icon final : public TrayIcon {
 public:
  Icon(Callbacks callbacks, Options options)
      : callbacks_(std::move(callbacks)), options_(std::move(options)) {
    if (options_.icon_folder.empty()) options_.icon_folder = default_icon_folder();
  }

  ~Icon() override {
    // The item first: its watcher callbacks could otherwise bring back the XEmbed icon.
    item_.reset();
    xembed_.reset();
  }

  // An error comes back only when the image folder cannot be written. A missing bus or a failed
  // item falls back to XEmbed and still counts as started, even if that leaves no icon at all.
  wisko_base::Status start() {
    // Comes before either form is made, because both are handed this folder to find their images
    // in.
    WISKO_TRY_CTX(icons::write_folder(options_.icon_folder), "tray icon");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      logger().warn("no session bus for the tray icon: {}", error ? error->message : "?");
      if (error) g_error_free(error);
      show_xembed();
      return {};
    }
    auto item = StatusNotifierItem::start(
        bus, options_, options_.icon_folder,
        detail::prefers_light_glyph() ? icons::Shade::Light : icons::Shade::Dark, look_,
        {.activate = [this](Point p) { activated(p); },
         .menu = menu_handlers(),
         .hosted = [this](bool hosted) { on_hosted(hosted); }});
    // Drops the reference that g_bus_get_sync gave, whether or not the item started.
    g_object_unref(bus);
    if (!item) {
      logger().warn("no status notifier item: {}", item.error().chain());
      show_xembed();
      return {};
    }
    item_ = std::move(*item);
    return {};
  }

  Result<void> set_image(std::string_view name) override {
    // Checked before look_ changes, so an unknown name leaves the current image in place.
    if (!icons::known(name)) {
      return wisko_base::fail("no tray image named \"" + std::string(name) + "\"");
    }
    look_.image = name;
    if (item_) item_->set_image(look_.image);
    if (xembed_) xembed_->set_image(look_.image);
    return {};
  }

  void set_tooltip(std::string_view text) override {
    look_.tooltip = text;
    if (item_) item_->set_tooltip(look_.tooltip);
    if (xembed_) xembed_->set_tooltip(look_.tooltip);
  }

  void set_status_text(std::string_view text) override {
    look_.status_text = text;
    if (item_) item_->set_status_text(look_.status_text);
    if (xembed_) xembed_->set_status_text(look_.status_text);
  }

  Form form() const override { return form_; }

  // Having an XEmbed icon is not enough: until a tray embeds it, form_ is XEmbed and this is still
  // false.
  bool shown() const override {
    return form_ == Form::StatusNotifier || (xembed_ && xembed_->embedded());
  }

  std::optional<Rect> area() const override { return xembed_ ? xembed_->area() : std::nullopt; }

 private:
  // Shared by both forms. The callbacks are tested when an entry is chosen, since calling an empty
  // std::function throws.
  detail::MenuHandlers menu_handlers() {
    return {.open =
                [this] {
                  if (callbacks_.open) callbacks_.open();
                },
            .quit =
                [this] {
                  if (callbacks_.quit) callbacks_.quit();
                }};
  }

  void activated(Point p) {
    if (callbacks_.activate) callbacks_.activate(p);
  }

  void on_hosted(bool hosted) {
    if (hosted) {
      // The XEmbed icon disconnects its signals as it goes, so its removal does not report a
      // passing "not shown" before the new form is set.
      xembed_.reset();
      if (form_ != Form::StatusNotifier) {
        logger().debug("tray icon shown through the status notifier watcher");
      }
      form_ = Form::StatusNotifier;
    } else {
      // The item stays with the watcher, should a host come; meanwhile an XEmbed tray may show
      // the icon.
      if (form_ == Form::StatusNotifier) form_ = Form::Absent;
      // Does nothing if the XEmbed icon is already up, so a repeated false keeps it and its form.
      show_xembed();
    }
    tell_shown();
  }

  // Reports changes only. With true from the watcher, then false, then an XEmbed tray taking the
  // icon, the callback gets true, false, true; an icon that no tray ever shows causes no call.
  void tell_shown() {
    bool now = shown();
    if (now == told_shown_) return;
    // Stored before the callback runs, so a nested call that finds the same state stops at the
    // check above.
    told_shown_ = now;
    logger().info("tray icon {}", now ? "shown" : "not shown by any tray");
    if (callbacks_.shown_changed) callbacks_.shown_changed(now);
  }

  void show_xembed() {
    if (xembed_) return;
    form_ = Form::Absent;
    xembed_ = XEmbedIcon::start(options_, options_.icon_folder, look_,
                                {.activate = [this](Point p) { activated(p); },
                                 .menu = menu_handlers(),
                                 .drag_entered =
                                     [this] {
                                       if (callbacks_.drag_entered) callbacks_.drag_entered();
                                     },
                                 .embedded = [this](bool) { tell_shown(); }});
    if (!xembed_) {
      logger().warn("no status notifier watcher and no X11 display: no tray icon");
      return;
    }
    form_ = Form::XEmbed;
    logger().debug("no status notifier watcher: tray icon shown through XEmbed");
  }

  Callbacks callbacks_;
  Options options_;
  Look look_;
  Form form_ = Form::Absent;
  bool told_shown_ = false;
  // Members are destroyed in reverse order, which would take xembed_ first; the destructor
  // therefore resets the two by hand.
  std::unique_ptr<StatusNotifierItem> item_;
  std::unique_ptr<XEmbedIcon> xembed_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(Callbacks callbacks, Options options) {
  // GTK and the icon's bus callbacks belong to the thread that runs the default main context.
  GMainContext* main_context = g_main_context_default();
  // Acquiring fails while another thread owns the context. It serves only as a test here, so the
  // hold is given back at once.
  if (!g_main_context_acquire(main_context)) {
    return wisko_base::fail("tray icon: not on the main thread");
  }
  g_main_context_release(main_context);
  auto icon = std::make_unique<Icon>(std::move(callbacks), std::move(options));
  WISKO_TRY(icon->start());
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace wisko_desktop::tray
