#pragma once
// The system's side of the file commands: default applications through GIO, the file manager
// through org.freedesktop.FileManager1 on the session bus, and the CLIPBOARD selection through
// GTK. Nothing here waits: launches and bus calls are asynchronous, and their late failures are
// logged. Main thread only.

#include <gio/gio.h>

#include "wisko_desktop/shell/file_commands.hpp"

namespace wisko_desktop::shell::gtk {

using wisko_base::Status;

class FileOps final : public shell::Opener, public shell::FileManager, public shell::Clipboard {
 public:
  // `bus` is the session bus, or null without one (then reveals open the folder instead).
  // Lives as long as the process: it serves the clipboard after the copying window closed.
  explicit FileOps(GDBusConnection* bus);
  ~FileOps() override;
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;

  Status open(const std::string& uri) override;
  void show_items(std::vector<std::string> uris, std::string fallback_folder_uri) override;
  bool set_files(const shell::ClipboardFiles& files) override;

 private:
  static void on_shown(GObject* source, GAsyncResult* result, gpointer data);

  GDBusConnection* bus_ = nullptr;  // a reference of our own
  shell::ClipboardFiles clipboard_;
};

}  // namespace wisko_desktop::shell::gtk
