/*
 * Opens URIs with the default application, asks the desktop's file manager to show items over
 * D-Bus, and serves copied file lists from the clipboard. Failures found before a launch come back
 * in the Status of open; later ones only reach the log. A show request ends in on_shown, which
 * goes back to open with the containing folder when nobody on the bus takes the call. Pending
 * calls and the clipboard both keep raw pointers into the FileOps object, so it has to outlive
 * them.
 */
#include "file_ops.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "launch_env.hpp"
#include "wisko_base/log.hpp"

namespace wisko_desktop::shell::gtk {

namespace {

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::shell");
  return log;
}

// Also the interface name: show_items passes it once as the bus name to call and once as the
// interface of the method.
constexpr const char* kManagerName = "org.freedesktop.FileManager1";
constexpr const char* kManagerPath = "/org/freedesktop/FileManager1";
// The file manager gets this long to take a request before we stop waiting for its answer.
constexpr int kManagerTimeoutMs = 10'000;

// What the clipboard serves, by target.
enum Target : guint { kUriList, kGnomeCopied, kText };

// Collects the outcome of the launch begun in open. The operation itself keeps the GAppInfo alive
// as its source, which is why open can drop its own reference right after starting it.
void on_launched(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error)) {
    logger().warn("starting {}: {}", g_app_info_get_name(G_APP_INFO(source)),
                  error ? error->message : "failed");
    g_clear_error(&error);
  }
}

// Called by GTK for each request for the contents, not at copy time; `data` is the address of
// clipboard_, and `info` is the Target number that set_files registered for the requested format.
void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto& files = *static_cast<const shell::ClipboardFiles*>(data);
  if (info == kText) {
    gtk_selection_data_set_text(selection, files.plain.c_str(),
                                static_cast<gint>(files.plain.size()));
    return;
  }
  const std::string& text = info == kUriList ? files.uri_list : files.gnome_copied;
  // The 8 is the width of one unit in bits, so the text goes out as plain bytes of the given
  // length. The reply carries the target that was asked for.
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

// The texts stay where they are: the next copy replaces them.
void clipboard_clear(GtkClipboard*, gpointer) {}

// Travels through the D-Bus call as its user data: show_items allocates it, on_shown frees it.
// `ops` is borrowed.
struct PendingShow {
  FileOps* ops;
  std::string fallback_folder_uri;
};

}  // namespace

FileOps::FileOps(GDBusConnection* bus)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {}

FileOps::~FileOps() {
  if (bus_) g_object_unref(bus_);
}

// A file: URI is matched by what the file is, anything else by its scheme alone: "mailto:x" looks
// up the handler for "mailto". Text without a scheme leaves both `app` and `error` null and ends
// in the "no application" failure.
Status FileOps::open(const std::string& uri) {
  GError* error = nullptr;
  GAppInfo* app = nullptr;
  if (uri.starts_with("file:")) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    app = g_file_query_default_handler(file, nullptr, &error);
    g_object_unref(file);
  } else if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
    app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (!app) {
    // The message is copied into `text` before g_clear_error frees it.
    std::string text = error ? error->message : "no application is set to open " + uri;
    g_clear_error(&error);
    return wisko_base::fail(text);
  }
  GAppLaunchContext* context = launch_context();
  // Launched by URI: no shell and no command line is made of the text, and nothing waits for the
  // program; the list is copied by the call.
  GList list{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  g_app_info_launch_uris_async(app, &list, context, nullptr, on_launched, nullptr);
  if (context) g_object_unref(context);
  g_object_unref(app);
  return {};
}

void FileOps::show_items(std::vector<std::string> uris, std::string fallback_folder_uri) {
  if (!bus_) {
    if (auto r = open(fallback_folder_uri); !r) {
      logger().warn("showing files: {}", r.error().message());
    }
    return;
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&list, "s", u.c_str());
  auto* pending = new PendingShow{this, std::move(fallback_folder_uri)};
  // "(ass)" is an array of strings followed by one string. g_variant_new empties the builder, and
  // the call takes over the floating tuple, so neither is released here.
  g_dbus_connection_call(bus_, kManagerName, kManagerPath, kManagerName, "ShowItems",
                         g_variant_new("(ass)", &list, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kManagerTimeoutMs, nullptr, on_shown, pending);
}

void FileOps::on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingShow> pending(static_cast<PendingShow*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer) {
    g_variant_unref(answer);
    return;
  }
  // Nobody serves the name (or not the call): the folder that holds the items opens instead.
  bool nobody = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
  logger().debug("asking the file manager to show files: {}", error ? error->message : "failed");
  g_clear_error(&error);
  // A timeout is not among the errors above, so it is only logged: a slow manager may still show
  // the items, and opening the folder too would give the user two windows.
  if (!nobody) return;
  if (auto r = pending->ops->open(pending->fallback_folder_uri); !r) {
    logger().warn("showing files: {}", r.error().message());
  }
}

// Returns false without a display or when GTK could not take over the selection.
bool FileOps::set_files(const shell::ClipboardFiles& files) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
  gtk_target_list_add(targets, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0,
                      kGnomeCopied);
  // Adds several text formats under the one number kText, so clipboard_get needs a single branch
  // for them.
  gtk_target_list_add_text_targets(targets, kText);
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
  // This object, not the calling window, owns what is served, so that a paste still works
  // after that window closed.
  clipboard_ = files;
  gboolean ok = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count),
                                            clipboard_get, clipboard_clear, &clipboard_);
  gtk_target_table_free(table, count);
  gtk_target_list_unref(targets);
  return ok == TRUE;
}

}  // namespace wisko_desktop::shell::gtk
