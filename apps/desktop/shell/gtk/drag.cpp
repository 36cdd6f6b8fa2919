// Files dragged onto a window's page: GTK's drag signals of its view, turned into the page's
// drag records by the window's DragTracker. The paths of a drop are the user's: the file commands
// may act on them from then on.
#include "app_private.hpp"
#include "callbacks.hpp"

namespace wisko_desktop::shell::gtk {

namespace {

// How long a drag-leave is held back for the drop GTK sends right after it.
constexpr std::chrono::milliseconds kLeaveHold{100};
constexpr const char* kDragEvent = "shell://drag-drop";

}  // namespace

void App::connect_drag_signals(const std::shared_ptr<WindowEntry>& entry) {
  WindowEntry* e = entry.get();
  connect(e->view, "drag-motion",
          [e](GtkWidget* w, GdkDragContext*, gint x, gint y, guint) -> gboolean {
            int s = gtk_widget_get_scale_factor(w);
            auto record = e->drag.motion(x * s, y * s);
            e->app->emit_to(e->label, kDragEvent, record);
            return FALSE;
          });
  connect(e->view, "drag-leave", [e](GtkWidget*, GdkDragContext*, guint) {
    if (!e->drag.leave()) return;
    auto it = e->app->windows_by_label_.find(e->label);
    std::weak_ptr<WindowEntry> weak;
    if (it != e->app->windows_by_label_.end()) weak = it->second;
    e->app->after(kLeaveHold, [weak] {
      auto strong = weak.lock();
      if (strong && strong->alive) {
        if (auto rec = strong->drag.flush_leave()) {
          strong->app->emit_to(strong->label, kDragEvent, *rec);
        }
      }
    });
  });
  connect(e->view, "drag-drop",
          [e](GtkWidget* w, GdkDragContext*, gint x, gint y, guint) -> gboolean {
            int s = gtk_widget_get_scale_factor(w);
            auto record = e->drag.drop(x * s, y * s);
            if (record["paths"].empty()) {
              // The data has not arrived yet: the drop goes out with it.
              e->pending_drop = PendingDrop{x * s, y * s};
              return FALSE;
            }
            e->app->admit(record["paths"]);
            e->app->emit_to(e->label, kDragEvent, record);
            return FALSE;
          });
  connect(e->view, "drag-data-received",
          [e](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint) {
            std::vector<std::string> uris;
            if (gchar** list = gtk_selection_data_get_uris(data)) {
              for (gchar** p = list; *p; ++p) uris.emplace_back(*p);
              g_strfreev(list);
            }
            if (uris.empty()) return;
            e->drag.set_paths(shell::paths_from_uris(uris));
            if (e->pending_drop) {
              auto at = *e->pending_drop;
              e->pending_drop.reset();
              auto record = e->drag.drop(at.x, at.y);
              e->app->admit(record["paths"]);
              e->app->emit_to(e->label, kDragEvent, record);
            }
          });
}

}  // namespace wisko_desktop::shell::gtk
