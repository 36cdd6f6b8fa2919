/*
 * Creates temporary folders and reads and writes whole files for tests. Writers share one opening
 * step that makes missing parent folders and truncates the file, and they check the stream after
 * closing it. Setup and write failures throw, while reading and cleanup do not.
 */
#include "files/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

namespace wisko_test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  // mkdtemp overwrites the six X characters in place, so the name must be a mutable string.
  std::string name = (fs::temp_directory_path() / ("wisko-" + std::string(tag) + "-XXXXXX"));
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a folder " + name);
  }
  path_ = fs::canonical(name);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::ofstream open_for_writing(const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
  return out;
}

void write_bytes(const fs::path& path, const char* data, std::size_t size) {
  auto out = open_for_writing(path);
  out.write(data, static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a late failure such as a full disk shows in the check below.
  out.close();
  if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + path.string());
}

}  // namespace

void write_file(const fs::path& path, std::string_view content) {
  write_bytes(path, content.data(), content.size());
}

void write_file(const fs::path& path, std::span<const std::uint8_t> content) {
  write_bytes(path, reinterpret_cast<const char*>(content.data()), content.size());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_pattern_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  auto out = open_for_writing(path);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 16);
  while (size > 0) {
    for (auto& w : block) w = rng();
    // A block is 65536 words of 8 bytes, 524288 bytes: a size of 600000 is written as 524288, then
    // 75712.
    std::uint64_t n = std::min<std::uint64_t>(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
  out.close();
  if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + path.string());
}

}  // namespace wisko_test
