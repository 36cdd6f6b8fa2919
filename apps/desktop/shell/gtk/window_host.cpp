// The windows as the window rules see them (windows::WindowHost): made, shown, hidden, focused
// and placed through GTK, each with its web view.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "app_private.hpp"
#include "callbacks.hpp"
#include "wisko_desktop/shell/app_config.hpp"
#include "x11.hpp"

namespace wisko_desktop::shell::gtk {

int window_pixels(GtkWidget* widget, int page_pixels) {
  // WebKit zooms every page by the font resolution over 96 (larger text raises it), so a window
  // sized in the page's own pixels must grow as much, or its content is cut off and scrolls.
  double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
  double zoom = dpi > 0 ? std::clamp(dpi / 96.0, 0.5, 4.0) : 1.0;
  return static_cast<int>(std::lround(page_pixels * zoom));
}

namespace {

// What a window manager's title bar and borders add before the window is mapped and they can be
// measured: enough for the usual ones, so that a window shown at once is not cut off by much.
constexpr windows::Size kFrameGuess{16, 48};

}  // namespace

GdkRectangle App::work_area_of(WindowEntry& e) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(e.window));
  GdkMonitor* monitor = nullptr;
  if (own && gtk_widget_get_mapped(GTK_WIDGET(e.window))) {
    monitor = gdk_display_get_monitor_at_window(display, own);
  }
  if (!monitor) return work_area_near(std::nullopt);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

windows::Size App::frame_of(WindowEntry& e) {
  // A window being made gets room for a frame even when it has none yet: one that is not
  // resizable does not shrink to a smaller size asked for later (the popover may become framed).
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(e.window));
  if (!own) return kFrameGuess;
  if (!gtk_window_get_decorated(e.window)) return {};
  if (!e.framed) return kFrameGuess;
  GdkRectangle outer;
  gdk_window_get_frame_extents(own, &outer);
  int w = 0, h = 0;
  gtk_window_get_size(e.window, &w, &h);
  // Nothing measured yet (the frame may come a moment after the map): the guess still holds.
  if (outer.height <= h) return kFrameGuess;
  return {std::max(0, outer.width - w), outer.height - h};
}

void App::fit_window(WindowEntry& e, windows::Size wanted, bool centre) {
  GdkRectangle a = work_area_of(e);
  windows::Rect area{a.x, a.y, a.width, a.height};
  windows::Size frame = frame_of(e);
  windows::Size size = windows::fit_inside(wanted, area, frame);
  GtkWidget* window = GTK_WIDGET(e.window);
  if (e.spec.min_size) {
    // The screen comes first: a minimum it cannot hold gives way.
    windows::Size least = windows::fit_inside({window_pixels(window, e.spec.min_size->first),
                                               window_pixels(window, e.spec.min_size->second)},
                                              area, frame);
    GdkGeometry g{};
    g.min_width = least.width;
    g.min_height = least.height;
    gtk_window_set_geometry_hints(e.window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (!e.spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(e.view), size.width, size.height);
  gtk_window_resize(e.window, size.width, size.height);
  windows::Size outer{size.width + frame.width, size.height + frame.height};
  windows::Point at;
  if (centre) {
    at = windows::centred_origin(area, outer);
  } else {
    // The reference point of a window's position is its frame's top-left corner.
    gtk_window_get_position(e.window, &at.x, &at.y);
    windows::Point inside{
        std::clamp(at.x, area.x, std::max(area.x, area.x + area.width - outer.width)),
        std::clamp(at.y, area.y, std::max(area.y, area.y + area.height - outer.height))};
    if (inside == at) return;
    at = inside;
  }
  gtk_window_move(e.window, at.x, at.y);
}

Result<WindowEntry*> App::entry_of(std::string_view label) {
  auto* e = find(label);
  if (!e) return wisko_base::fail("no window " + std::string(label));
  return e;
}

Result<bool> App::is_visible(std::string_view label) {
  auto* e = WISKO_TRY(entry_of(label));
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(e->window)));
}

Status App::show(std::string_view label) {
  auto* e = WISKO_TRY(entry_of(label));
  gtk_widget_show(GTK_WIDGET(e->window));
  return {};
}

Status App::show_inactive(std::string_view label) {
  auto* e = WISKO_TRY(entry_of(label));
  gtk_window_set_focus_on_map(e->window, FALSE);
  gtk_widget_show(GTK_WIDGET(e->window));
  gtk_window_set_focus_on_map(e->window, TRUE);
  return {};
}

Status App::hide(std::string_view label) {
  auto* e = WISKO_TRY(entry_of(label));
  gtk_widget_hide(GTK_WIDGET(e->window));
  return {};
}

