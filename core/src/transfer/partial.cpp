/*
 * Keeps a partly received transfer resumable on disk and moves a staged one into its final folder.
 * `prepare_plan` is the way in: under one lock per folder it returns the live plan for the id, or
 * builds one from a fitting sidecar, or reserves new names. The `Plan` then maps manifest paths to
 * renamed ones, reports how much of each file is present and saves the sidecar as files complete.
 * One mutex guards a plan's sidecar state and another its cached folder descriptors, while
 * `Placements` tracks live plans by weak pointers.
 */
#include "transfer/partial.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "partial_fs.hpp"
#include "wisko_base/json.hpp"

namespace wisko_core::transfer {

namespace {

constexpr std::size_t kMaxSidecarBytes = 16 * 1024 * 1024;
// Folders a plan keeps open for the files that follow in them.
constexpr std::size_t kOpenFolders = 32;

std::string sidecar_name(const TransferId& id) { return wisko_base::hex::encode(id) + ".json"; }

// Top-level names in manifest order (files, then folders), each once.
std::vector<std::string> top_level_names(const Manifest& manifest) {
  std::vector<std::string> names;
  // The views point into the manifest's strings, not into `names`, whose strings may move as the
  // vector grows.
  std::set<std::string_view> seen;
  auto add = [&](std::string_view path) {
    auto name = top_level_name(path);
    if (!name.empty() && seen.insert(name).second) names.emplace_back(name);
  };
  for (const auto& f : manifest.files) add(f.path);
  for (const auto& d : manifest.dirs) add(d);
  return names;
}

// Whether the top-level item `name` is a file (a file path equal to it) rather than a folder.
bool is_file_item(const Manifest& manifest, std::string_view name) {
  return std::any_of(manifest.files.begin(), manifest.files.end(),
                     [&](const FileEntry& f) { return f.path == name; });
}

std::string numbered(const std::string& stem, std::uint64_t n, const std::string& ext) {
  return stem + " (" + std::to_string(n) + ")" + ext;
}

std::uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string unique_name_at(int dir, const std::string& name,
                           const std::function<bool(const std::string&)>& also_taken) {
  // No folder (it does not exist yet): nothing is there.
  auto kind = [&](const std::string& n) {
    return dir < 0 ? nofollow::Kind::None : nofollow::kind_at(dir, n);
  };
  auto taken = [&](const std::string& candidate) {
    return kind(candidate) != nofollow::Kind::None || (also_taken && also_taken(candidate));
  };
  if (!taken(name)) return name;
  auto [stem, ext] = split_extension(name);
  // Where a folder holds the name, its dot is no extension: "v1.2" becomes "v1.2 (2)", while a
  // file "a.txt" becomes "a (2).txt".
  if (kind(name) == nofollow::Kind::Folder) stem = name, ext.clear();
  for (std::uint64_t n = 2; n <= 9999; ++n) {
    auto candidate = numbered(stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
  // The time-stamped form is checked too: whatever holds it must not be resumed into.
  auto base = stem + "-" + std::to_string(unix_seconds());
  auto candidate = base + ext;
  for (std::uint64_t k = 2; taken(candidate); ++k) candidate = base + "-" + std::to_string(k) + ext;
  return candidate;
}

fs::path folder_key(const fs::path& folder) {
  std::error_code ec;
  // Resolving symbolic links gives two spellings of one folder the same key, and so the same lock
  // and plan list. If that fails, the key is only a cleaned-up absolute path.
  auto key = fs::canonical(folder, ec);
  return ec ? fs::absolute(folder, ec).lexically_normal() : key;
}

bool is_plain_name(std::string_view name) {
  return is_safe_relative(name) && name.find('/') == std::string_view::npos &&
         !is_reserved_name(name);
}

// Failures are ignored here: `Plan::folder` tries to create a missing folder again when it is
// asked for one.
void create_manifest_folders(const Plan& plan) {
  for (const auto& d : plan.manifest().dirs)
    (void)nofollow::open_folder_beneath(plan.folder_fd(), plan.parts(d), true);
}

}  // namespace

std::string_view top_level_name(std::string_view manifest_path) {
  // Without a slash `find` gives npos and the whole path is the name.
  return manifest_path.substr(0, manifest_path.find('/'));
}

bool is_reserved_name(std::string_view name) {
  return name == kPartialFolder || name == kPendingFolder;
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto p = name.rfind('.');
  // A leading dot does not start an extension, so ".profile" stays whole. Only the last dot
  // splits: "a.tar.gz" gives "a.tar" and ".gz".
  if (p == std::string::npos || p == 0) return {name, ""};
  return {name.substr(0, p), name.substr(p)};
}

// ---- Sidecar ----

std::string Sidecar::encode() const {
  wisko_base::json::Json out = wisko_base::json::Json::object();
  // Set up front, as `complete` is below, so that an empty map or set is still written as an empty
  // object or array.
  out["rename"] = wisko_base::json::Json::object();
  for (const auto& [from, to] : rename) out["rename"][from] = to;
  out["complete"] = wisko_base::json::Json::array();
  for (auto i : complete) out["complete"].push_back(i);
  out["total_files"] = total_files;
  return wisko_base::json::dump(out);
}

Result<Sidecar> Sidecar::decode(std::string_view text) {
  auto doc = WISKO_TRY(wisko_base::json::parse(text));
  auto fields = WISKO_TRY(wisko_base::json::Fields::of(doc));
  Sidecar out;
  for (const auto& [from, to] : WISKO_TRY(fields.object("rename"))->items())
    out.rename[from] = WISKO_TRY(wisko_base::json::as_string(to));
  // The UINT32_MAX bound is what keeps the cast from cutting an index short; repeated indices
  // collapse in the set.
  for (const auto& i : *WISKO_TRY(fields.array("complete")))
    out.complete.insert(
        static_cast<std::uint32_t>(WISKO_TRY(wisko_base::json::as_unsigned(i, UINT32_MAX))));
  out.total_files = WISKO_TRY(fields.u32("total_files"));
  return out;
}

// Decides whether a decoded sidecar can be used with this manifest. Its names become paths on
// disk, so each must be a single plain component and no two items may share one: with items "a"
// and "b", a rename of "a" to "b" is refused. Renames of items the manifest lacks are refused too.
bool Sidecar::fits(const Manifest& manifest) const {
  if (total_files != manifest.files.size()) return false;
  // The set is ordered, so checking its largest index covers all of them.
  if (!complete.empty() && *complete.rbegin() >= total_files) return false;
  auto names = top_level_names(manifest);
  std::set<std::string> chosen;
  for (const auto& name : names) {
    auto it = rename.find(name);
    const auto& to = it == rename.end() ? name : it->second;
    if (!is_plain_name(to) || !chosen.insert(to).second) return false;
  }
  return std::all_of(rename.begin(), rename.end(), [&](const auto& entry) {
    return std::find(names.begin(), names.end(), entry.first) != names.end();
  });
}

// ---- Paths ----

std::vector<std::string> resolve_parts(const RenameMap& rename, std::string_view manifest_path) {
  auto parts = nofollow::split(manifest_path);
  // Only the first part is ever renamed: with "a" mapped to "a (2)", the path "a/b/c" becomes "a
  // (2)/b/c". The path must have at least one part.
  if (auto it = rename.find(parts.front()); it != rename.end()) parts.front() = it->second;
  return parts;
}

fs::path resolve(const fs::path& dest, const RenameMap& rename, std::string_view manifest_path) {
  fs::path out = dest;
  for (const auto& part : resolve_parts(rename, manifest_path)) out /= part;
  return out;
}

std::vector<fs::path> top_levels(const fs::path& folder, const Manifest& manifest,
                                 const RenameMap& rename) {
  std::vector<fs::path> out;
  for (const auto& name : top_level_names(manifest)) out.push_back(resolve(folder, rename, name));
  return out;
}

std::string unique_name(const fs::path& folder, const std::string& name,
                        const std::function<bool(const std::string&)>& also_taken) {
  // A folder that cannot be opened is passed as -1, which counts as empty. The name is only free
  // at this moment; `reserve_names` is what claims one.
  auto dir = nofollow::open_folder(folder);
  return unique_name_at(dir ? dir->get() : -1, name, also_taken);
}

// ---- Placements ----

Placements::Folder& Placements::folder_locked(const fs::path& key) {
  // The caller must hold `mutex_`. The first use of a key creates its entry, and each use drops
  // plans that no longer exist. The entry itself stays, because it carries the folder's planning
  // lock.
  auto& folder = folders_[key];
  std::erase_if(folder.plans, [](const auto& p) { return p.expired(); });
  return folder;
}

std::shared_ptr<std::mutex> Placements::folder_lock(const fs::path& key) {
  // Only the pointer is fetched under `mutex_`. Planning then holds the folder's own lock, so slow
  // disk work in one folder does not block the others.
  std::lock_guard lock(mutex_);
  return folder_locked(key).lock;
}

std::shared_ptr<Plan> Placements::live_plan(const fs::path& key, const TransferId& id) {
  std::lock_guard lock(mutex_);
  for (const auto& weak : folder_locked(key).plans)
    if (auto plan = weak.lock(); plan && plan->id() == id) return plan;
  return nullptr;
}

bool Placements::held(const fs::path& key, const std::string& name, const TransferId& id) {
  // Strong pointers are gathered first and questioned after `mutex_` is released, since
  // `held_names` takes each plan's own mutex and the two locks should not nest. The plan with this
  // `id` is left out: its own names are no conflict.
  std::vector<std::shared_ptr<Plan>> plans;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : folder_locked(key).plans)
      if (auto plan = weak.lock(); plan && plan->id() != id) plans.push_back(std::move(plan));
  }
  for (const auto& plan : plans) {
    auto names = plan->held_names();
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  }
  return false;
}

void Placements::add(const fs::path& key, const std::shared_ptr<Plan>& plan) {
  std::lock_guard lock(mutex_);
  folder_locked(key).plans.push_back(plan);
}

// ---- Plan ----

struct Plan::Private {};

// Takes ownership of `dir_fd`, which the destructor closes. A negative value is allowed, so that
// `prepare_plan` can detect a failed duplicate through `folder_fd`.
Plan::Plan(Private, fs::path dest, TransferId id, Manifest manifest, Sidecar sidecar, int dir_fd,
           SidecarSaves saves, bool fresh)
    : dest_(std::move(dest)),
      id_(id),
      manifest_(std::move(manifest)),
      dir_fd_(dir_fd),
      saves_(saves),
      sidecar_(std::move(sidecar)),
      untouched_(fresh) {}

Plan::~Plan() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

fs::path Plan::sidecar_path() const {
  return dest_ / std::string(kPartialFolder) / sidecar_name(id_);
}

// Gives the names after renaming, as they stand on disk, because those are what another plan could
// collide with.
std::vector<std::string> Plan::held_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& name : top_level_names(manifest_)) {
    auto it = sidecar_.rename.find(name);
    out.push_back(it == sidecar_.rename.end() ? name : it->second);
  }
  return out;
}

