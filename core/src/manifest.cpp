#include "manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "wisko_core/util.hpp"

namespace wisko_core::manifest {
namespace {

namespace fs = std::filesystem;

wisko_base::Error os_error(int err) {
  return wisko_base::Error(std::error_code(err, std::system_category()).message());
}
wisko_base::Error os_error_at(const fs::path& path, int err) {
  return wisko_base::Error(path.string() + ": " +
                           std::error_code(err, std::system_category()).message());
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

void add_file(SourceManifest& out, std::string path, fs::path source, const struct stat& st) {
  auto size = static_cast<std::uint64_t>(st.st_size);
  out.manifest.files.push_back({std::move(path), size, mtime_of(st)});
  out.sources.push_back(std::move(source));
  out.manifest.total_bytes += size;
}

// `folder` + "/" + `name`, the name's invalid UTF-8 replaced, in one allocation when it is valid.
std::string child_path(const std::string& folder, std::string_view name) {
  std::string out;
  if (!is_valid_utf8(name)) return folder + "/" + utf8_lossy(name);
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append(1, '/').append(name);
  return out;
}

// Adds `dir` (manifest path `name`) and everything below it, each folder before its contents.
wisko_base::Status walk(SourceManifest& out, const fs::path& dir, const std::string& name) {
  out.manifest.dirs.push_back(name);
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return tl::unexpected(os_error_at(dir, errno));
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (!entry) {
      if (errno != 0) return tl::unexpected(os_error_at(dir, errno));
      return {};
    }
    std::string_view child_name = entry->d_name;
    if (child_name == "." || child_name == "..") continue;
    fs::path child = dir / child_name;
    struct stat st;
    // By name within the open folder: a folder of many files is not walked from the root for each.
    if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return tl::unexpected(os_error_at(child, errno));
    std::string path = child_path(name, child_name);
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(out, child, path); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      add_file(out, std::move(path), std::move(child), st);
    }
    // Symbolic links, sockets, pipes and devices inside a folder are not sent.
  }
}

// `name`, or for a name already given to an earlier item the first "{stem} ({n}){ext}" from
// n = 2 that no item is called and none was given: two items of one name would share one path
// on the receiving side. A folder's name is numbered whole.
std::string unique_top_name(const std::string& name, bool folder,
                            const std::set<std::string>& own_names, std::set<std::string>& given) {
  if (given.insert(name).second) return name;
  std::string stem = name, ext;
  if (auto p = name.rfind('.'); !folder && p != std::string::npos && p != 0) {
    stem = name.substr(0, p);
    ext = name.substr(p);
  }
  for (std::uint64_t n = 2;; ++n) {
    auto candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!own_names.contains(candidate) && given.insert(candidate).second) return candidate;
  }
}

}  // namespace

std::optional<std::uint64_t> mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

wisko_base::Result<SourceManifest> build(const std::vector<fs::path>& paths) {
  if (paths.empty()) return wisko_base::fail("nothing to send");
  SourceManifest out;
  // The items' own names, so that a number given to a repeated name never takes one of them.
  std::set<std::string> own_names;
  for (const auto& given : paths) {
    std::error_code ec;
    if (auto canonical = fs::canonical(given, ec); !ec) own_names.insert(file_name_of(canonical));
  }
  std::set<std::string> given_names;
  for (const auto& given : paths) {
    std::error_code ec;
    fs::path canonical = fs::canonical(given, ec);
    if (ec)
      return wisko_base::fail(
          wisko_base::Error(ec.message()).context(given.string() + " not found"));
    std::string name = file_name_of(canonical);
    if (out.manifest.root_name.empty()) out.manifest.root_name = name;
    struct stat st;
    if (::stat(canonical.c_str(), &st) != 0) return tl::unexpected(os_error(errno));
    std::string top = unique_top_name(name, S_ISDIR(st.st_mode), own_names, given_names);
    if (S_ISREG(st.st_mode)) {
      add_file(out, top, canonical, st);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(out, canonical, top); !s) return tl::unexpected(std::move(s).error());
    } else {
      return wisko_base::fail(canonical.string() + " is neither a file nor a directory");
    }
  }
  if (paths.size() > 1) out.manifest.root_name = std::to_string(paths.size()) + " items";
  return out;
}

}  // namespace wisko_core::manifest