Status App::focus(std::string_view label) {
  auto* e = WISKO_TRY(entry_of(label));
  gtk_window_present_with_time(e->window,
                               x11_server_time(gtk_widget_get_window(GTK_WIDGET(e->window))));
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
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                     once(std::move(fn)), drop_once);
}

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
  auto* e = WISKO_TRY(entry_of(label));
  auto anchor = tray_anchor();
  GdkRectangle a = work_area_near(anchor);
  windows::Rect area{a.x, a.y, a.width, a.height};
  // With large text the popover may be taller than the screen: its page scrolls instead.
  auto size = windows::fit_inside(e->wanted, area, frame_of(*e));
  if (!e->spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(e->view), size.width, size.height);
  gtk_window_resize(e->window, size.width, size.height);
  auto origin = windows::popover_origin(anchor, area, size.width, size.height);
  gtk_window_move(e->window, origin.x, origin.y);
  e->above = windows::popover_above(anchor, area);
  e->arrow_x.reset();
  if (auto x = windows::popover_arrow_x(anchor, origin, size.width)) {
    // In the page's pixels, which WebKit zooms as window_pixels does.
    double zoom = window_pixels(GTK_WIDGET(e->window), 1000) / 1000.0;
    e->arrow_x = *x / zoom;
  }
  if (label == windows::kPopover) style_popover(*e);
  return {};
}

// Tells the popover's page its frame (a popover whose arrow points at the icon, or an ordinary
// window without one), and paints the margins of a popover that cannot be transparent in the
// page's own background colour (read anew each time: the colour scheme may have changed).
void App::style_popover(WindowEntry& e) {
  constexpr const char* kStyle =
      "const root = document.documentElement;"
      "root.dataset.arrow = arrow;"
      "root.dataset.frame = frame;"
      "if (arrowX >= 0) root.style.setProperty('--arrow-x', arrowX + 'px');"
      "else root.style.removeProperty('--arrow-x');"
      "return getComputedStyle(root).getPropertyValue('--canvas').trim();";
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "arrow", g_variant_new_string(e.above ? "down" : "up"));
  g_variant_builder_add(&b, "{sv}", "frame",
                        g_variant_new_string(e.ordinary ? "window" : "popover"));
  g_variant_builder_add(&b, "{sv}", "arrowX",
                        g_variant_new_double(e.ordinary || !e.arrow_x ? -1.0 : *e.arrow_x));
  auto it = windows_by_label_.find(e.label);
  GAsyncReadyCallback done = nullptr;
  gpointer data = nullptr;
  if (e.fill_margins && it != windows_by_label_.end()) {
    // Paints the view in the colour the page answered.
    std::tie(done, data) = when_done(
        [weak = std::weak_ptr<WindowEntry>(it->second)](GObject* source, GAsyncResult* result) {
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr);
          if (!v) return;
          gchar* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
          GdkRGBA colour;
          auto entry = weak.lock();
          if (entry && entry->alive && text && gdk_rgba_parse(&colour, text)) {
            webkit_web_view_set_background_color(entry->view, &colour);
          }
          g_free(text);
          g_object_unref(v);
        });
  }
  webkit_web_view_call_async_javascript_function(e.view, kStyle, -1, g_variant_builder_end(&b),
                                                 nullptr, nullptr, nullptr, done, data);
}

Status App::center(std::string_view label) {
  auto* e = WISKO_TRY(entry_of(label));
  fit_window(*e, e->wanted, true);
  return {};
}

namespace {

// The window properties that differ between the two forms.
void apply_form(GtkWindow* window, const WindowSpec& spec, bool ordinary) {
  gtk_window_set_decorated(window, ordinary || spec.decorated);
  gtk_window_set_keep_above(window, !ordinary && spec.always_on_top);
  if (!ordinary && spec.all_workspaces) {
    gtk_window_stick(window);
  } else {
    gtk_window_unstick(window);
  }
  gtk_window_set_skip_taskbar_hint(window, !ordinary && spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, !ordinary && spec.skip_taskbar);
  bool utility = !ordinary && spec.label == windows::kPopover;
  gtk_window_set_type_hint(window,
                           utility ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NORMAL);
}

}  // namespace

