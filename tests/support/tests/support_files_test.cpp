// The tests' own temporary folders and file helpers: what every other test stands on.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "files/files.hpp"

namespace {

namespace fs = std::filesystem;
using wisko_test::read_file;
using wisko_test::TempDir;
using wisko_test::write_file;
using wisko_test::write_pattern_file;

TEST(TempDir, IsFreshEmptyCanonicalAndGoesWithItsContent) {
  // Declared outside the block so that the path can still be checked once both folders'
  // destructors have run.
  fs::path kept;
  {
    // The same prefix is given twice on purpose: the names must differ even then.
    TempDir a("files"), b("files");
    EXPECT_NE(a.path(), b.path());
    for (const TempDir* d : {&a, &b}) {
      EXPECT_TRUE(fs::is_directory(d->path()));
      EXPECT_TRUE(fs::is_empty(d->path()));
      EXPECT_EQ(d->path(), fs::canonical(d->path()));
      // The system's temporary folder may itself be reached through a link, so it is resolved
      // before comparing with the already canonical path.
      EXPECT_EQ(d->path().parent_path(), fs::canonical(fs::temp_directory_path()));
      EXPECT_TRUE(d->path().filename().string().starts_with("wisko-files-"));
    }
    EXPECT_EQ(a / "x/y", a.path() / "x" / "y");
    write_file(a / "deep/down/file.txt", "x");
    // `b` is destroyed before `a`, in reverse order of declaration, so this link points at nothing
    // by the time `a` is removed, and removal must cope with that.
    fs::create_symlink(b.path(), a / "link-to-b");
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, RemovalDoesNotFollowLinks) {
  TempDir outside("files");
  write_file(outside / "keep.txt", "kept");
  {
    // The inner folder goes first, while the link's target still exists; a removal that followed
    // the link would delete keep.txt.
    TempDir dir("files");
    fs::create_symlink(outside.path(), dir / "link");
  }
  EXPECT_EQ(read_file(outside / "keep.txt"), "kept");
}

TEST(WriteFile, WritesExactlyTheBytesGiven) {
  TempDir dir("files");
  struct Case {
    const char* name;
    std::string content;
  };
  // The binary case passes its length, 6, because a plain literal would end at its leading zero
  // byte and give an empty string. The large case is 3 << 20 = 3145728 bytes.
  const Case cases[] = {
      {"text", "hello\n"},
      {"empty", ""},
      {"binary", std::string("\0\xff\r\n\x1a\0", 6)},
      {"large", std::string(3 << 20, 'z')},
  };
  for (const auto& c : cases) {
    fs::path p = dir / "a" / "b" / c.name;  // folders that do not exist yet
    write_file(p, c.content);
    // file_size throws for a missing file, whereas read_file gives an empty string, so the empty
    // case needs this line to show that the file was created.
    EXPECT_EQ(fs::file_size(p), c.content.size()) << c.name;
    EXPECT_EQ(read_file(p), c.content) << c.name;
  }
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xfe, 0xff};
  write_file(dir / "bytes", bytes);
  EXPECT_EQ(read_file(dir / "bytes"), std::string("\0\1\2\xfe\xff", 5));
}

TEST(WriteFile, ReplacesALongerFile) {
  TempDir dir("files");
  write_file(dir / "f", std::string(1000, 'a'));
  // Without truncation the file would keep 995 of the old letters after these 5 bytes.
  write_file(dir / "f", "short");
  EXPECT_EQ(read_file(dir / "f"), "short");
}

TEST(WriteFile, FailureIsAnErrorNotAnEmptyFile) {
  TempDir dir("files");
  write_file(dir / "plain", "x");
  // A regular file stands where a parent folder is needed, so the path cannot be created.
  EXPECT_THROW(write_file(dir / "plain" / "below", "y"), std::system_error);
  fs::create_directories(dir / "folder");
  EXPECT_THROW(write_file(dir / "folder", "y"), std::system_error);
  EXPECT_THROW(write_pattern_file(dir / "folder", 10, 1), std::system_error);
}

TEST(ReadFile, MissingFileReadsAsEmpty) {
  TempDir dir("files");
  EXPECT_EQ(read_file(dir / "missing"), "");
}

TEST(WritePatternFile, SameArgumentsSameBytes) {
  TempDir dir("files");
  // Sizes around the writer's block of 512 KiB.
  const std::uint64_t block = 8 << 16;
  // With a block of 524288 bytes the sizes are 0, 1, 524287, 524288 and 1048579: nothing, a
  // partial block, exactly one, and two with 3 bytes over.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, block - 1, block, 2 * block + 3}) {
    write_pattern_file(dir / "a", size, 7);
    write_pattern_file(dir / "b", size, 7);
    write_pattern_file(dir / "c", size, 8);
    auto a = read_file(dir / "a");
    EXPECT_EQ(a.size(), size);
    EXPECT_EQ(a, read_file(dir / "b")) << size;
    // Very short files from different seeds may match by chance, and empty ones always do, so the
    // seeds are compared only from 8 bytes up.
    if (size >= 8) {
      EXPECT_NE(a, read_file(dir / "c")) << size;
    }
  }
  // One stream per seed: a shorter file is the start of a longer one.
  write_pattern_file(dir / "long", 2 * block + 3, 9);
  // Ending 5 bytes into the second block makes the comparison cross a block boundary, so a stream
  // that restarted with each file size would show.
  write_pattern_file(dir / "short", block + 5, 9);
  EXPECT_EQ(read_file(dir / "long").substr(0, block + 5), read_file(dir / "short"));
}

}  // namespace
