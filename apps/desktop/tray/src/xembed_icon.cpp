// The XEmbed tray icon: GtkStatusIcon, deprecated in GTK 3 but the only XEmbed icon GTK offers,
// with its menu as a GtkMenu and a drag target on the icon's own window.

#include <algorithm>
#include <cctype>

#include "forms.hpp"
#include "wisko_base/log.hpp"

// After our own headers: Xlib defines macros named None and Status.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef None
#undef Status

// GtkStatusIcon and its menu positioning are deprecated; this file is where they are used.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace wisko_desktop::tray::detail {

namespace {

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::tray");
  return log;
}

// Lets the default icon theme find the images by name; once per folder and process.
void add_search_path(const std::filesystem::path& folder) {
  // The theme is shared by the whole process, so the folder is looked for first; otherwise each
  // new icon would add it again.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count; ++i) present |= folder == paths[i];
  g_strfreev(paths);
  // Appending puts the folder behind the theme's existing paths, which are searched first.
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

// Holds the GTK side, which XEmbedIcon merely forwards to. GTK keeps the raw address of this
// object as signal data, so it must stay where it was built until the destructor has disconnected
// the handlers.
class XEmbedIcon::Impl {
 public:
  Impl(const Options& options, const std::filesystem::path& icon_folder, const Look& look,
       Handlers handlers)
      : look_(look), handlers_(std::move(handlers)) {
    // The symbolic PNGs rather than the SVGs: GTK recolours both alike, and the PNGs need no
    // SVG renderer in the process.
    add_search_path(icons::symbolic_png_folder(icon_folder));
    // Built before the signals are connected, so on_popup_menu has a menu to open.
    build_menu();
    icon_ = gtk_status_icon_new_from_icon_name(icons::symbolic_icon_name(look_.image).c_str());
    gtk_status_icon_set_name(icon_, options.id.c_str());
    gtk_status_icon_set_title(icon_, options.title.c_str());
    gtk_status_icon_set_tooltip_text(icon_, look_.tooltip.c_str());
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&Impl::on_button_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&Impl::on_popup_menu), this);
    // GNOME's XWayland display has no tray: the icon is made but nothing ever embeds it.
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(&Impl::on_embedded), this);
    // Last, because it looks up the window of the icon made above.
    install_drag_target();
  }

  ~Impl() {
    // The widget belongs to the status icon, so its handlers go before the icon is released, while
    // the pointer is still good. It is null when no drag target was installed.
    if (drag_widget_) g_signal_handlers_disconnect_by_data(drag_widget_, this);
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    g_signal_handlers_disconnect_by_data(open_item_, this);
    g_signal_handlers_disconnect_by_data(quit_item_, this);
    // Destroying the menu takes its items with it and makes GTK let go of it; the unref then drops
    // the reference taken in build_menu. The item handlers are disconnected before this, while the
    // items still exist.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  void set_image(const std::string& name) {
    look_.image = name;
    gtk_status_icon_set_from_icon_name(icon_, icons::symbolic_icon_name(name).c_str());
  }

  void set_tooltip(const std::string& text) {
    look_.tooltip = text;
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  }

  void set_status_text(const std::string& text) {
    look_.status_text = text;
    gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), text.c_str());
  }

  bool embedded() const { return gtk_status_icon_is_embedded(icon_); }

  // Empty until a tray embeds the icon, and also when GTK cannot tell the geometry, so a caller
  // gets no made-up rectangle.
  std::optional<Rect> area() const {
    if (!embedded()) return std::nullopt;
    GdkRectangle rect{};
    if (!gtk_status_icon_get_geometry(icon_, nullptr, &rect, nullptr)) return std::nullopt;
    return Rect{rect.x, rect.y, rect.width, rect.height};
  }

 private:
  // Lays out the status line, a separator, the open entry, another separator and the quit entry.
  // Only the two real entries get an "activate" handler.
  void build_menu() {
    menu_ = gtk_menu_new();
    // A new widget starts with a floating reference. Sinking it makes this object an owner, which
    // the destructor's unref relies on.
    g_object_ref_sink(menu_);
    auto entry = [this](const char* label, bool enabled) {
      // GTK copies the label, so the temporary strings passed in below need to live only for the
      // call.
      GtkWidget* item = gtk_menu_item_new_with_label(label);
      gtk_widget_set_sensitive(item, enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      return item;
    };
    // Insensitive, so the status line can be read but not chosen. The pointer is kept for
    // set_status_text to relabel it.
    status_item_ = entry(look_.status_text.c_str(), false);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    open_item_ = entry(std::string(kOpenLabel).c_str(), true);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    quit_item_ = entry(std::string(kQuitLabel).c_str(), true);
    g_signal_connect(open_item_, "activate", G_CALLBACK(&Impl::on_open), this);
    g_signal_connect(quit_item_, "activate", G_CALLBACK(&Impl::on_quit), this);
    // For a GtkMenu this shows the items and not the menu itself, which waits for gtk_menu_popup.
    gtk_widget_show_all(menu_);
  }

  // The icon's window is a toplevel of this process (the plug a tray embeds); file drags onto it
  // arrive there. It must take drags before the tray embeds it: the tray's socket forwards drags
  // only to a plug that took them when it was embedded.
  void install_drag_target() {
    GdkDisplay* display = gdk_display_get_default();
    guint32 xid = gtk_status_icon_get_x11_window_id(icon_);
    // A zero id means the icon has no X window; the lookup is skipped and the warning below is
    // reached with no widget.
    GdkWindow* window = xid ? gdk_x11_window_lookup_for_display(display, xid) : nullptr;
    gpointer widget = nullptr;
    // GTK stores the widget that owns a GdkWindow as its user data, which is how the icon's
    // otherwise private widget is found.
    if (window) gdk_window_get_user_data(window, &widget);
    if (!widget || !GTK_IS_WIDGET(widget)) {
      logger().warn("tray icon window not found; tray drop disabled");
      // Leaves drag_widget_ null. That is fine for the drag handlers, which are connected only
      // after it is set, and the icon works without the target.
      return;
    }
    drag_widget_ = GTK_WIDGET(widget);
    static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // No defaults: this target answers motion itself and takes no drop.
    gtk_drag_dest_set(drag_widget_, GtkDestDefaults(0), kFiles, 1, GDK_ACTION_COPY);
    g_signal_connect(drag_widget_, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
    g_signal_connect(drag_widget_, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
    g_signal_connect(drag_widget_, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
    logger().debug("tray drop target installed");
  }

  // Passing null compares the drag against the widget's own target list, here just text/uri-list,
  // so a drag of plain text is refused.
  bool offers_files(GdkDragContext* context) const {
    return gtk_drag_dest_find_target(drag_widget_, context, nullptr) != GDK_NONE;
  }

  // Trampolines.

  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // FALSE lets the other buttons go on to GTK's own handling.
    if (event->button != 1) return FALSE;
    if (self->handlers_.activate) {
      // The event's root coordinates are doubles and the cast cuts the fraction, so 12.7 becomes
      // 12.
      self->handlers_.activate(
          Point{static_cast<int>(event->x_root), static_cast<int>(event->y_root)});
    }
    return TRUE;
  }

  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // The positioning function expects the status icon as its user data, hence icon in that place.
    // Button and time come from the signal, so that GTK can tie the menu to the click that opened
    // it.
    gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
  }

  static void on_embedded(GtkStatusIcon*, GParamSpec*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // A notify signal carries no value, so the state is read back from the icon.
    logger().debug("tray icon embedded: {}", self->embedded());
    if (self->handlers_.embedded) self->handlers_.embedded(self->embedded());
  }

  static void on_open(GtkMenuItem*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->handlers_.menu.open) self->handlers_.menu.open();
  }

  static void on_quit(GtkMenuItem*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->handlers_.menu.quit) self->handlers_.menu.quit();
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer self_ptr) {
    // Runs for each movement over the icon. As the target was set without defaults, GTK answers
    // nothing by itself and each path here has to call gdk_drag_status.
    auto* self = static_cast<Impl*>(self_ptr);
    if (!self->offers_files(context)) {
      // An action of 0 tells the source that this drag is not accepted here.
      gdk_drag_status(context, GdkDragAction(0), time);
      return TRUE;
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // Limits drag_entered to one call per visit: three motions, a leave and one more motion make
    // two calls.
    if (!self->drag_inside_) {
      self->drag_inside_ = true;
      if (self->handlers_.drag_entered) self->handlers_.drag_entered();
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
    static_cast<Impl*>(self_ptr)->drag_inside_ = false;
  }

  // Letting go over the icon transfers nothing.
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer self_ptr) {
    static_cast<Impl*>(self_ptr)->drag_inside_ = false;
    // The source waits for this call. The first FALSE says the drop did not succeed, the second
    // that the source must not delete its data.
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }

  Look look_;
  Handlers handlers_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_item_ = nullptr;
  GtkWidget* open_item_ = nullptr;
  GtkWidget* quit_item_ = nullptr;
  // Borrowed from the status icon; null when its window was not found.
  GtkWidget* drag_widget_ = nullptr;
  bool drag_inside_ = false;
};