fs::path Plan::resolve(std::string_view manifest_path) const {
  std::lock_guard lock(mutex_);
  return transfer::resolve(dest_, sidecar_.rename, manifest_path);
}

std::vector<std::string> Plan::parts(std::string_view manifest_path) const {
  std::lock_guard lock(mutex_);
  return resolve_parts(sidecar_.rename, manifest_path);
}

RenameMap Plan::renames() const {
  std::lock_guard lock(mutex_);
  return sidecar_.rename;
}

bool Plan::is_complete(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  return sidecar_.complete.contains(index);
}

std::vector<std::uint32_t> Plan::missing() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < manifest_.files.size(); ++i)
    if (!sidecar_.complete.contains(i)) out.push_back(i);
  return out;
}

std::vector<fs::path> Plan::top_levels(const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  return transfer::top_levels(folder, manifest_, sidecar_.rename);
}

std::vector<ResumeEntry> Plan::compute_resume() const {
  std::lock_guard lock(mutex_);
  std::vector<ResumeEntry> out;
  out.reserve(manifest_.files.size());
  // Files of one folder come together in a manifest: each folder is opened once per run of them.
  std::vector<std::string> folder_parts;
  // Empty until a folder has been tried. A failed open is kept as well, so a missing folder is not
  // tried again for each file of its run.
  std::optional<Result<nofollow::Fd>> dir;
  for (std::uint32_t i = 0; i < manifest_.files.size(); ++i) {
    const auto& file = manifest_.files[i];
    if (sidecar_.complete.contains(i)) {
      out.push_back({i, file.size, true});
      continue;
    }
    std::uint64_t offset = 0;
    auto parts = resolve_parts(sidecar_.rename, file.path);
    auto name = std::move(parts.back());
    parts.pop_back();
    if (!dir || parts != folder_parts) {
      dir = nofollow::open_folder_beneath(dir_fd_, parts, false);
      folder_parts = std::move(parts);
    }
    // The size on disk is the offset only for a regular file no longer than the manifest says: of
    // 100 bytes, 40 present resume at 40, but 120 present restart at 0. Links are not followed. A
    // file of full length that was never recorded as complete gets its whole size as offset, with
    // `complete` still false.
    struct stat st {};
    if (*dir && ::fstatat((*dir)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= file.size)
      offset = static_cast<std::uint64_t>(st.st_size);
    out.push_back({i, offset, false});
  }
  return out;
}

// The caller must hold `mutex_`. The counters are cleared only once the sidecar is written, so
// completions from a failed save stay marked and the next `flush` tries again.
Status Plan::save_locked() {
  auto partial =
      nofollow::open_folder_beneath(dir_fd_, std::vector{std::string(kPartialFolder)}, true);
  if (!partial) return tl::unexpected(std::move(partial).error());
  auto saved = nofollow::replace_file(partial->get(), sidecar_name(id_), sidecar_.encode());
  if (saved) {
    unsaved_ = false;
    unsaved_bytes_ = 0;
    saved_at_ = std::chrono::steady_clock::now();
    // Runs with `mutex_` still held, so the callback should not call back into this plan. It gets
    // the number of files now on record.
    if (on_saved_) on_saved_(static_cast<std::uint32_t>(sidecar_.complete.size()));
  }
  return saved;
}

void Plan::on_saved(std::function<void(std::uint32_t)> saved) {
  std::lock_guard lock(mutex_);
  on_saved_ = std::move(saved);
}

Status Plan::save() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

Status Plan::flush() {
  std::lock_guard lock(mutex_);
  return unsaved_ ? save_locked() : Status{};
}

bool Plan::unsaved() const {
  std::lock_guard lock(mutex_);
  return unsaved_;
}

// Batches sidecar writes: the record reaches the disk once the bytes completed since the last save
// reach `saves_.bytes`, or `saves_.every` has passed. With a limit of 100 bytes, a first file of
// 60 waits and a second of 60 brings the sum to 120 and saves both. `flush` writes what is still
// waiting; if the program stops before that, `compute_resume` finds those files by size but does
// not report them complete.
Status Plan::record_complete(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  untouched_ = false;
  sidecar_.complete.insert(index);
  unsaved_ = true;
  if (index < manifest_.files.size()) unsaved_bytes_ += manifest_.files[index].size;
  if (unsaved_bytes_ < saves_.bytes && std::chrono::steady_clock::now() - saved_at_ < saves_.every)
    return {};
  return save_locked();
}

// Clearing `unsaved_` keeps a following `flush` from writing the sidecar back. The partial folder
// is removed only if empty, so sidecars of other transfers keep it in place.
void Plan::remove_sidecar() {
  std::lock_guard lock(mutex_);
  unsaved_ = false;
  auto partial =
      nofollow::open_folder_beneath(dir_fd_, std::vector{std::string(kPartialFolder)}, false);
  if (!partial) return;
  ::unlinkat(partial->get(), sidecar_name(id_).c_str(), 0);
  ::unlinkat(dir_fd_, std::string(kPartialFolder).c_str(), AT_REMOVEDIR);
}

Result<std::shared_ptr<const nofollow::Fd>> Plan::folder(
    const std::vector<std::string>& parts) const {
  {
    std::lock_guard lock(folders_mutex_);
    if (auto it = folders_.find(parts); it != folders_.end()) return it->second;
  }
  // Opened without the lock, so a slow disk does not hold up lookups of cached folders. Two
  // threads may open the same folder at once: `emplace` keeps the first entry, and the second
  // caller still gets a working descriptor of its own.
  auto opened = nofollow::open_folder_beneath(dir_fd_, parts, true);
  if (!opened) return tl::unexpected(std::move(opened).error());
  auto fd = std::make_shared<const nofollow::Fd>(std::move(*opened));
  std::lock_guard lock(folders_mutex_);
  // Drops only the cache's references. Descriptors that callers still hold stay open until their
  // last shared pointer goes.
  if (folders_.size() >= kOpenFolders) folders_.clear();
  folders_.emplace(parts, fd);
  return fd;
}

// Makes the next `folder` call for these parts open the folder afresh.
void Plan::forget_folder(const std::vector<std::string>& parts) const {
  std::lock_guard lock(folders_mutex_);
  folders_.erase(parts);
}

// True only for a plan that started under newly reserved names and has neither begun nor completed
// a file. A plan resumed from a sidecar is never untouched.
bool Plan::untouched() const {
  std::lock_guard lock(mutex_);
  return untouched_;
}

// Returns false when the file is already in flight, so two streams do not write it at once. Only a
// caller that got true may call `end_file`, or it would clear the other one's mark.
bool Plan::begin_file(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  untouched_ = false;
  return in_flight_.insert(index).second;
}

void Plan::end_file(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(index);
}

// ---- Planning ----

namespace {

// A sidecar on disk for `id`, when it decodes and fits the manifest.
std::optional<Sidecar> read_sidecar(int dir, const TransferId& id, const Manifest& manifest) {
  auto partial =
      nofollow::open_folder_beneath(dir, std::vector{std::string(kPartialFolder)}, false);
  // A missing, unreadable or unfitting sidecar is no error: `prepare_plan` then starts over under
  // new names.
  if (!partial) return std::nullopt;
  auto text = nofollow::read_file(partial->get(), sidecar_name(id), kMaxSidecarBytes);
  if (!text) return std::nullopt;
  auto sidecar = Sidecar::decode(*text);
  if (!sidecar || !sidecar->fits(manifest)) return std::nullopt;
  return std::move(*sidecar);
}

// Chooses and reserves a free name for each top-level item: an empty file or a folder made
// exclusively, so that no other plan, here or in another program, can take it in between.
// Returns the renames and the reserved names (removed again if the plan fails).
Result<std::pair<RenameMap, std::vector<std::pair<std::string, bool>>>> reserve_names(
    int dir, const fs::path& folder, const Manifest& manifest,
    const std::function<bool(const std::string&)>& held) {
  auto names = top_level_names(manifest);
  // Sorting makes the choice independent of manifest order. If "a" exists on disk and the manifest
  // has "a" and "a (2)", then "a" takes "a (2)" first and "a (2)" moves on to "a (2) (2)".
  std::sort(names.begin(), names.end());
  RenameMap rename;
  std::vector<std::pair<std::string, bool>> reserved;
  std::set<std::string> taken;
  auto also_taken = [&](const std::string& n) { return taken.contains(n) || held(n); };
  for (const auto& name : names) {
    bool file = is_file_item(manifest, name);
    // `unique_name_at` only looks; the exclusive create settles who owns the name. If something
    // else took it in between, the create fails with EEXIST, the name joins `taken` and the next
    // candidate is tried.
    while (true) {
      auto chosen = unique_name_at(dir, name, also_taken);
      int rc = file ? [&] {
        int fd = ::openat(dir, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
        if (fd >= 0) ::close(fd);
        return fd < 0 ? -1 : 0;
      }()
                    : ::mkdirat(dir, chosen.c_str(), 0777);
      if (rc == 0) {
        reserved.emplace_back(chosen, file);
        taken.insert(chosen);
        if (chosen != name) rename[name] = chosen;
        break;
      }
      if (errno != EEXIST)
        return wisko_base::fail(
            nofollow::sys_error(errno).context("creating " + (folder / chosen).string()));
      taken.insert(chosen);
    }
  }
  return std::pair{std::move(rename), std::move(reserved)};
}

// A reserved folder is removed only while it is still empty.
void release_names(int dir, const std::vector<std::pair<std::string, bool>>& reserved) {
  for (const auto& [name, file] : reserved) ::unlinkat(dir, name.c_str(), file ? 0 : AT_REMOVEDIR);
}

}  // namespace

Result<std::shared_ptr<Plan>> prepare_plan(Placements& placements, const fs::path& folder,
                                           const TransferId& id, const Manifest& manifest,
                                           SidecarSaves saves) {
  auto creating = "creating " + folder.string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return wisko_base::fail(wisko_base::Error(ec.message()).context(creating));
  auto dir = nofollow::open_folder(folder);
  if (!dir) return wisko_base::fail(std::move(dir).error().context(creating));

  // Computed after the folder has been created, since `canonical` needs an existing path.
  auto key = folder_key(folder);
  auto folder_lock = placements.folder_lock(key);
  // Held until the function returns, so looking for a live plan, reserving names and registering
  // the new plan form one step. Otherwise two calls for the same id could each build a plan.
  std::lock_guard planning(*folder_lock);

  if (auto live = placements.live_plan(key, id)) {
    // Puts the live plan's current state on disk before handing it out. That plan keeps its own
    // save settings; the `saves` argument is not used for it.
    if (auto saved = live->save(); !saved) return tl::unexpected(std::move(saved).error());
    create_manifest_folders(*live);
    return live;
  }

  auto held = [&](const std::string& name) { return placements.held(key, name, id); };
  auto sidecar = read_sidecar(dir->get(), id, manifest);
  if (sidecar) {
    // A name another live plan holds now is not ours any more.
    for (const auto& name : top_level_names(manifest)) {
      auto it = sidecar->rename.find(name);
      if (held(it == sidecar->rename.end() ? name : it->second)) {
        // One lost name discards the whole sidecar, so every item gets a new name and nothing is
        // resumed from the earlier attempt.
        sidecar.reset();
        break;
      }
    }
  }
  std::vector<std::pair<std::string, bool>> reserved;
  // Taken before the block below fills `sidecar`, after which a new plan and a resumed one look
  // alike.
  const bool fresh = !sidecar;
  if (!sidecar) {
    auto names = WISKO_TRY(reserve_names(dir->get(), folder, manifest, held));
    sidecar.emplace();
    sidecar->rename = std::move(names.first);
    sidecar->total_files = static_cast<std::uint32_t>(manifest.files.size());
    reserved = std::move(names.second);
  }

  int dir_fd = dir->get();
  // The plan gets a duplicate descriptor, because `dir` closes its own when this function returns.
  auto plan = std::make_shared<Plan>(Plan::Private{}, folder, id, manifest, std::move(*sidecar),
                                     ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0), saves, fresh);
  if (plan->folder_fd() < 0) {
    release_names(dir_fd, reserved);
    return wisko_base::fail(nofollow::sys_error(errno).context(creating));
  }
  // Saved before `add`, so a plan that cannot write its sidecar never becomes live. For a resumed
  // plan `reserved` is empty, and the files of the earlier attempt stay.
  if (auto saved = plan->save(); !saved) {
    release_names(dir_fd, reserved);
    return tl::unexpected(std::move(saved).error());
  }
  placements.add(key, plan);
  create_manifest_folders(*plan);
  return plan;
}

// ---- Moving a staged transfer into place ----

namespace {

Status copy_contents(int from, int to) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wisko_base::fail(nofollow::sys_error(errno));
    }
    if (n == 0) return {};
    // A write may take fewer bytes than asked: if 40000 of 65536 go out, the loop continues at
    // offset 40000 with 25536 left. An interrupted call is simply repeated.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return wisko_base::fail(nofollow::sys_error(errno));
      }
      off += w;
    }
  }
}

