// A small drag source, as a file manager is one: a window that offers the files named on its
// command line as text/uri-list to a drag that starts on it. It says "ready <x> <y>" (its centre
// on screen) once it is shown, "data" when a drop target asks for the files and "end <how>" when
// the drag is over, and ends with its standard input. For the end-to-end tests.
//   wisko-e2e-drag-source FILE...
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& u : g_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
  say("data");
}

void on_end(GtkWidget*, GdkDragContext* context, gpointer) {
  say(std::string("end ") + (gdk_drag_drop_succeeded(context) ? "dropped" : "not-dropped"));
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  // The window manager may still move it: its place is read once it settled.
  g_timeout_add(
      300,
      [](gpointer data) -> gboolean {
        GtkWidget* w = GTK_WIDGET(data);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
        say("ready " + std::to_string(x + gtk_widget_get_allocated_width(w) / 2) + " " +
            std::to_string(y + gtk_widget_get_allocated_height(w) / 2));
        return G_SOURCE_REMOVE;
      },
      window);
  return FALSE;
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc < 2) return 2;
  for (int i = 1; i < argc; ++i) {
    GFile* file = g_file_new_for_path(argv[i]);
    gchar* uri = g_file_get_uri(file);
    g_uris.emplace_back(uri);
    g_free(uri);
    g_object_unref(file);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 40, 560);
  static const GtkTargetEntry kFiles[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(window, GDK_BUTTON1_MASK, kFiles, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(window, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
