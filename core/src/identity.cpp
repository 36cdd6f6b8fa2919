#include "wisko_core/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "wisko_base/hex.hpp"
#include "wisko_core/util.hpp"

namespace wisko_core {
namespace {

namespace fs = std::filesystem;

wisko_base::Error os_error(int err) {
  return wisko_base::Error(std::error_code(err, std::system_category()).message());
}

// An owned file descriptor.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence `s`.
char32_t code_point(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = sequence_length(static_cast<unsigned char>(text.front()));
    if (!is_unicode_space(code_point(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(code_point(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

wisko_base::Result<std::string> read_all(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return tl::unexpected(os_error(errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(os_error(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes all of `data` to `f`, flushes it to disk and closes it; 0 or an errno value.
int write_synced(Fd f, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(f.fd) != 0) return errno;
  if (::close(std::exchange(f.fd, -1)) != 0) return errno;
  return 0;
}

// Puts `from` in place as `to` unless `to` exists in any form.
int place_without_replacing(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
  // File systems without hard links.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// Writes the key so that a crash leaves either no key file or a whole one: a private temporary
// file beside it, flushed to disk, is linked to the final name, which fails if that name exists.
wisko_base::Status create_key_file(const fs::path& path, const std::string& text) {
  std::random_device random;
  fs::path tmp = path;
  tmp.replace_filename(".identity.key." + std::to_string(random()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(os_error(errno));
  int err = write_synced(Fd{fd}, text);
  if (err == 0) err = place_without_replacing(tmp, path);
  ::unlink(tmp.c_str());
  if (err != 0) return tl::unexpected(os_error(err));
  // Make the new name itself durable; the key is in place either way.
  Fd dir{::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace

wisko_base::Result<Identity> Identity::load_or_create(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return wisko_base::fail(
        wisko_base::Error(ec.message()).context("creating " + data_dir.string()));
  fs::path path = data_dir / "identity.key";

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    auto key = wisko_p2p::SecretKey::generate();
    if (auto s = create_key_file(path, wisko_base::hex::encode(key.bytes())); !s) {
      return tl::unexpected(std::move(s).error());
    }
    return Identity{key, path};
  }

  std::string content = WISKO_TRY(read_all(path));
  if (!is_valid_utf8(content)) return wisko_base::fail("identity.key is not valid UTF-8");
  std::string_view text = trim_unicode_space(content);
  if (text.size() != 64) return wisko_base::fail("identity.key is malformed");
  wisko_p2p::SecretKey::Bytes seed{};
  if (!decode_hex_pairs(text, seed)) return wisko_base::fail("invalid digit found in string");
  return Identity{wisko_p2p::SecretKey::from_bytes(seed), path};
}

}  // namespace wisko_core
