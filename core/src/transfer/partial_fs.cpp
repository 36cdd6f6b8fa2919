/*
 * Reaches files by walking one path part at a time: each folder is opened relative to the
 * descriptor of the one before it, and a link met on the way makes the open fail.
 * `open_folder_beneath` does this walk; `open_file_beneath` and `kind_beneath` run it on all parts
 * but the last, then act on the last name in the folder it returns. The record functions at the
 * end take an open folder and one name in it.
 */
#include "partial_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace wisko_core::transfer::nofollow {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

wisko_base::Error sys_error(int err) {
  return wisko_base::Error(std::system_category().message(err));
}

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty path gives one empty part, so the
// result is never empty.
std::vector<std::string> split(std::string_view relative) {
  std::vector<std::string> parts;
  while (true) {
    auto slash = relative.find('/');
    parts.emplace_back(relative.substr(0, slash));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return parts;
}

// Links in `path` itself are followed; the no-link rule starts below the descriptor returned here.
Result<Fd> open_folder(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return wisko_base::fail(sys_error(errno));
  return fd;
}

Result<Fd> open_folder_beneath(int base, std::span<const std::string> parts, bool create) {
  // Walks from a duplicate, so `base` stays open for the caller; with no parts the duplicate is
  // the result.
  Fd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current) return wisko_base::fail(sys_error(errno));
  for (const auto& part : parts) {
    // EEXIST is accepted because the open below still refuses a file or link of that name. Folders
    // made before a later failure stay.
    if (create && ::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      return wisko_base::fail(sys_error(errno));
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return wisko_base::fail(sys_error(errno));
    current = std::move(next);
  }
  return current;
}

Result<Fd> open_file_beneath(int base, std::span<const std::string> parts, int flags, mode_t mode,
                             bool create_parents) {
  // Without this check `parts.size() - 1` would wrap round.
  if (parts.empty()) return wisko_base::fail(sys_error(EINVAL));
  auto dir = open_folder_beneath(base, parts.first(parts.size() - 1), create_parents);
  if (!dir) return tl::unexpected(std::move(dir).error());
  Fd fd(::openat(dir->get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return wisko_base::fail(sys_error(errno));
  return fd;
}

Kind kind_at(int dir, const std::string& name) {
  struct stat st {};
  // Only ENOENT means absent; a name that cannot be examined counts as Other.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Kind::None : Kind::Other;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

Kind kind_beneath(int base, std::span<const std::string> parts) {
  if (parts.empty()) return Kind::None;
  auto dir = open_folder_beneath(base, parts.first(parts.size() - 1), false);
  // Any failure to open the parent gives None, whatever its cause.
  if (!dir) return Kind::None;
  return kind_at(dir->get(), parts.back());
}

namespace {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return wisko_base::fail(sys_error(errno));
    }
    // A write may be partial: 4 of 10 bytes written leaves 6 for the next turn.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status replace_file(int dir, const std::string& name, std::string_view text) {
  static std::atomic<std::uint64_t> counter{0};
  // The process id and counter keep concurrent saves on separate temporary files.
  std::string temp =
      "." + name + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return wisko_base::fail(sys_error(errno));
  // No fsync: the rename keeps a crashed process from leaving a half record, and a save per
  // verified file must stay cheap.
  Status wrote = write_all(fd.get(), text);
  fd.reset();
  if (wrote && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
    wrote = wisko_base::fail(sys_error(errno));
  // After a failed write or rename, the previous record is still in place.
  if (!wrote) ::unlinkat(dir, temp.c_str(), 0);
  return wrote;
}

Result<std::string> read_file(int dir, const std::string& name, std::size_t limit) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return wisko_base::fail(sys_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return wisko_base::fail(sys_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return wisko_base::fail("not a readable record");
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wisko_base::fail(sys_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again because the file may have grown since `fstat`; exactly `limit` bytes still
    // pass.
    if (text.size() > limit) return wisko_base::fail("not a readable record");
  }
  return text;
}

}  // namespace wisko_core::transfer::nofollow
