#pragma once
// The six file commands without GTK: which paths a page may act on (`PathGate`), the image types
// of previews and how a preview is read, file URIs and the clipboard's payloads. What the system
// does (default applications, the file manager, the clipboard) sits behind `Opener`,
// `FileManager` and `Clipboard`; gtk/file_ops.cpp provides them over GIO, GDBus and GTK.
//
// Main thread only: the commands run inside the dispatch, and pick and drop records arrive there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_desktop::engine {
class Engine;
}

namespace wisko_desktop::shell {

using wisko_base::Result;
using wisko_base::Status;

// The answer to a path the page may not act on.
inline constexpr std::string_view kNotAllowedText =
    "that file is not one Wisko received or you chose";
// The answer to a folder setting the user did not choose in the shell's folder dialog.
inline constexpr std::string_view kFolderNotChosenText =
    "that folder was not chosen in Wisko's folder dialog";
// The largest file a preview reads, in bytes.
inline constexpr std::uint64_t kPreviewLimit = 15'000'000;

// Opens items with their default applications.
class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default application of `uri` (a file URI or a web address) and does not wait for
  // it; fails only when nothing can be started.
  virtual Status open(const std::string& uri) = 0;
};

// Shows items selected in the file manager.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // Asks the file manager to show `uris` selected and returns at once. When no file manager
  // takes the request, `fallback_folder_uri` is opened with its default application instead.
  virtual void show_items(std::vector<std::string> uris, std::string fallback_folder_uri) = 0;
};

// What the clipboard offers for copied files, one text per type.
struct ClipboardFiles {
  std::string uri_list;      // "text/uri-list": every URI followed by CR LF
  std::string gnome_copied;  // "x-special/gnome-copied-files": "copy", then the URIs, by LF
  std::string plain;         // "text/plain": the paths, by LF
  bool operator==(const ClipboardFiles&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts the files on the clipboard, where they stay while the process runs; false when the
  // system refused them.
  virtual bool set_files(const ClipboardFiles& files) = 0;
};

// The file URI of an absolute path (`wisko_base::percent::file_uri`): "file://" and the path
// with every byte outside the unreserved and path characters percent-encoded.
std::string file_uri(std::string_view path);
ClipboardFiles clipboard_files(const std::vector<std::string>& paths);

// The MIME type of a preview by the path's extension (the text after the last "." of the last
// component, lowered A-Z), or nothing when the path is not one of the nine image types. Reads
// nothing from the disk.
std::optional<std::string_view> image_mime(std::string_view path);
// Standard base64 with padding, no line breaks.
std::string base64(std::string_view bytes);
// The data URL of the file at `path`: only a regular file (links followed) of at most `limit`
// bytes, and at most `limit` bytes are read even when the file grows meanwhile.
Result<std::string> read_preview(const std::string& path, std::string_view mime,
                                 std::uint64_t limit = kPreviewLimit);

// The form paths are compared in: absolute, with "." and ".." resolved and symbolic links
// followed as far as the path exists, the rest normalised lexically. Nothing for a relative
// path, one with a NUL byte, or one whose existing part cannot be resolved.
std::optional<std::filesystem::path> canonical_form(std::string_view path);

// Which paths a page may name: those at or under a known root. The roots are what the engine
// holds of received items (asked at each check, since they change) and the paths the user
// picked in a dialog or dropped on a window during this process.
class PathGate {
 public:
  explicit PathGate(std::function<std::vector<std::string>()> known_roots);
  // Paths the user picked or dropped.
  void admit(const std::vector<std::string>& paths);
  // A folder the user chose in the shell's folder dialog: admitted, and one that a folder
  // setting may name.
  void choose_folder(const std::string& path);
  // Fails with `kNotAllowedText` unless every path is at or under a root.
  Status check(const std::vector<std::string>& paths) const;
  // Whether `path` is (canonically) a folder chosen with `choose_folder`.
  bool chosen(const std::string& path) const;

 private:
  std::function<std::vector<std::string>()> known_roots_;
  std::vector<std::filesystem::path> admitted_;  // canonical forms
  std::vector<std::filesystem::path> chosen_;    // canonical forms
};

// Whether a page may set a folder setting (the download folder, a contact's folder) to `path`:
// a new root of the gate only when the user chose it in the shell's folder dialog during this
// run; the default download folder and the folders the settings already hold may be named
// again. Fails with `kFolderNotChosenText`.
Status check_folder_setting(const PathGate& gate, const engine::Engine& engine,
                            const std::string& path);

// The engine's roots: the download folder, the contact folders, every transfer's destination
// folder and paths, and every receipt's paths.
std::vector<std::string> received_roots(const engine::Engine& engine);

// The command bodies; each fails with the text the page shows.
class FileCommands {
 public:
  FileCommands(const PathGate& gate, Opener& opener, FileManager& file_manager,
               Clipboard& clipboard)
      : gate_(gate), opener_(opener), file_manager_(file_manager), clipboard_(clipboard) {}

  Status open_path(const std::string& path);
  Status open_url(const std::string& url);
  Status reveal_path(const std::string& path);
  Status reveal_paths(const std::vector<std::string>& paths);
  Status copy_paths(const std::vector<std::string>& paths);
  Result<std::string> thumb_data(const std::string& path);

 private:
  Status reveal_allowed(const std::string& path);

  const PathGate& gate_;
  Opener& opener_;
  FileManager& file_manager_;
  Clipboard& clipboard_;
};

}  // namespace wisko_desktop::shell