// Returns null when there is no display or it is not X11, for example on native Wayland, and the
// caller must be ready for that. The check comes first because Impl makes X11-only calls.
std::unique_ptr<XEmbedIcon> XEmbedIcon::start(const Options& options,
                                              const std::filesystem::path& icon_folder,
                                              const Look& look, Handlers handlers) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::unique_ptr<XEmbedIcon>(
      new XEmbedIcon(std::make_unique<Impl>(options, icon_folder, look, std::move(handlers))));
}

XEmbedIcon::XEmbedIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
XEmbedIcon::~XEmbedIcon() = default;

void XEmbedIcon::set_image(const std::string& name) { impl_->set_image(name); }
void XEmbedIcon::set_tooltip(const std::string& text) { impl_->set_tooltip(text); }
void XEmbedIcon::set_status_text(const std::string& text) { impl_->set_status_text(text); }
bool XEmbedIcon::embedded() const { return impl_->embedded(); }
std::optional<Rect> XEmbedIcon::area() const { return impl_->area(); }

// True for a dark desktop theme, going by either the dark preference or the theme's name:
// "Adwaita-dark" is lowered to "adwaita-dark" and matches, while "Adwaita" without the preference
// gives false.
bool prefers_light_glyph() {
  // GTK has no default settings without a display, so that case answers false and the caller takes
  // the dark glyph.
  GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr;
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get hands over a copy of the string, which is freed once name has it.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return prefer_dark || name.find("dark") != std::string::npos;
}

}  // namespace wisko_desktop::tray::detail