Status App::set_ordinary(std::string_view label, bool ordinary) {
  auto* e = WISKO_TRY(entry_of(label));
  if (e->ordinary == ordinary) return {};
  e->ordinary = ordinary;
  // Window managers read the type and the decorations when a window is mapped.
  bool mapped = gtk_widget_get_mapped(GTK_WIDGET(e->window));
  if (mapped) gtk_widget_hide(GTK_WIDGET(e->window));
  apply_form(e->window, e->spec, ordinary);
  if (mapped) gtk_widget_show(GTK_WIDGET(e->window));
  if (label == windows::kPopover) style_popover(*e);
  return {};
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto* e = WISKO_TRY(entry_of(label));
  if (router_.listens(label, event)) deliver(*e, event, payload);
  return {};
}

void App::emit_all(std::string_view event, const Json& payload) {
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
  auto* e = WISKO_TRY(entry_of(label));
  // Copies first: the views may point into the entry itself.
  std::string address = shell::page_address(url);
  std::string new_url(url), new_title(title);
  e->url = std::move(new_url);
  gtk_window_set_title(e->window, new_title.c_str());
  router_.forget(label);
  webkit_web_view_load_uri(e->view, address.c_str());
  return {};
}

Status App::create(const WindowSpec& spec) {
  if (find(spec.label)) return wisko_base::fail("a window labelled " + spec.label + " exists");
  auto entry = std::make_shared<WindowEntry>();
  entry->app = this;
  entry->label = spec.label;
  entry->url = spec.url;
  GtkWidget* window = gtk_application_window_new(app_);
  if (!window) return wisko_base::fail("creating the window " + spec.label + " failed");
  entry->window = GTK_WINDOW(window);
  entry->spec = spec;
  gtk_window_set_title(entry->window, spec.title.c_str());
  apply_form(entry->window, spec, false);
  GdkScreen* screen = gtk_widget_get_screen(window);
  bool transparent = spec.transparent && gdk_screen_is_composited(screen) &&
                     gdk_screen_get_rgba_visual(screen) != nullptr;
  if (transparent) {
    gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(screen));
    gtk_widget_set_app_paintable(window, TRUE);
  }
  entry->fill_margins = spec.transparent && !transparent;
  entry->view = make_view(entry);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(entry->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
  gtk_widget_show(GTK_WIDGET(entry->view));
  entry->wanted = {window_pixels(window, spec.width), window_pixels(window, spec.height)};
  if (spec.resizable) {
    gtk_window_set_default_size(entry->window, entry->wanted.width, entry->wanted.height);
  } else {
    gtk_window_set_resizable(entry->window, FALSE);
  }
  fit_window(*entry, entry->wanted, false);
  windows_by_label_[spec.label] = entry;
  connect_window_signals(entry);
  connect_drag_signals(entry);
  webkit_web_view_load_uri(entry->view, shell::page_address(spec.url).c_str());
  gtk_widget_realize(window);
  if (spec.visible) {
    gtk_window_set_focus_on_map(entry->window, spec.focus);
    gtk_widget_show(window);
    gtk_window_set_focus_on_map(entry->window, TRUE);
    if (spec.focus) (void)focus(spec.label);
  }
  return {};
}

void App::connect_window_signals(const std::shared_ptr<WindowEntry>& entry) {
  WindowEntry* e = entry.get();
  connect(e->window, "delete-event", [e](GtkWidget*, GdkEvent*) -> gboolean {
    return e->app->windows().handle_window_event(e->label, windows::WindowEvent::CloseRequested)
               ? TRUE
               : FALSE;
  });
  // The frame is known once the window is mapped: a guess that fell short is made good.
  connect(e->window, "map-event", [e](GtkWidget*, GdkEvent*) -> gboolean {
    e->framed = true;
    if (!gtk_window_get_decorated(e->window)) return FALSE;
    // A window the person may resize keeps the size it has.
    windows::Size size = e->wanted;
    if (e->spec.resizable) gtk_window_get_size(e->window, &size.width, &size.height);
    e->app->fit_window(*e, size, false);
    return FALSE;
  });
  connect(e->window, "unmap-event", [e](GtkWidget*, GdkEvent*) -> gboolean {
    e->framed = false;
    return FALSE;
  });
  connect(e->window, "focus-out-event", [e](GtkWidget*, GdkEventFocus*) -> gboolean {
    e->app->windows().handle_window_event(e->label, windows::WindowEvent::FocusLost);
    return FALSE;
  });
  // The entry lives as long as its window.
  connect(e->window, "destroy", [entry](GtkWidget*) {
    auto held = entry;
    held->alive = false;
    held->app->router_.forget(held->label);
    auto it = held->app->windows_by_label_.find(held->label);
    if (it != held->app->windows_by_label_.end() && it->second == held) {
      held->app->windows_by_label_.erase(it);
    }
  });
}

}  // namespace wisko_desktop::shell::gtk