// `Taken` tells the caller to try another name, while `Failed` ends the move with the reason in
// `error`.
enum class Placed { Done, Taken, Failed };

// Renames, or else copies, `src_name` to `target` without ever replacing an entry.
Placed place_file(int src_dir, const std::string& src_name, int dst_dir, const std::string& target,
                  wisko_base::Error& error) {
  // The flag makes the check and the rename one step, so an entry that appears at the last moment
  // is not overwritten.
  if (::renameat2(src_dir, src_name.c_str(), dst_dir, target.c_str(), RENAME_NOREPLACE) == 0)
    return Placed::Done;
  if (errno == EEXIST) return Placed::Taken;
  // Other rename errors lead to a copy, as when the folders lie on different file systems or the
  // file system lacks this flag.
  nofollow::Fd in(::openat(src_dir, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    error = nofollow::sys_error(errno);
    return Placed::Failed;
  }
  // O_EXCL keeps the rule of never replacing an entry for the copy too.
  nofollow::Fd out(::openat(dst_dir, target.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) {
    if (errno == EEXIST) return Placed::Taken;
    error = nofollow::sys_error(errno);
    return Placed::Failed;
  }
  // A partial copy is removed again and the source is unlinked only after a full one, so a failure
  // leaves the source file in place.
  if (auto copied = copy_contents(in.get(), out.get()); !copied) {
    ::unlinkat(dst_dir, target.c_str(), 0);
    error = std::move(copied).error();
    return Placed::Failed;
  }
  ::unlinkat(src_dir, src_name.c_str(), 0);
  return Placed::Done;
}

}  // namespace

// Moves files from their renamed places under `source` to their manifest paths under `dest`. It
// stops at the first failure: files moved so far stay in `dest`, and `source` is kept with the
// rest.
Result<std::vector<fs::path>> move_into(const fs::path& source, const RenameMap& source_rename,
                                        const fs::path& dest, const Manifest& manifest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  auto dst = nofollow::open_folder(dest);
  auto src = nofollow::open_folder(source);
  if (dst)
    for (const auto& d : manifest.dirs)
      (void)nofollow::open_folder_beneath(dst->get(), nofollow::split(d), true);

  std::vector<fs::path> tops;
  for (const auto& file : manifest.files) {
    auto fail_move = [&](wisko_base::Error e) {
      return wisko_base::fail(std::move(e).context("move " + file.path));
    };
    if (!dst) return fail_move(dst.error());
    if (!src) return fail_move(src.error());
    // Renames apply to the source side only. The destination starts from the manifest's own names
    // and numbers a file where its name is taken.
    auto src_parts = resolve_parts(source_rename, file.path);
    auto dst_parts = nofollow::split(file.path);
    auto src_dir = nofollow::open_folder_beneath(
        src->get(), std::span(src_parts).first(src_parts.size() - 1), false);
    if (!src_dir) return fail_move(src_dir.error());
    auto dst_dir = nofollow::open_folder_beneath(
        dst->get(), std::span(dst_parts).first(dst_parts.size() - 1), true);
    if (!dst_dir) return fail_move(dst_dir.error());

    auto [stem, ext] = split_extension(dst_parts.back());
    auto target = dst_parts.back();
    wisko_base::Error error("");
    // Numbers the file itself, never its folder: if "docs/a.txt" exists, the new file becomes
    // "docs/a (2).txt", then "docs/a (3).txt", inside the same "docs". A `Taken` result moves on
    // to the next number as well.
    for (std::uint64_t n = 2;; ++n) {
      if (nofollow::kind_at(dst_dir->get(), target) == nofollow::Kind::None) {
        auto placed = place_file(src_dir->get(), src_parts.back(), dst_dir->get(), target, error);
        if (placed == Placed::Done) break;
        if (placed == Placed::Failed) return fail_move(std::move(error));
      }
      target = numbered(stem, n, ext);
    }
    // A top-level file is reported under the name it finally got, a nested one by its top-level
    // folder, which is listed once however many files it holds.
    auto top = dest / (dst_parts.size() == 1 ? target : dst_parts.front());
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(std::move(top));
  }
  // Reached only after every file has moved. An error while clearing the source is ignored, since
  // the files are already in place.
  fs::remove_all(source, ec);
  return tops;
}

}  // namespace wisko_core::transfer
