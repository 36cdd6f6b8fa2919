#pragma once
// File-system steps beneath a receive folder that never follow a symbolic link: every folder
// below the receive folder is opened with O_NOFOLLOW from its parent's descriptor, and files are
// opened the same way. The receive folder itself is opened by its path as given. Blocking; call
// on the blocking pool.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_core::transfer::nofollow {

using wisko_base::Result;
using wisko_base::Status;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The system's text for `err`.
wisko_base::Error sys_error(int err);

// The parts of a '/'-separated relative path.
std::vector<std::string> split(std::string_view relative);

// The folder at `path` (links in `path` itself are followed: it is the user's folder).
Result<Fd> open_folder(const std::filesystem::path& path);
// The folder `parts` below `base`, each part created when `create` is set.
Result<Fd> open_folder_beneath(int base, std::span<const std::string> parts, bool create);
// The file `parts` below `base` with `flags` (O_NOFOLLOW and O_CLOEXEC are added); its folders
// are created first when `create_parents` is set.
Result<Fd> open_file_beneath(int base, std::span<const std::string> parts, int flags, mode_t mode,
                             bool create_parents);

enum class Kind { None, File, Folder, Other };
// What lies at `name` in `dir`, a link counting as Other. An error other than ENOENT counts as
// Other too: something may be there.
Kind kind_at(int dir, const std::string& name);
// `kind_at` of the last part, below `base`; None when a folder on the way is missing or a link.
Kind kind_beneath(int base, std::span<const std::string> parts);

// Writes `text` to a temporary file in `dir` and renames it over `name`, so that a reader sees
// the old or the new content, never a part.
Status replace_file(int dir, const std::string& name, std::string_view text);
// Reads the whole of `name` in `dir`, refusing links and anything above `limit` bytes.
Result<std::string> read_file(int dir, const std::string& name, std::size_t limit);

}  // namespace wisko_core::transfer::nofollow
