/*
 * Checks how a list of paths becomes a manifest, and which manifests and relative paths are
 * accepted. The fixture builds small trees with fixed modification times, manifest::build walks
 * them, and the tests compare the portable names in the manifest with the local paths in
 * `sources`, which run parallel to its files. Further tables cover the helpers for file names,
 * path safety and UTF-8 repair, and validate_manifest, which looks for clashes between the listed
 * paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "files/files.hpp"
#include "manifest.hpp"
#include "transfer/recv.hpp"
#include "wisko_core/util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wisko_core;

class ProtocolManifest : public ::testing::Test {
 protected:
  // Writes a file and pins its modification time, so that expected entries can be written as
  // constants and two builds of one tree agree.
  fs::path file(const fs::path& rel, std::string_view content, std::int64_t mtime = 1'700'000'000) {
    fs::path p = root_ / rel;
    wisko_test::write_file(p, content);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // An ASSERT is not possible here, since it returns without a value and this helper returns a
    // path.
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }
  fs::path dir(const fs::path& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }

  // Declared before root_, which is initialised from it.
  wisko_test::TempDir temp_{"manifest"};
  fs::path root_ = temp_.path();
};

TEST_F(ProtocolManifest, SingleFile) {
  auto p = file("report.pdf", "12345");
  auto m = manifest::build({p}).value();
  // A single file lends its own name to the whole transfer and lists no folders. The last field is
  // the sum of the sizes.
  EXPECT_EQ(m.manifest, (Manifest{"report.pdf", {{"report.pdf", 5, 1'700'000'000}}, {}, 5}));
  EXPECT_EQ(m.sources, std::vector<fs::path>{p});
}

TEST_F(ProtocolManifest, FolderWalkSkipsLinksAndSpecialFiles) {
  file("Photos/a.jpg", "abc");
  file("Photos/sub/deep/b.txt", "hello");
  dir("Photos/empty");
  // Links found during the walk are left out, unlike a link passed to build directly. Opening the
  // pipe below for reading could block, so it must be skipped by its type.
  fs::create_symlink(root_ / "Photos/a.jpg", root_ / "Photos/link.jpg");
  fs::create_directory_symlink(root_ / "Photos/sub", root_ / "Photos/sub-link");
  ASSERT_EQ(::mkfifo((root_ / "Photos/pipe").c_str(), 0600), 0);

  auto m = manifest::build({root_ / "Photos"}).value();
  EXPECT_EQ(m.manifest.root_name, "Photos");
  // 3 + 5 bytes. Following link.jpg would add 3 more, and following sub-link another 5.
  EXPECT_EQ(m.manifest.total_bytes, 8u);
  ASSERT_EQ(m.manifest.files.size(), 2u);
  ASSERT_EQ(m.sources.size(), 2u);
  // Entry i of both lists must mean the same file, or content would be sent under another file's
  // name.
  for (std::size_t i = 0; i < m.sources.size(); ++i) {
    EXPECT_EQ(m.sources[i], root_ / m.manifest.files[i].path);
  }
  auto dirs = m.manifest.dirs;
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front(), "Photos");
  // File-system order within a folder, but every folder before anything inside it.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // "Photos" has no slash, so rfind gives npos and substr the whole name: the top folder counts
    // as its own parent, which is why equality is allowed. A parent missing from the list gives at
    // = dirs.size(), which is above i and fails.
    auto parent = dirs[i].substr(0, dirs[i].rfind('/'));
    auto at = std::find(dirs.begin(), dirs.end(), parent) - dirs.begin();
    EXPECT_LE(static_cast<std::size_t>(at), i) << dirs[i];
  }
  // Sorting has to wait until the order has been checked. It makes the comparison independent of
  // the file system's order.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs,
            (std::vector<std::string>{"Photos", "Photos/empty", "Photos/sub", "Photos/sub/deep"}));
  std::vector<std::string> files;
  for (const auto& f : m.manifest.files) files.push_back(f.path);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Photos/a.jpg", "Photos/sub/deep/b.txt"}));

  // The same tree gives the same bytes, and so the same transfer id.
  EXPECT_EQ(encode_message(manifest::build({root_ / "Photos"}).value().manifest),
            encode_message(m.manifest));
}

TEST_F(ProtocolManifest, SeveralPathsInTheGivenOrder) {
  auto one = file("one.txt", "1");
  file("Folder/x", "xx");
  auto two = file("two.txt", "222");
  // The arguments are neither sorted nor grouped by kind: the folder's file stays between the two
  // single files.
  auto m = manifest::build({two, root_ / "Folder", one}).value();
  EXPECT_EQ(m.manifest.root_name, "3 items");
  EXPECT_EQ(m.manifest.dirs, std::vector<std::string>{"Folder"});
  ASSERT_EQ(m.manifest.files.size(), 3u);
  EXPECT_EQ(m.manifest.files[0].path, "two.txt");
  EXPECT_EQ(m.manifest.files[1].path, "Folder/x");
  EXPECT_EQ(m.manifest.files[2].path, "one.txt");
  EXPECT_EQ(m.manifest.total_bytes, 6u);
}

// Items of one name would share one path on the receiving side; the later ones are numbered.
TEST_F(ProtocolManifest, RepeatedTopLevelNamesAreMadeUnique) {
  file("a/x.txt", "1");
  file("b/x.txt", "22");
  file("c/x.txt", "333");
  file("d/x (2).txt", "4444");
  file("e/Photos.2024/p.jpg", "5");
  file("f/Photos.2024/p.jpg", "6");
  file("g/.profile", "7");
  file("h/.profile", "8");
  // For a file the number goes before the extension, for a folder after the whole name, even with
  // a point in it. A number is skipped if any given item already has that name, also a later one:
  // the second x.txt becomes "x (3).txt" because "x (2).txt" follows it in the list.
  struct Case {
    std::string name;
    std::vector<fs::path> paths;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
  } cases[] = {
      {"two files", {"a/x.txt", "b/x.txt"}, {"x.txt", "x (2).txt"}, {}},
      {"three files", {"a/x.txt", "b/x.txt", "c/x.txt"}, {"x.txt", "x (2).txt", "x (3).txt"}, {}},
      {"a later item owns the number",
       {"a/x.txt", "b/x.txt", "d/x (2).txt"},
       {"x.txt", "x (3).txt", "x (2).txt"},
       {}},
      {"folders are numbered whole",
       {"e/Photos.2024", "f/Photos.2024"},
       {"Photos.2024/p.jpg", "Photos.2024 (2)/p.jpg"},
       {"Photos.2024", "Photos.2024 (2)"}},
      {"a leading point is no extension",
       {"g/.profile", "h/.profile"},
       {".profile", ".profile (2)"},
       {}},
      {"the same file twice", {"a/x.txt", "a/x.txt"}, {"x.txt", "x (2).txt"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> paths;
    for (const auto& p : c.paths) paths.push_back(root_ / p);
    auto m = manifest::build(paths);
    ASSERT_TRUE(m) << c.name;
    std::vector<std::string> files;
    for (const auto& f : m->manifest.files) files.push_back(f.path);
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(m->manifest.dirs, c.dirs) << c.name;
    // Renaming affects just the manifest: there is still one source for each file, also when one
    // path is given twice.
    EXPECT_EQ(m->sources.size(), c.files.size()) << c.name;
    // The count is of the paths given, not of files found or of distinct names.
    EXPECT_EQ(m->manifest.root_name, std::to_string(paths.size()) + " items") << c.name;
  }
}

TEST_F(ProtocolManifest, LinkGivenDirectlyIsFollowed) {
  auto target = file("target.txt", "data");
  fs::create_symlink(target, root_ / "alias");
  auto m = manifest::build({root_ / "alias"}).value();
  // The link is resolved before the name is taken, so neither the manifest nor the sources mention
  // "alias".
  EXPECT_EQ(m.manifest.root_name, "target.txt");
  EXPECT_EQ(m.manifest.files, (std::vector<FileEntry>{{"target.txt", 4, 1'700'000'000}}));
  EXPECT_EQ(m.sources, std::vector<fs::path>{target});
}

TEST_F(ProtocolManifest, ModificationTimes) {
  // A time before 1970 becomes no time at all, whereas the epoch itself stays a real value of 0.
  // The two must not be mixed up.
  auto old = file("old.txt", "", -86'400);  // 1969-12-31
  auto epoch = file("epoch.txt", "", 0);
  fs::path fraction = file("fraction.txt", "");
  // 0.9 seconds past the full second: the fraction is cut off, where rounding would give
  // 1'700'000'001.
  timespec times[2] = {{1'700'000'000, 900'000'000}, {1'700'000'000, 900'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fraction.c_str(), times, 0), 0);
  auto m = manifest::build({old, epoch, fraction}).value();
  EXPECT_EQ(m.manifest.files[0].mtime, std::nullopt);
  EXPECT_EQ(m.manifest.files[1].mtime, 0u);
  EXPECT_EQ(m.manifest.files[2].mtime, 1'700'000'000u);
}

TEST_F(ProtocolManifest, NamesThatAreNotUtf8AreReplacedButSourcesKeepThem) {
  auto p = file("Dir/bad\xff.txt", "z");
  auto m = manifest::build({root_ / "Dir"}).value();
  // The byte 0xff can occur nowhere in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The source
  // keeps the raw byte, because the repaired name would not open the file.
  EXPECT_EQ(m.manifest.files.at(0).path, "Dir/bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(m.sources.at(0), p);
}

TEST_F(ProtocolManifest, Errors) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // A link given directly is followed first, so the error names the pipe it leads to and not the
  // link.
  fs::create_symlink(root_ / "pipe", root_ / "pipe-link");
  struct Case {
    std::vector<fs::path> paths;
    std::string message;
  } cases[] = {
      {{}, "nothing to send"},
      {{"no/such/thing"}, "no/such/thing not found"},
      {{root_ / "missing"}, (root_ / "missing").string() + " not found"},
      {{root_ / "pipe-link"}, (root_ / "pipe").string() + " is neither a file nor a directory"},
  };
  for (const auto& c : cases) {
    auto r = manifest::build(c.paths);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The system's reason is kept below the message as its cause.
  EXPECT_EQ(manifest::build({"no/such/thing"}).error().chain(),
            "no/such/thing not found: No such file or directory");
}

TEST(ProtocolPaths, FileNameOf) {
  // A trailing slash or "." is passed over to reach the last real name, so "a/./" gives "a". A
  // path that ends in ".." has no name of its own and gets the fallback, as do the root and the
  // empty path. Invalid bytes are replaced as in the manifest.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/", "untitled"},
               {"", "untitled"},
               {"a/..", "untitled"},
               {".", "untitled"},
               {"/a/b/", "b"},
               {"/a/b", "b"},
               {"a/./", "a"},
               {"report.pdf", "report.pdf"},
               {"x\xff", "x\xEF\xBF\xBD"}};
  for (const auto& c : cases) EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
}

TEST(ProtocolPaths, IsSafeRelative) {
  // A backslash is treated as a separator where that is the stricter reading: at the start and
  // around "..", while "a\\b" passes. A colon is refused after a single leading letter, as in a
  // drive prefix, but "ab:c" passes. The last text is built with its length, since a plain literal
  // would end at the NUL and become "a".
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {"a/b.txt", true}, {"a\\b", true},      {"ab:c", true},
      {"a", true},       {"", false},         {"/a", false},
      {"\\a", false},    {"C:x", false},      {"a//b", false},
      {"a/", false},     {"./a", false},      {"a/../b", false},
      {"..", false},     {"a\\..\\b", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative(c.text), c.safe) << c.text;
}

// Two files at one path, or a file where a folder is, refused with the first such file in
// manifest order; names that sort between a folder and what lies under it are no clash.
TEST(ManifestCheck, OnePathOneItem) {
  // Space, '-' and '.' sort before '/', so in plain byte order "a-b" and "a.b" come between "a"
  // and "a/c". Comparing neighbours only would miss that clash. Repeated folders are accepted, and
  // a folder entry such as "a/b/c" also claims its parents, so a file "a" collides with it. An
  // unsafe path is reported as such even where it would clash as well.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"a", "a-b", "a.b", "a b", "ab/c"}, {"ab"}, ""},
      {{"a/x", "a/y"}, {"a", "a", "a/z"}, ""},
      {{"x", "x"}, {}, "duplicate path in manifest: x"},
      {{"a-b", "a", "a.b", "a/c"}, {}, "duplicate path in manifest: a"},
      {{"a/c", "a"}, {}, "duplicate path in manifest: a"},
      {{"a"}, {"a"}, "duplicate path in manifest: a"},
      {{"a"}, {"a/b/c"}, "duplicate path in manifest: a"},
      {{"t/a", "t/a-b"}, {"t/a/"}, "unsafe path in manifest: t/a/"},
      {{"z", "z", "a", "a/b"}, {}, "duplicate path in manifest: z"},
      {{"a", "a/b", "z", "z"}, {}, "duplicate path in manifest: a"},
      {{"d/e", "d/e/f", "d/e"}, {}, "duplicate path in manifest: d/e"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.root_name = "r";
    // Size and time are the same for each entry, so the outcome depends on the paths alone.
    for (const auto& f : c.files) m.files.push_back({f, 0, std::nullopt});
    m.dirs = c.dirs;
    auto checked = transfer::validate_manifest(m);
    // Success is mapped to the empty text, so accepted and refused cases share one comparison.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error)
        << ::testing::PrintToString(c.files) << " " << ::testing::PrintToString(c.dirs);
  }
}

TEST(ProtocolPaths, Utf8LossyReplacesEachMaximalInvalidPart) {
  // A sequence cut short counts as one invalid part, so three bytes of a four-byte form give one
  // U+FFFD. In the surrogate, 0xA0 may not follow 0xED, so the part ends after the first byte and
  // the two continuation bytes are replaced singly, giving three.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},                        // truncated 4-byte form: one
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // invalid lead, lone continuation
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                          // euro sign stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, which ties the two functions
    // together without a further column.
    EXPECT_EQ(is_valid_utf8(c.in), std::string_view(c.in) == c.out);
  }
}

}  // namespace
