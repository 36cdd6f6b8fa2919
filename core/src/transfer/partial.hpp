#pragma once
// Where the items of an incoming transfer land and what a receiver keeps to resume it.
//
// Files are written in place at their planned paths inside the receive folder. The names of the
// top-level items are chosen once, when a transfer is first planned, so that nothing the folder
// already holds is overwritten; each chosen name is reserved on disk at once (an empty file or a
// folder), and names that live plans hold count as taken, so concurrent transfers into one folder
// never share a path. The chosen names and the verified files are kept in a small JSON record per
// transfer, the sidecar, in the folder's hidden partial area ".wisko-partial".
//
// Nothing here follows a symbolic link below the receive folder. Functions marked blocking touch
// the disk: call them on the blocking pool. A `Plan` may be used from any thread; its sidecar sits
// behind a short lock that is held only inside its blocking calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol.hpp"
#include "wisko_base/error.hpp"
#include "wisko_core/transfer_options.hpp"
#include "wisko_core/util.hpp"

namespace wisko_core::transfer {

namespace fs = std::filesystem;
namespace nofollow {
class Fd;
}
using wisko_base::Result;
using wisko_base::Status;

inline constexpr std::string_view kPartialFolder = ".wisko-partial";
inline constexpr std::string_view kPendingFolder = ".wisko-pending";

// The text before the first '/' of a manifest path, or the whole path.
std::string_view top_level_name(std::string_view manifest_path);
// The names a receive folder keeps for itself; no received item may take them.
bool is_reserved_name(std::string_view name);
// "{stem}" and "{ext}" of a file name: the extension part is "." and the text after the last
// '.', unless there is none or it is the first character.
std::pair<std::string, std::string> split_extension(const std::string& name);

using RenameMap = std::unordered_map<std::string, std::string>;

// The resume record of one transfer:
// {"rename":{name:chosen,...},"complete":[indexes ascending],"total_files":n}.
struct Sidecar {
  RenameMap rename;
  std::set<std::uint32_t> complete;
  std::uint32_t total_files = 0;

  // Compact JSON, keys in the order above.
  std::string encode() const;
  // Strict: all three keys required, duplicate keys and wrong types refused, others ignored.
  static Result<Sidecar> decode(std::string_view text);
  // Whether a sidecar read from disk may be used for `manifest`: every renamed item is a
  // top-level item of it, every chosen name is one plain, unreserved name inside the folder, no
  // two items share a name, and the file count and indexes agree. Anything else is replaced by
  // a fresh plan, since a sidecar may have been planted.
  bool fits(const Manifest& manifest) const;

  bool operator==(const Sidecar&) const = default;
};

// The path at which `manifest_path` is received: `dest`, the top-level name (or its chosen
// name), then the rest of the path split at '/'.
fs::path resolve(const fs::path& dest, const RenameMap& rename, std::string_view manifest_path);
// The parts of that path below `dest`.
std::vector<std::string> resolve_parts(const RenameMap& rename, std::string_view manifest_path);
// `folder` joined with the chosen name of each top-level item, in manifest order (files, then
// folders), each once.
std::vector<fs::path> top_levels(const fs::path& folder, const Manifest& manifest,
                                 const RenameMap& rename);

// A name free in `folder`: `name` itself, else "{stem} ({n}){ext}" for n = 2 to 9999 (no
// extension split when a folder holds the name), else "{stem}-{unix seconds}{ext}" (with "-2",
// "-3", ... until free). Anything at a name, a link included, takes it, and so does whatever
// `also_taken` says. Blocking.
std::string unique_name(const fs::path& folder, const std::string& name,
                        const std::function<bool(const std::string&)>& also_taken = {});

class Plan;

// Per-process bookkeeping of planning: one lock per receive folder, under which plans are made
// one at a time, and the plans sessions still hold, whose names count as taken. Thread-safe.
class Placements {
 public:
  std::shared_ptr<std::mutex> folder_lock(const fs::path& key);
  // The plan of `id` that a session still holds in the folder `key`.
  std::shared_ptr<Plan> live_plan(const fs::path& key, const TransferId& id);
  // Whether a live plan other than `id`'s holds `name` in `key`.
  bool held(const fs::path& key, const std::string& name, const TransferId& id);
  void add(const fs::path& key, const std::shared_ptr<Plan>& plan);

