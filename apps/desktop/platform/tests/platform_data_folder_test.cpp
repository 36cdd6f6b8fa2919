// The application data folder and whole-or-nothing writes, on a real file system.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "wisko_desktop/platform/data_folder.hpp"

namespace wisko_desktop::platform {
namespace {

namespace fs = std::filesystem;

// Keeps the files of one test apart from those of the others and deletes them when the scope ends.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/wisko-data-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the file-creation mask for one test.
class Umask {
 public:
  // umask() returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so leaving it changed would alter the files made by later tests.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses lstat(), so a symbolic link is looked at itself and not followed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so the result
  // compares directly with values such as 0600.
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment is a table handed to app_data_dir(), so the variables of the machine running the
// test play no part.
struct DirCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* expected;
};
void PrintTo(const DirCase& c, std::ostream* out) { *out << c.name; }

class AppDataDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(AppDataDir, FollowsXdgDataHome) {
  auto dir = app_data_dir(fixed_environment(GetParam().env));
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(dir->string(), GetParam().expected);
}

// An empty or relative XDG_DATA_HOME counts as unset, and the path then comes from HOME.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppDataDir,
    ::testing::Values(
        DirCase{"XdgDataHome",
                {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/srv/data"}},
                "/srv/data/com.talverdine.wisko"},
        DirCase{"Unset", {{"HOME", "/home/ada"}}, "/home/ada/.local/share/com.talverdine.wisko"},
        DirCase{"Empty",
                {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", ""}},
                "/home/ada/.local/share/com.talverdine.wisko"},
        DirCase{"RelativeIgnored",
                {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "data"}},
                "/home/ada/.local/share/com.talverdine.wisko"}),
    [](const auto& info) { return info.param.name; });

TEST(CreatePrivateDir, MakesTheFolder0700WhateverTheMask) {
  TempDir tmp;
  // The mask 0277 takes away the owner's write bit too: a plain mkdir() with 0700 would give 0500,
  // and an ordinary user could then create nothing below it. The mode therefore has to be set
  // apart from the creation.
  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
    Umask umask(mask);
    // Two levels below the temporary folder are missing besides the last one, so parents must be
    // made as well. The number in the name is decimal: 022 gives "mask18" and 0277 gives
    // "mask191".
    auto dir = tmp.path() / ("mask" + std::to_string(mask)) / "share" / "com.talverdine.wisko";
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(create_private_dir(dir)) << "again: it exists";
  }
}

TEST(CreatePrivateDir, KeepsAnExistingFolderAsItIsAndRefusesAFile) {
  TempDir tmp;
  auto dir = tmp.path() / "app";
  // The mode is set by chmod() afterwards because the one create_directory() gives depends on the
  // mask.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir / "identity.key") << "kept";
  ASSERT_TRUE(create_private_dir(dir));
  // An existing folder is accepted with the mode it has; 0700 applies just to a folder that is
  // newly made.
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(read_all(dir / "identity.key"), "kept");

  auto file = tmp.path() / "file";
  std::ofstream(file) << "x";
  auto made = create_private_dir(file);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), file.string() + " is not a folder");
  // The parent is a regular file, so nothing can be created below it and the call must report an
  // error.
  EXPECT_FALSE(create_private_dir(file / "below"));
}

