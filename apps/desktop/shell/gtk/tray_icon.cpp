#include "tray_icon.hpp"

#include <cmath>

#include "x11.hpp"

namespace wisko_desktop::gtk {

namespace {

// The application's mark, 44 x 44, black on transparent; a small arrow shows transfers.
GdkPixbuf* draw_mark(std::string_view look) {
  constexpr int kSize = 44;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_line_width(cr, 4.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // A "W" of two joined valleys.
  cairo_move_to(cr, 7, 12);
  cairo_line_to(cr, 15, 33);
  cairo_line_to(cr, 22, 18);
  cairo_line_to(cr, 29, 33);
  cairo_line_to(cr, 37, 12);
  cairo_stroke(cr);
  auto arrow = [&](double x, bool up) {
    double tip = up ? 3 : 41, base = up ? 10 : 34;
    cairo_move_to(cr, x - 4, base);
    cairo_line_to(cr, x, tip);
    cairo_line_to(cr, x + 4, base);
    cairo_close_path(cr);
    cairo_fill(cr);
  };
  if (look == "up" || look == "both") arrow(40, true);
  if (look == "down" || look == "both") arrow(4, false);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

GtkWidget* item(const char* label, GCallback on_activate, gpointer data) {
  GtkWidget* w = gtk_menu_item_new_with_label(label);
  if (on_activate) g_signal_connect(w, "activate", on_activate, data);
  return w;
}

}  // namespace

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

TrayIcon::TrayIcon(shell::TrayHandlers handlers) : handlers_(std::move(handlers)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  status_item_ = item(std::string(shell::kStatusIdle).c_str(), nullptr, nullptr);
  gtk_widget_set_sensitive(status_item_, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), status_item_);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item(std::string(shell::kOpenEntry).c_str(),
                                                    WISKO_CB(+[](GtkMenuItem*, gpointer self) {
                                                      auto* t = static_cast<TrayIcon*>(self);
                                                      if (t->handlers_.open) t->handlers_.open();
                                                    }),
                                                    this));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item(std::string(shell::kQuitEntry).c_str(),
                                                    WISKO_CB(+[](GtkMenuItem*, gpointer self) {
                                                      auto* t = static_cast<TrayIcon*>(self);
                                                      if (t->handlers_.quit) t->handlers_.quit();
                                                    }),
                                                    this));
  gtk_widget_show_all(menu_);

  GdkPixbuf* mark = draw_mark("idle");
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(mark);
  g_object_unref(mark);
  icon_ = G_OBJECT(icon);
  gtk_status_icon_set_tooltip_text(icon, std::string(shell::kTooltip).c_str());
  gtk_status_icon_set_title(icon, "Wisko");
  g_signal_connect(icon, "activate", WISKO_CB(+[](GtkStatusIcon*, gpointer self) {
                     static_cast<TrayIcon*>(self)->clicked();
                   }),
                   this);
  g_signal_connect(icon, "popup-menu", WISKO_CB(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     auto* t = static_cast<TrayIcon*>(self);
                     gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), nullptr);
                   }),
                   this);
}

TrayIcon::~TrayIcon() {
  if (icon_) g_object_unref(icon_);
  if (menu_) g_object_unref(menu_);
}

void TrayIcon::update_anchor() {
  GdkRectangle area{};
  GtkOrientation orientation;
  if (gtk_status_icon_get_geometry(GTK_STATUS_ICON(icon_), nullptr, &area, &orientation) &&
      area.width > 1) {
    anchor_ = windows::Rect{area.x, area.y, area.width, area.height};
    return;
  }
  // No tray geometry: the pointer's position at the click.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    anchor_ = windows::Rect{x, y, 1, 1};
  }
}

void TrayIcon::clicked() {
  update_anchor();
  if (handlers_.left_click) handlers_.left_click();
}

Status TrayIcon::set_look(const TrayLook& look) {
  gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(icon_), look.tooltip.c_str());
  if (look.icon) {
    GdkPixbuf* mark = draw_mark(*look.icon);
    gtk_status_icon_set_from_pixbuf(GTK_STATUS_ICON(icon_), mark);
    g_object_unref(mark);
  }
  return {};
}

void TrayIcon::set_status_text(const std::string& text) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), text.c_str());
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace wisko_desktop::gtk