 private:
  struct Folder {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::vector<std::weak_ptr<Plan>> plans;
  };
  Folder& folder_locked(const fs::path& key);
  std::mutex mutex_;
  std::map<fs::path, Folder> folders_;
};

// The receiving side's plan of one transfer, shared by every session and file task of it while
// any holds it.
class Plan {
 public:
  struct Private;
  Plan(Private, fs::path dest, TransferId id, Manifest manifest, Sidecar sidecar, int dir_fd,
       SidecarSaves saves, bool fresh = false);
  ~Plan();

  const fs::path& dest() const { return dest_; }
  fs::path sidecar_path() const;
  const Manifest& manifest() const { return manifest_; }
  const TransferId& id() const { return id_; }
  // The chosen names of the top-level items.
  std::vector<std::string> held_names() const;

  fs::path resolve(std::string_view manifest_path) const;
  RenameMap renames() const;
  bool is_complete(std::uint32_t index) const;
  // Indexes not recorded complete, ascending.
  std::vector<std::uint32_t> missing() const;
  std::vector<fs::path> top_levels(const fs::path& folder) const;

  // Blocking: one entry per file; a complete file resumes at its size, another at the length of
  // the regular file at its planned path when that is no longer than its size, else at 0.
  std::vector<ResumeEntry> compute_resume() const;
  // Whether the plan was made afresh, its names reserved just then, and no file of it has been
  // begun since: then no file of it holds anything, and every file resumes at 0 without a look
  // at the disk.
  bool untouched() const;
  // Blocking: adds `index` to the complete set, and saves the sidecar when a save is due (see
  // `SidecarSaves`). On failure the index stays recorded in memory only.
  Status record_complete(std::uint32_t index);
  // Blocking: writes the sidecar.
  Status save();
  // Blocking: writes the sidecar if files were recorded since its last save.
  Status flush();
  bool unsaved() const;
  // Called after every save with the number of files the saved sidecar records complete, the
  // count a receiver may show as done: a file not yet saved is not held for sure. Called with
  // the plan's lock held, so it must only store the number.
  void on_saved(std::function<void(std::uint32_t)> saved);
  // The planned path's parts below the receive folder, and the receive folder as opened when the
  // plan was made: files are opened beneath it, never through a link.
  std::vector<std::string> parts(std::string_view manifest_path) const;
  int folder_fd() const { return dir_fd_; }
  // Blocking: the folder `parts` below the receive folder, made with its parents when missing.
  // The last few are kept open for the files that follow in them; `forget_folder` drops one that
  // failed us (it may have been removed since).
  Result<std::shared_ptr<const nofollow::Fd>> folder(const std::vector<std::string>& parts) const;
  void forget_folder(const std::vector<std::string>& parts) const;
  // Blocking: removes the sidecar, then the partial area when it is left empty; failures ignored.
  void remove_sidecar();

  // One stream at a time per file: false when another stream for `index` is running.
  bool begin_file(std::uint32_t index);
  void end_file(std::uint32_t index);

 private:
  Status save_locked();

  const fs::path dest_;
  const TransferId id_;
  const Manifest manifest_;
  const int dir_fd_;
  const SidecarSaves saves_;
  mutable std::mutex mutex_;
  Sidecar sidecar_;
  std::set<std::uint32_t> in_flight_;
  bool untouched_;
  mutable std::mutex folders_mutex_;
  mutable std::map<std::vector<std::string>, std::shared_ptr<const nofollow::Fd>> folders_;
  // Recorded since the last save: whether anything, and the bytes of the files.
  bool unsaved_ = false;
  std::uint64_t unsaved_bytes_ = 0;
  std::chrono::steady_clock::time_point saved_at_{};
  std::function<void(std::uint32_t)> on_saved_;
};

// Blocking: creates the receive folder, then under its planning lock takes the live plan of
// `id`, or the sidecar on disk when it fits the manifest, or else makes a fresh plan: free names
// for the top-level items, each reserved at once. Saves the sidecar and creates the manifest's
// folders. Fails with "creating {path}" or the save's error. `saves` applies to a new plan.
Result<std::shared_ptr<Plan>> prepare_plan(Placements& placements, const fs::path& folder,
                                           const TransferId& id, const Manifest& manifest,
                                           SidecarSaves saves = {});

// Blocking: moves the received files of a staging folder, found there under `source_rename`,
// into `dest`, merging folders and giving a clashing file the first free " (n)" name; then
// removes the staging folder. Returns the top-level paths that received a file. Stops with
// "move {path}" when a file can be neither renamed nor copied.
Result<std::vector<fs::path>> move_into(const fs::path& source, const RenameMap& source_rename,
                                        const fs::path& dest, const Manifest& manifest);

}  // namespace wisko_core::transfer