TEST(WriteFileWhole, WritesExactBytes0600AndLeavesNoTemporaryFile) {
  TempDir tmp;
  // With this mask a file created as 0600 comes out as 0400, so the 0600 expected below needs an
  // explicit change of mode.
  Umask umask(0277);
  auto target = tmp.path() / "settings.json";
  // The zero byte is added as a character because a string literal would be cut there; "tail"
  // shows that the write goes by length and does not stop at the zero.
  std::string bytes = std::string("{\n  \"a\": 1\n}") + '\0' + "tail";
  ASSERT_TRUE(write_file_whole(target, bytes));
  EXPECT_EQ(read_all(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
  EXPECT_EQ(temp_path_for(target), tmp.path() / "settings.json.tmp");

  // Empty content is valid: it replaces the file with an empty one and is not taken as an error.
  ASSERT_TRUE(write_file_whole(target, ""));
  EXPECT_EQ(read_all(target), "");
}

TEST(WriteFileWhole, ReplacesAWiderFileAndAStaleTemporaryFile) {
  TempDir tmp;
  auto target = tmp.path() / "cache.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  // Both leftovers are more open than 0600, so the mode check below fails if the new file inherits
  // the mode of either.
  std::ofstream(temp_path_for(target)) << "left by a crash";
  ::chmod(temp_path_for(target).c_str(), 0666);
  ASSERT_TRUE(write_file_whole(target, "new"));
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST(WriteFileWhole, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir tmp;
  auto target = tmp.path() / "receipts.json";
  auto elsewhere = tmp.path() / "elsewhere";
  std::ofstream(elsewhere) << "not yours";
  // Opening the temporary name in the ordinary way would follow this link and overwrite elsewhere.
  // The link has to be removed or refused first.
  fs::create_symlink(elsewhere, temp_path_for(target));
  ASSERT_TRUE(write_file_whole(target, "[]"));
  EXPECT_EQ(read_all(target), "[]");
  EXPECT_EQ(read_all(elsewhere), "not yours");
  // rename() moves a link itself and not what it points to, so a link left in place would have
  // turned the target into a link.
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(WriteFileWhole, AFailureLeavesTheOldContent) {
  TempDir tmp;
  auto target = tmp.path() / "settings.json";
  std::ofstream(target) << "old";
  // A folder at the temporary name can be neither replaced nor written.
  fs::create_directory(temp_path_for(target));
  // With a file inside, the folder cannot be removed by a plain remove either.
  std::ofstream(temp_path_for(target) / "inside") << "x";
  auto written = write_file_whole(target, "new");
  ASSERT_FALSE(written);
  // rfind() with position 0 tests for a prefix; the rest of the message may vary with the system's
  // error text.
  EXPECT_EQ(written.error().message().rfind("writing " + temp_path_for(target).string(), 0), 0u)
      << written.error().message();
  EXPECT_EQ(read_all(target), "old");

  // Renaming a file over a folder fails: the old content stays and the temporary file goes.
  auto folder_target = tmp.path() / "a-folder";
  fs::create_directory(folder_target);
  // A rename fails over a folder, and the contents make sure that the folder cannot simply be
  // removed first.
  std::ofstream(folder_target / "inside") << "x";
  auto renamed = write_file_whole(folder_target, "new");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message().rfind("renaming ", 0), 0u) << renamed.error().message();
  EXPECT_TRUE(fs::is_directory(folder_target));
  EXPECT_FALSE(fs::exists(temp_path_for(folder_target)));

  // The parent folder must exist already; it is not created on the way.
  EXPECT_FALSE(write_file_whole(tmp.path() / "missing" / "settings.json", "x"));
}

TEST(ReadFileBounded, TellsMissingFromTooLargeFromNotAFile) {
  TempDir tmp;
  auto file = tmp.path() / "receipts.json";
  // There are three outcomes: an error, success without a value for a missing file, and success
  // with the content. That is why the text is reached with two dereferences.
  auto missing = read_file_bounded(file, 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  std::ofstream(file) << "0123456789";
  // The limit is inclusive: 10 bytes pass with a limit of 10. With 9 the call fails and does not
  // return the first 9 bytes.
  auto exact = read_file_bounded(file, 10);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(**exact, "0123456789");

  auto large = read_file_bounded(file, 9);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), file.string() + " is larger than 9 bytes");

  auto folder = read_file_bounded(tmp.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), tmp.path().string() + " is not a regular file");
}

}  // namespace
}  // namespace wisko_desktop::platform
