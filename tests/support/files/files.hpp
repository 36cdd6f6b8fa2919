#pragma once
// Files for tests: a temporary folder that goes with its owner, whole-file reads and writes, and
// files of reproducible pseudo-random bytes. Failures here mean the machine cannot run the test,
// not that the code under test is wrong: they throw std::system_error, which fails the test.
// Any thread; nothing is shared between calls.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace wisko_test {

// A fresh, empty folder of its own under the system's temporary folder, named
// "wisko-<tag>-XXXXXX", removed with everything in it when this goes. The path is canonical, so
// that paths the code under test resolves compare equal to paths built from it.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Replaces the file at `path` with `content`, creating the folders above it.
void write_file(const std::filesystem::path& path, std::string_view content);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> content);

// The whole content of the file at `path`; empty when it does not exist or cannot be read, so
// that comparing with the expected content fails with both shown.
std::string read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `size` bytes of a pseudo-random stream seeded with `seed`
// (the same arguments, the same bytes), creating the folders above it.
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed);

}  // namespace wisko_test
