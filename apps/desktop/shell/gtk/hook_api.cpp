// The test hook (HookApi): what wisko-desktop-hooked lets tests and benchmarks do with the running
// shell. The program a user starts never calls it.
#include "app_private.hpp"
#include "callbacks.hpp"
#include "x11.hpp"

namespace wisko_desktop::shell::gtk {

// `visible` is the flag set by showing the widget, `mapped` whether it has been mapped, so the two
// can differ for a window just being shown.
Json App::window_facts() {
  Json out = Json::array();
  for (auto& [label, e] : windows_by_label_) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(e->window, &x, &y);
    gtk_window_get_size(e->window, &w, &h);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(e->window));
    const char* uri = webkit_web_view_get_uri(e->view);
    // Position and size are GTK's logical pixels, unlike the drag records, which are multiplied by
    // the scale factor: at scale 2 a window 400 wide reports 400 and covers 800 device pixels. A
    // missing title or URI becomes an empty string.
    out.push_back(
        {{"label", label},
         {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(e->window)))},
         {"mapped", static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(e->window)))},
         {"x", x},
         {"y", y},
         {"width", w},
         {"height", h},
         {"resizable", static_cast<bool>(gtk_window_get_resizable(e->window))},
         {"title", gtk_window_get_title(e->window) ? gtk_window_get_title(e->window) : ""},
         {"url", uri ? uri : ""},
         {"focused", static_cast<bool>(gtk_window_is_active(e->window))},
         {"listens", router_.events_of(label)},
         {"xid", x11_window_id(gw)}});
  }
  return out;
}

// `done` runs once on each path: at once, before eval returns, for an unknown label, otherwise
// later from the main loop. The body "return 1 + 1" answers {"value": 2}; a script that throws
// answers with "error".
void App::eval(const std::string& label, const std::string& body, std::function<void(Json)> done) {
  auto e = entry_of(label);
  if (!e) return done(Json{{"error", e.error().message()}});
  auto [callback, data] =
      when_done([done = std::move(done)](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (!v) {
          done(Json{{"error", error ? error->message : "failed"}});
          g_clear_error(&error);
          return;
        }
        Json value = nullptr;
        // Undefined, the result of a body without a return, has no JSON form and stays null, as
        // does text that fails to parse.
        if (!jsc_value_is_undefined(v)) {
          gchar* text = jsc_value_to_json(v, 0);
          auto parsed = wisko_base::json::parse(text ? text : "null");
          g_free(text);
          if (parsed) value = *parsed;
        }
        g_object_unref(v);
        done(Json{{"value", value}});
      });
  // The -1 means the body ends at its NUL. With no world name given, the script runs in the page's
  // default world and sees the page's own globals.
  webkit_web_view_call_async_javascript_function((*e)->view, body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, callback, data);
}

// Pictures only the part of the page now visible in the view. The file is written in the callback,
// on the main thread, so `path` is captured by value, and a "value" answer means the PNG is
// complete.
void App::snapshot(const std::string& label, const std::string& path,
                   std::function<void(Json)> done) {
  auto e = entry_of(label);
  if (!e) return done(Json{{"error", e.error().message()}});
  auto [callback, data] =
      when_done([done = std::move(done), path](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        cairo_surface_t* s =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!s) {
          done(Json{{"error", error ? error->message : "failed"}});
          g_clear_error(&error);
          return;
        }
        auto status = cairo_surface_write_to_png(s, path.c_str());
        cairo_surface_destroy(s);
        done(status == CAIRO_STATUS_SUCCESS ? Json{{"value", path}}
                                            : Json{{"error", "writing the picture failed"}});
      });
  webkit_web_view_get_snapshot((*e)->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, callback, data);
}

void App::toggle_popover() { windows_.toggle_popover(); }

Json App::open_drop_window(const std::string& key, const std::string& title) {
  auto r = windows_.open_drop_window(key, title, true);
  if (!r) return Json{{"error", r.error().message()}};
  return Json{{"value", nullptr}};
}

// Paths are admitted before the event goes out, in the same order as a real drop, so a page that
// reacts with a file command finds them already allowed. Here the event reaches all windows
// instead of one.
void App::emit(const std::string& event, const Json& payload) {
  if (event == "shell://drag-drop" && payload.is_object() && payload.contains("paths")) {
    admit(payload["paths"]);
  }
  emit_all(event, payload);
}

// Wraps the path in a list of one, the form choose_folders takes: "/tmp/a b" becomes ["/tmp/a b"].
void App::choose_folder(const std::string& path) { choose_folders(Json::array({path})); }

// An unknown label does nothing and is not reported to the caller.
void App::crash(const std::string& label) {
  if (auto* e = find(label)) webkit_web_view_terminate_web_process(e->view);
}

}  // namespace wisko_desktop::shell::gtk
