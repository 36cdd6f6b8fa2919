/*
 * Finds the application's data folder, creates it with owner-only access, and reads and writes
 * files in one piece. A write goes to a temporary file next to the target, is flushed, and then
 * takes the target's name, so a reader sees the old content or the new, not a mixture. The
 * temporary name is fixed for each target, so two writers of one target must not overlap.
 */
#include "wisko_desktop/platform/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "wisko_desktop/config/config.hpp"
#include "wisko_desktop/platform/unique_fd.hpp"

namespace wisko_desktop::platform {

namespace {

std::string cause(int error) { return std::strerror(error); }

// The error number is passed by value, so clean-up calls that change errno cannot alter the
// message.
tl::unexpected<wisko_base::Error> failure(std::string what, int error) {
  return wisko_base::fail(std::move(what) + ": " + cause(error));
}

// Returns 0 or the errno of the failed write. The kernel may take only part: of 100 bytes it may
// accept 60, and the next round sends the other 40.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// The home folder is looked up first, so this fails without one even when XDG_DATA_HOME is set.
wisko_base::Result<std::filesystem::path> app_data_dir(const EnvLookup& env) {
  auto home = WISKO_TRY(home_folder(env));
  return xdg_folder(env, "XDG_DATA_HOME", home, ".local/share") /
         std::string(config::kAppIdentifier);
}

// Only the last folder is made private; missing parents get the default mode. A folder that
// already exists is accepted and keeps its mode.
wisko_base::Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return wisko_base::fail("creating " + dir.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The file-creation mask may have taken bits the owner needs.
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  int error = errno;
  if (error != EEXIST) return failure("creating " + dir.string(), error);
  struct stat st {};
  // stat follows links, so a link to a folder passes as a folder.
  if (::stat(dir.c_str(), &st) != 0) return failure("creating " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return wisko_base::fail(dir.string() + " is not a folder");
  return {};
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  // The suffix is added, not swapped: "a.json" becomes "a.json.tmp". Staying in the same folder
  // keeps the later rename within one file system.
  std::filesystem::path temp = target;
  temp += ".tmp";
  return temp;
}

wisko_base::Status write_file_whole(const std::filesystem::path& target, std::string_view bytes) {
  const auto temp = temp_path_for(target);
  const auto what = "writing " + temp.string();
  // O_EXCL makes the open fail on an existing name, so the bytes never go into an old file or
  // through a link.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::open(temp.c_str(), kFlags, 0600);
  if (raw < 0 && errno == EEXIST) {
    // Left by a write that was cut short: nobody else writes this file at the same time.
    ::unlink(temp.c_str());
    raw = ::open(temp.c_str(), kFlags, 0600);
  }
  if (raw < 0) return failure(what, errno);
  UniqueFd fd(raw);
  auto give_up = [&](int error) {
    fd.close();
    ::unlink(temp.c_str());
    return failure(what, error);
  };
  // The file-creation mask may have taken the owner's bits.
  if (::fchmod(fd.get(), 0600) != 0) return give_up(errno);
  if (int error = write_all(fd.get(), bytes)) return give_up(error);
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (int error = fd.close()) {
    ::unlink(temp.c_str());
    return failure(what, error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return failure("renaming " + temp.string() + " to " + target.string(), error);
  }
  // Makes the rename itself durable. The new content is already in place, so a folder that
  // cannot be flushed (some file systems refuse) does not turn the write into a failure.
  auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A missing file is an empty optional, not an error, while an empty file is an empty string. A
// file of exactly `limit` bytes is accepted.
wisko_base::Result<std::optional<std::string>> read_file_bounded(const std::filesystem::path& path,
                                                                 std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the file
  // type check below then refuses it.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure("reading " + path.string(), errno);
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("reading " + path.string(), errno);
  if (!S_ISREG(st.st_mode)) return wisko_base::fail(path.string() + " is not a regular file");
  auto too_large = [&] {
    return wisko_base::fail(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("reading " + path.string(), errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > limit) return too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace wisko_desktop::platform
