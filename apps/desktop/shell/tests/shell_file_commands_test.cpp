/*
 * Checks the file commands a page can call, using real files in a temporary folder and fakes for
 * the desktop side. A path first goes through the PathGate, which asks a callback for its roots,
 * and only then to the opener, file manager, clipboard or preview reader; thumb_data looks at the
 * extension even before that. The fakes record what reaches them, so a refusal shows both in its
 * text and in nothing having been recorded. The pure helpers are checked by tables. The last two
 * tests put the commands behind the dispatcher and feed the gate from an engine.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "wisko_core/events.hpp"
#include "wisko_desktop/engine/engine.hpp"
#include "wisko_desktop/engine/testing/recording_shell.hpp"
#include "wisko_desktop/platform/clock.hpp"
#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/secret_store.hpp"
#include "wisko_desktop/shell/commands.hpp"
#include "wisko_desktop/shell/file_commands.hpp"

namespace wisko_desktop::shell {
namespace {

namespace fs = std::filesystem;
using wisko_base::json::Json;

// A std::string, so that it fits the tables' error fields and compares directly with message().
const std::string kRefused(kNotAllowedText);

// Records the URI before it looks at fail, so a failing open still shows in opened. While fail is
// set, each open returns that text as its error.
class FakeOpener : public Opener {
 public:
  Status open(const std::string& uri) override {
    opened.push_back(uri);
    if (fail) return wisko_base::fail(*fail);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::string> fail;
};

// show_items returns nothing, so a command cannot learn from it whether showing worked. The
// fallback is therefore recorded beside the URIs and checked with them.
class FakeFileManager : public FileManager {
 public:
  void show_items(std::vector<std::string> uris, std::string fallback) override {
    shown.push_back({std::move(uris), std::move(fallback)});
  }
  struct Shown {
    std::vector<std::string> uris;
    std::string fallback;
    // Lets EXPECT_EQ compare whole lists of calls, where the order of the URIs counts as well.
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown;
};

// Stores the files first and answers afterwards, so a refused set is still found in sets.
class FakeClipboard : public Clipboard {
 public:
  bool set_files(const ClipboardFiles& files) override {
    sets.push_back(files);
    return !refuse;
  }
  std::vector<ClipboardFiles> sets;
  bool refuse = false;
};

// Writes n copies of c in chunks of up to 1 MiB, which keeps memory small for files as large as
// the preview limit. The default 'x' is 0x78, which is why previews of these files begin with
// "eHh4" in Base64 once they hold three bytes.
void write_bytes(const fs::path& p, std::size_t n, char c = 'x') {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, c);
  while (n > 0) {
    std::size_t k = std::min(n, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

// A download folder the engine would name, a folder outside it, and the commands over fakes.
class FileCommandsTest : public ::testing::Test {
 protected:
  // The callback reads dl_ when the gate calls it, not when the gate is built. At that point dl_
  // is still empty and gets its value only in the body below, so the gate must not be asked for
  // roots before the body has run.
  FileCommandsTest()
      : gate_([this] {
          // Counted so that a test can prove the gate was never consulted.
          ++roots_asked_;
          return std::vector<std::string>{dl_.string()};
        }),
        files_(gate_, opener_, file_manager_, clipboard_) {
    // mkdtemp replaces the six X characters in the buffer it is given, hence a writable string of
    // its own. Each test gets a fresh folder and cannot see files left by another.
    std::string tmpl = (fs::temp_directory_path() / "wisko-files-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dl_ = root_ / "dl";
    out_ = root_ / "elsewhere";
    fs::create_directories(dl_);
    fs::create_directories(out_);
  }
  ~FileCommandsTest() override {
    // With an error_code remove_all reports a failure instead of throwing, and an exception
    // leaving a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string in_dl(const std::string& name) { return (dl_ / name).string(); }

  // Members are built in the order of declaration, so the gate and the three fakes must stay above
  // files_, which takes them in its constructor.
  fs::path root_, dl_, out_;
  int roots_asked_ = 0;
  PathGate gate_;
  FakeOpener opener_;
  FakeFileManager file_manager_;
  FakeClipboard clipboard_;
  FileCommands files_;
};

// Only the text after the last dot of the last component decides, and nothing here needs to exist
// on disk. "/p.png/name" has its dot in a folder and "/p/.png" has no name before the dot, so
// neither is an image. The table is not symmetric: heif is reported as image/heic, and tiff is
// known while tif is not.
TEST(ImageTypes, ByTheLowerCasedExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    // nullopt stands for a path that is not taken as an image.
    std::optional<std::string_view> mime;
  };
  const Case cases[] = {
      {"/p/PHOTO.JPG", "image/jpeg"},     {"/p/a.jpeg", "image/jpeg"},
      {"/p/a.PnG", "image/png"},          {"/p/a.gif", "image/gif"},
      {"/p/a.bmp", "image/bmp"},          {"/p/a.webp", "image/webp"},
      {"/p/a.heic", "image/heic"},        {"/p/x.heif", "image/heic"},
      {"/p/a.tiff", "image/tiff"},        {"/p/x.tif", std::nullopt},
      {"/p/.png", std::nullopt},          {"/p/name.", std::nullopt},
      {"/p/name", std::nullopt},          {"/p.png/name", std::nullopt},
      {"/p/a.jpg.txt", std::nullopt},     {"/p/a.\xff", std::nullopt},
      {"/p/a.p\xc3\xa4ng", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(image_mime(c.path), c.mime);
  }
}

// Covers each remainder of the length modulo 3: one byte left over gives "==", two give "=", none
// gives no padding. The last case has bytes above 0x7F, which must not be sign-extended: fb ff bf
// splits into the values 62, 63, 62, 63, thus "+/+/".
TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(base64(in), out);
  }
}

// Encoding works on bytes, so the two UTF-8 bytes c3 bc give %C3%BC with capital hex digits. The
// slash stays as the separator. '%' must itself become %25, and '#' and '?' must be encoded, or a
// reader of the URI would take the rest of the name for a fragment or a query.
TEST(FileUris, PathBytesOutsideTheSafeSetArePercentEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/a.txt", "file:///home/u/a.txt"},
      {"/a b/c", "file:///a%20b/c"},
      {"/100%", "file:///100%25"},
      {"/a#b?c", "file:///a%23b%3Fc"},
      {"/\xc3\xbc", "file:///%C3%BC"},
      {"/it's (1)+x=y,z~_-.@:", "file:///it's%20(1)+x=y,z~_-.@:"},
      {"/a\nb", "file:///a%0Ab"},
  };
  for (const auto& [path, uri] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_uri(path), uri);
  }
}

// One list of paths in three forms that differ in their line ends. The URI list closes each line
// with CRLF, the last included. The GNOME form starts with the word "copy", which tells a paste
// from a cut, and has no newline at its end. The plain form holds the raw paths, with the space in
// "/a b/c" left unencoded.
TEST(ClipboardPayloads, UriListGnomeCopiedFilesAndPlainText) {
  auto got = clipboard_files({"/a b/c", "/d"});
  EXPECT_EQ(got.uri_list, "file:///a%20b/c\r\nfile:///d\r\n");
  EXPECT_EQ(got.gnome_copied, "copy\nfile:///a%20b/c\nfile:///d");
  EXPECT_EQ(got.plain, "/a b/c\n/d");
}

// The gate judges where a path leads, not how it is spelled, so links and dot segments are
// resolved before the comparison with a root. A path need not exist to be allowed.
TEST_F(FileCommandsTest, TheGateAdmitsOnlyPathsAtOrUnderARoot) {
  fs::create_directories(dl_ / "sub");
  write_bytes(dl_ / "sub" / "f.txt", 1);
  write_bytes(out_ / "secret.txt", 1);
  // Two links lead out of the root and one stays inside, so being a link is not by itself a reason
  // to refuse.
  fs::create_symlink(out_ / "secret.txt", dl_ / "out-link");
  fs::create_symlink(out_, dl_ / "out-dir-link");
  fs::create_symlink(dl_ / "sub" / "f.txt", dl_ / "in-link");
  // The text of "dlx" starts with the text of the root "dl", so a plain prefix comparison would
  // admit it. The comparison has to end at a component boundary.
  fs::create_directories(root_ / "dlx");
  // This link lies outside the root but leads to it, so a path through it is allowed.
  fs::create_symlink(dl_, root_ / "dl-alias");
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  // In the NUL case the length 21 is 4 for "/sub", 1 for the NUL and 16 for the rest. Without it
  // the string would end at "/sub", a folder inside the root, and the case would be admitted. The
  // "gone/../../x" case climbs out through a folder that does not exist, which must not stop the
  // dots from being counted.
  const Case cases[] = {
      {"the root itself", dl_.string(), true},
      {"the root with a slash", dl_.string() + "/", true},
      {"a file under it", (dl_ / "sub" / "f.txt").string(), true},
      {"a missing path under it", (dl_ / "gone" / "deeper.txt").string(), true},
      {"dot segments that stay inside", (dl_ / "sub" / ".." / "sub" / "f.txt").string(), true},
      {"a link to a file inside", (dl_ / "in-link").string(), true},
      {"the root reached through a link to it", (root_ / "dl-alias" / "sub").string(), true},
      {"dot dot out of the root", (dl_ / ".." / "elsewhere" / "secret.txt").string(), false},
      {"dot dot out past a missing folder", (dl_ / "gone" / ".." / ".." / "x").string(), false},
      {"/etc/passwd by dot dot", dl_.string() + "/../../../../../../etc/passwd", false},
      {"a link pointing out", (dl_ / "out-link").string(), false},
      {"a path under a link to a folder outside", (dl_ / "out-dir-link" / "secret.txt").string(),
       false},
      {"a sibling sharing the root's prefix", (root_ / "dlx").string(), false},
      {"a folder outside", (out_ / "secret.txt").string(), false},
      {"a relative path", "dl/sub/f.txt", false},
      {"the empty text", "", false},
      {"a NUL byte", dl_.string() + std::string("/sub\0/../../elsewhere", 21), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gate_.check({c.path});
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!r) {
      EXPECT_EQ(r.error().message(), kRefused);
    }
  }
}

// Paths the user picks or drops are added to the gate with admit, beyond the roots its callback
// names.
TEST_F(FileCommandsTest, PickedAndDroppedPathsAreAdmitted) {
  write_bytes(out_ / "picked.png", 3);
  write_bytes(out_ / "sibling.png", 3);
  fs::create_directories(out_ / "dropped" / "inner");
  const std::string picked = (out_ / "picked.png").string();
  const std::string sibling = (out_ / "sibling.png").string();
  const std::string inner = (out_ / "dropped" / "inner").string();
  // Refused before admit, so the later success can only come from the admission.
  EXPECT_FALSE(gate_.check({picked}));
  gate_.admit({picked});
  // Admitting a folder covers what lies below it, including "new.txt", which does not exist yet.
  gate_.admit({(out_ / "dropped").string()});
  EXPECT_TRUE(gate_.check({picked}));
  EXPECT_TRUE(gate_.check({inner}));
  EXPECT_TRUE(gate_.check({(out_ / "dropped" / "new.txt").string()}));
  // A picked file admits itself, not its folder.
  EXPECT_FALSE(gate_.check({sibling}));
  // Admission does not spread upwards to the parent folder either.
  EXPECT_FALSE(gate_.check({out_.string()}));
  // files_ was built before the admissions, so this works only if it consults the same gate_ and
  // not a copy taken at that time.
  auto thumb = files_.thumb_data(picked);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(*thumb, "data:image/png;base64,eHh4");
}

TEST_F(FileCommandsTest, ThumbDataRefusesOtherExtensionsWithoutTouchingTheDisk) {
  // None of these exists, and all lie outside every root: only the extension answers.
  for (const char* name : {"x.tif", ".png", "name.", "name", "a.gif.zip"}) {
    SCOPED_TRACE(name);
    auto r = files_.thumb_data((out_ / "missing" / name).string());
    ASSERT_FALSE(r);
    // The paths would be refused by the gate as well, so getting this text shows that the
    // extension is checked first.
    EXPECT_EQ(r.error().message(), "not an image");
  }
  EXPECT_EQ(roots_asked_, 0);
}

// Walks through the size limit from both sides and through the order of the checks. The file
// "x.png" outside the roots does not exist, yet the answer is the refusal and not ENOENT: the gate
// speaks before the disk is touched.
TEST_F(FileCommandsTest, ThumbDataSizesAndPadding) {
  write_bytes(dl_ / "PHOTO.JPG", 1);
  write_bytes(dl_ / "two.heif", 2);
  write_bytes(dl_ / "exact.png", kPreviewLimit);
  write_bytes(dl_ / "over.png", kPreviewLimit + 1);
  struct Case {
    const char* name;
    std::string path;
    std::string prefix;  // of the data URL, or the rejection text
    bool ok;
    std::size_t length = 0;  // of the whole answer when ok
  };
  const std::string exact_prefix = "data:image/png;base64,";
  // The length 27 is 23 characters of prefix plus 4 of Base64, for one byte as for two, as padding
  // fills the group. For the exact limit, kPreviewLimit / 3 * 4 is right only while the limit is a
  // multiple of 3; another limit would need padding counted here.
  const Case cases[] = {
      {"one byte in capitals", in_dl("PHOTO.JPG"), "data:image/jpeg;base64,eA==", true, 27},
      {"two bytes of heif", in_dl("two.heif"), "data:image/heic;base64,eHg=", true, 27},
      {"exactly the limit", in_dl("exact.png"), exact_prefix + "eHh4", true,
       exact_prefix.size() + kPreviewLimit / 3 * 4},
      {"one byte over", in_dl("over.png"), "too large to preview", false},
      {"a missing png", in_dl("missing.png"), std::strerror(ENOENT), false},
      {"outside the roots", (out_ / "x.png").string(), kRefused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = files_.thumb_data(c.path);
    // A preview at the limit is very long, so a failure prints only its first 40 characters.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->substr(0, 40) : r.error().message());
    if (c.ok) {
      EXPECT_TRUE(r->starts_with(c.prefix)) << r->substr(0, 40);
      EXPECT_EQ(r->size(), c.length);
    } else {
      EXPECT_EQ(r.error().message(), c.prefix);
    }
  }
}

// A FIFO or device named like an image would block the main thread on its read, and a file that
// grows past its size would be read without end.
TEST_F(FileCommandsTest, ThumbDataReadsOnlyRegularFilesAndNoMoreThanTheLimit) {
  ASSERT_EQ(::mkfifo(in_dl("pipe.png").c_str(), 0600), 0) << std::strerror(errno);
  // The kind of file is judged on what the link leads to, not on the link.
  fs::create_symlink(dl_ / "pipe.png", dl_ / "link-to-pipe.png");
  fs::create_directories(dl_ / "folder.png");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // A folder passes the extension check like the others but is reported with the system's text for
  // EISDIR.
  const Case cases[] = {
      {"a FIFO", in_dl("pipe.png"), "not an image"},
      {"a link to a FIFO", in_dl("link-to-pipe.png"), "not an image"},
      {"a folder", in_dl("folder.png"), std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = files_.thumb_data(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // /proc files say they are empty and then give more: the read stops one byte past the limit.
  auto small = read_preview("/proc/self/maps", "image/png", 50);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "too large to preview");
  auto whole = read_preview("/proc/self/maps", "image/png");
  ASSERT_TRUE(whole) << whole.error().message();
  // The reported size of the file is zero, so a read that trusted it would return the bare prefix.
  // More than 100 Base64 characters means more than 75 bytes were really read.
  EXPECT_GT(whole->size(), std::string("data:image/png;base64,").size() + 100);
}

TEST_F(FileCommandsTest, OpenUrlTakesOnlyHttpAndHttpsByTheirExactPrefix) {
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"http://", true},   {"https://x.test/a?b=c", true},
      {"HTTP://x", false}, {"Https://x", false},
      {"ftp://x", false},  {"mailto:x", false},
      {"", false},         {" https://x", false},
      {"http:/x", false},  {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    opener_.opened.clear();
    auto r = files_.open_url(c.url);
    EXPECT_EQ(r.has_value(), c.opened);
    if (c.opened) {
      // The opener gets the URL exactly as given.
      EXPECT_EQ(opener_.opened, std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(r.error().message(), "only http(s) urls");
      EXPECT_TRUE(opener_.opened.empty());
    }
  }
  // The opener's own error text must reach the caller unchanged.
  opener_.fail = "no application is set to open https://x";
  auto failed = files_.open_url("https://x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no application is set to open https://x");
}

TEST_F(FileCommandsTest, OpenPathOpensAllowedPathsByTheirUri) {
  write_bytes(dl_ / "a b.txt", 1);
  ASSERT_TRUE(files_.open_path(in_dl("a b.txt")));
  ASSERT_TRUE(files_.open_path(dl_.string()));
  EXPECT_EQ(opener_.opened,
            (std::vector<std::string>{file_uri(in_dl("a b.txt")), file_uri(dl_.string())}));
  // Spelled out by hand, as the comparison above uses file_uri on both sides. It relies on the
  // temporary folder's own path needing no encoding.
  EXPECT_EQ(opener_.opened[0], "file://" + dl_.string() + "/a%20b.txt");

  auto outside = files_.open_path("/etc/passwd");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), kRefused);
  // Still the two opens from above: the refused path never reached the opener.
  EXPECT_EQ(opener_.opened.size(), 2u);

  opener_.fail = "no application opens it";
  auto failed = files_.open_path(in_dl("a b.txt"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no application opens it");
}

// A folder goes to the opener, a file to the file manager together with its parent folder as
// fallback, so each branch also checks that the other collaborator stayed idle.
TEST_F(FileCommandsTest, RevealPathOpensAFolderAndShowsAFileSelected) {
  fs::create_directories(dl_ / "folder");
  write_bytes(dl_ / "folder" / "f.txt", 1);
  fs::create_symlink(dl_ / "folder" / "f.txt", dl_ / "link.txt");

  ASSERT_TRUE(files_.reveal_path(in_dl("folder")));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{file_uri(in_dl("folder"))});
  EXPECT_TRUE(file_manager_.shown.empty());

  // A link is shown as the file it names.
  ASSERT_TRUE(files_.reveal_path(in_dl("link.txt")));
  ASSERT_EQ(file_manager_.shown.size(), 1u);
  EXPECT_EQ(file_manager_.shown[0],
            (FakeFileManager::Shown{{file_uri(in_dl("folder/f.txt"))}, file_uri(in_dl("folder"))}));

  // Inside the root but absent: the gate lets it pass, and the error names the path and the
  // system's reason.
  auto missing = files_.reveal_path(in_dl("missing.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot show " + in_dl("missing.txt") + ": " + std::strerror(ENOENT));
  auto outside = files_.reveal_path(out_.string());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), kRefused);
  // Both counts are those of the two successful calls, so neither failure showed or opened
  // anything.
  EXPECT_EQ(file_manager_.shown.size(), 1u);
  EXPECT_EQ(opener_.opened.size(), 1u);
}

// Missing paths are dropped and the rest is shown, but one path outside the roots refuses the
// whole call, even beside an existing file. A dangling link counts as missing. An empty list gets
// the same answer as a list in which nothing exists.
TEST_F(FileCommandsTest, RevealPathsKeepsWhatExists) {
  fs::create_directories(dl_ / "folder");
  fs::create_directories(dl_ / "x" / "y");
  write_bytes(dl_ / "x" / "one.txt", 1);
  write_bytes(dl_ / "x" / "y" / "two.txt", 1);
  fs::create_symlink(dl_ / "gone.txt", dl_ / "dangling.txt");
  const std::string missing = in_dl("missing.txt");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string error;                          // empty: answered null
    std::vector<std::string> opened;            // by the opener
    std::vector<FakeFileManager::Shown> shown;  // by the file manager
  };
  // A single remaining folder is opened, not selected. For two files the URIs keep the order
  // given, and the fallback is "x", which holds both, not "x/y", the folder of the first.
  const Case cases[] = {
      {"one folder among missing paths",
       {missing, in_dl("folder"), in_dl("dangling.txt")},
       "",
       {file_uri(in_dl("folder"))},
       {}},
      {"two files and a missing path",
       {in_dl("x/y/two.txt"), missing, in_dl("x/one.txt")},
       "",
       {},
       {{{file_uri(in_dl("x/y/two.txt")), file_uri(in_dl("x/one.txt"))}, file_uri(in_dl("x"))}}},
      {"only missing paths, a dangling link among them",
       {missing, in_dl("dangling.txt")},
       "those files are no longer on this device",
       {},
       {}},
      {"an existing file and one outside", {in_dl("x/one.txt"), out_.string()}, kRefused, {}, {}},
      {"nothing", {}, "those files are no longer on this device", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener_.opened.clear();
    file_manager_.shown.clear();
    auto r = files_.reveal_paths(c.paths);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(opener_.opened, c.opened);
    EXPECT_EQ(file_manager_.shown, c.shown);
  }
}

// Unlike reveal_paths, copying does not drop missing files: "missing.txt" goes to the clipboard
// with the rest. One path outside still refuses the whole list.
TEST_F(FileCommandsTest, CopyPathsPutsFileUrisOnTheClipboard) {
  write_bytes(dl_ / "a.txt", 1);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool refuse;
    std::string error;  // empty: answered null
    // Whether the clipboard was called at all. True for the refusing clipboard too, because the
    // fake records before it answers.
    bool written;
  };
  const Case cases[] = {
      {"nothing to copy", {}, false, "nothing to copy", false},
      {"a file and a missing one", {in_dl("a.txt"), in_dl("missing.txt")}, false, "", true},
      {"one path outside", {in_dl("a.txt"), "/etc/passwd"}, false, kRefused, false},
      {"the clipboard refuses", {in_dl("a.txt")}, true, "the clipboard refused these files", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard_.sets.clear();
    clipboard_.refuse = c.refuse;
    auto r = files_.copy_paths(c.paths);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    ASSERT_EQ(clipboard_.sets.size(), c.written ? 1u : 0u);
    if (c.written) {
      // Built from the paths as given, so a dropped, reordered or resolved path would show here.
      EXPECT_EQ(clipboard_.sets[0], clipboard_files(c.paths));
    }
  }
}

TEST_F(FileCommandsTest, TheCommandsAnswerThroughTheDispatcher) {
  write_bytes(dl_ / "one.gif", 1);
  commands::Context ctx;
  ctx.files = &files_;
  commands::Dispatcher dispatcher(std::move(ctx));
  // The value starts as a text no command returns, so a success answered with null can be told
  // from a reply that was never resolved.
  struct Recorded : commands::Reply {
    void resolve(Json v) override { value = std::move(v); }
    void reject(std::string t) override { error = std::move(t); }
    Json value = "unanswered";
    std::string error;
  };
  struct Case {
    const char* command;
    Json args;
    Json value;
    std::string error;
  };
  const Case cases[] = {
      {"thumb_data", {{"path", in_dl("one.gif")}}, "data:image/gif;base64,eA==", ""},
      {"copy_paths", {{"paths", Json::array()}}, "unanswered", "nothing to copy"},
      {"copy_paths", {{"paths", {in_dl("one.gif")}}}, nullptr, ""},
      {"open_url", {{"url", "ftp://x"}}, "unanswered", "only http(s) urls"},
      {"open_path", {{"path", "/etc/passwd"}}, "unanswered", kRefused},
      {"reveal_path", {{"path", dl_.string()}}, nullptr, ""},
      {"reveal_paths",
       {{"paths", {in_dl("missing")}}},
       "unanswered",
       "those files are no longer on this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = std::make_shared<Recorded>();
    // dispatch returns true for rejected commands as well; the outcome is only in the reply. The
    // reply is read straight afterwards, so these commands must answer before dispatch returns.
    ASSERT_TRUE(dispatcher.dispatch({c.command, c.args, "drop-x", reply}));
    EXPECT_EQ(reply->value, c.value);
    EXPECT_EQ(reply->error, c.error);
  }
}

// The roots the engine holds: its download folder, the contact folders and what it received.
TEST(ReceivedRoots, TheDownloadFolderContactFoldersAndReceipts) {
  std::string tmpl = (fs::temp_directory_path() / "wisko-roots-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  // The test never runs io, so what the checks read must not depend on handlers posted to it.
  boost::asio::io_context io;
  engine::EngineParts p;
  p.shell = std::make_shared<engine::testing::RecordingShell>(root / "data");
  p.secrets = std::make_shared<platform::FakeSecretStore>();
  // Kept under its concrete type so that downloads can be set before it is handed over as p.host.
  auto facts = std::make_shared<platform::FakeHostFacts>();
  facts->downloads = root / "Downloads";
  p.host = facts;
  p.clock = std::make_shared<platform::ManualClock>();
  p.install_crash_recorder = [](const fs::path&) {};
  p.executor = io.get_executor();
  p.env_api_base = "https://dir.test";
  auto made = engine::Engine::create(std::move(p));
  ASSERT_TRUE(made) << made.error().chain();
  auto engine = made->engine;
  engine->write_settings(
      [&](engine::Settings& s) { s.contact_folders["u1"] = (root / "from-u1").string(); });
  fs::create_directories(root / "got");
  write_bytes(root / "got" / "item.txt", 1);
  wisko_core::TransferSnapshot t;
  t.id = "0123456789abcdef0123456789abcdef";
  t.direction = wisko_core::Direction::Receive;
  t.root_name = "item.txt";
  t.status = wisko_core::TransferStatus::completed();
  // The folder and the item are recorded separately, and the checks below tell apart which of them
  // becomes a root.
  t.dest_dir = (root / "got").string();
  t.dest_paths = {(root / "got" / "item.txt").string()};
  engine->record_receipt(t);

  auto roots = received_roots(*engine);
  auto has = [&](const fs::path& p) {
    // Compares the text of the paths, so a root spelled differently would not be found even if it
    // led to the same folder.
    return std::find(roots.begin(), roots.end(), p.string()) != roots.end();
  };
  EXPECT_TRUE(has(root / "Downloads" / "Wisko"));
  // The test never creates this folder: a contact folder is a root by its setting alone.
  EXPECT_TRUE(has(root / "from-u1"));
  EXPECT_TRUE(has(root / "got" / "item.txt"));

  // Roots are fetched from the engine through the callback, the way the commands' fixture does it
  // with a fixed folder.
  PathGate gate([&] { return received_roots(*engine); });
  EXPECT_TRUE(gate.check({(root / "got" / "item.txt").string()}));
  EXPECT_TRUE(gate.check({(root / "from-u1" / "later.txt").string()}));
  // A receipt admits the received item, not the folder it was saved in, so a neighbour in "got"
  // stays refused.
  EXPECT_FALSE(gate.check({(root / "got" / "other.txt").string()}));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace wisko_desktop::shell
