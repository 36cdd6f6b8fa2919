// Desktop entries: the Exec quoting for awkward program paths, the application entry that opens
// links, the decision to write it again, writing it into the applications folder and its icon
// into the icon theme, and the compiled-in icon itself.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.hpp"
#include "wisko_desktop/platform/environment.hpp"
#include "wisko_desktop/shell/app_icon.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/desktop_entry.hpp"

namespace wisko_desktop::shell {
namespace {

namespace fs = std::filesystem;

using wisko_test::read_file;
using wisko_test::TempDir;

struct PathCase {
  const char* name;
  std::string path;
  std::string exec;  // the Exec value's first word as written in the file
};

// The list is built once on the first call and handed out by reference, so the writing test and
// the reading-back test below run over the same paths.
const std::vector<PathCase>& path_cases() {
  // The expected text shows two layers of escaping. Inside the quotes a double quote, dollar,
  // backtick or backslash gets a backslash, and then each backslash is doubled because the value
  // is itself an escaped string. So the one backslash in /a\b becomes two and then four, while a
  // line break needs only the second layer and becomes a backslash and the letter n. A percent
  // sign is doubled whether or not the word is quoted.
  static const std::vector<PathCase> cases = {
      // Quoted only when the word holds a character the format reserves: simple launchers (the
      // generic xdg-open) run the word as written, quotes and all.
      {"plain", "/usr/bin/wisko-desktop", "/usr/bin/wisko-desktop"},
      {"dots, dashes, equals, plus, at", "/opt/w.k-2_x/a=b+c@d,e:f", "/opt/w.k-2_x/a=b+c@d,e:f"},
      {"non-ascii", "/home/zoë/Wisko—app/wisko", "/home/zoë/Wisko—app/wisko"},
      {"percent", "/a/100%u", "/a/100%%u"},
      {"spaces", "/opt/my apps/wisko desktop", R"("/opt/my apps/wisko desktop")"},
      {"double quote", "/a/b\"c", R"("/a/b\\"c")"},
      {"single quote", "/a/b'c", R"("/a/b'c")"},
      {"dollar and backtick", "/a/$HOME/`x`", R"("/a/\\$HOME/\\`x\\`")"},
      {"backslash", "/a\\b", R"("/a\\\\b")"},
      {"percent and a space", "/a b/100%u", R"("/a b/100%%u")"},
      {"line break", "/a/b\nc", R"("/a/b\nc")"},
      {"tab", "/a/b\tc", R"("/a/b\tc")"},
      {"shell characters", "/a/<b>|c&d;e*f?g#h(i)~j", R"("/a/<b>|c&d;e*f?g#h(i)~j")"},
      {"non-ascii with spaces", "/home/zoë/Wisko — app/wisko", R"("/home/zoë/Wisko — app/wisko")"},
  };
  return cases;
}

TEST(ExecQuoting, WritesEachPathAsTheEntryFormatAsks) {
  for (const auto& c : path_cases()) {
    EXPECT_EQ(exec_quoted(c.path), c.exec) << c.name;
    // The line breaks at both ends of the searched text pin down the whole line, so a stray
    // argument or a second quoted word would fail. The option stands outside the quotes, as a word
    // of its own.
    EXPECT_NE(autostart_entry(c.path).find("\nExec=" + c.exec + " --hidden\n"), std::string::npos)
        << c.name;
    // The %u here is the placeholder for the link and keeps its single percent sign. Only percent
    // signs that belong to the path are doubled, so /a/100%u gives /a/100%%u %u.
    EXPECT_NE(link_handler_entry(c.path).find("\nExec=" + c.exec + " %u\n"), std::string::npos)
        << c.name;
  }
}

// What a desktop reads back from every entry the program writes is the program's own path.
TEST(ExecQuoting, EveryEntryStartsTheProgramItWasWrittenFor) {
  // Reading has to undo every layer that writing added. For example, /a/100%%u must come back as
  // /a/100%u, or a later start would take its own entry for another program's.
  for (const auto& c : path_cases()) {
    EXPECT_EQ(exec_program(link_handler_entry(c.path)), c.path) << c.name;
    EXPECT_EQ(exec_program(autostart_entry(c.path)), c.path) << c.name;
  }
}

TEST(ExecProgram, ReadsTheFirstWordOfTheMainGroupsExec) {
  struct Case {
    const char* name;
    std::string entry;
    std::optional<std::string> program;
  };
  // An escaped space is decoded before the value is split into words, so /a\sb outside quotes ends
  // at /a. A quoted word must be closed and followed by a space or the end of the value. Otherwise
  // the result is nothing rather than a guessed part of the path.
  const std::vector<Case> cases = {
      {"unquoted", "[Desktop Entry]\nExec=/usr/bin/wisko %u\n", "/usr/bin/wisko"},
      {"unquoted alone", "[Desktop Entry]\nExec=/usr/bin/wisko", "/usr/bin/wisko"},
      {"quoted", "[Desktop Entry]\nName=W\nExec=\"/opt/a b/w\" %u\n", "/opt/a b/w"},
      {"spaces around the equals sign", "[Desktop Entry]\nExec = /bin/w\n", "/bin/w"},
      {"escaped space outside quotes", "[Desktop Entry]\nExec=/a\\sb\n", "/a"},
      {"CRLF lines", "[Desktop Entry]\r\nExec=/bin/w\r\n", "/bin/w"},
      {"another group's Exec", "[Desktop Action new]\nExec=/bin/other\n", std::nullopt},
      {"main group after an action",
       "[Desktop Action new]\nExec=/bin/other\n[Desktop Entry]\nExec=/bin/w\n", "/bin/w"},
      {"a key that only begins with Exec", "[Desktop Entry]\nExecFoo=/bin/x\n", std::nullopt},
      {"no Exec", "[Desktop Entry]\nName=Wisko\n", std::nullopt},
      {"empty Exec", "[Desktop Entry]\nExec=\n", std::nullopt},
      {"unterminated quote", "[Desktop Entry]\nExec=\"/bin/w\n", std::nullopt},
      {"text right after the quote", "[Desktop Entry]\nExec=\"/bin/w\"x\n", std::nullopt},
      {"no group", "Exec=/bin/w\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_program(c.entry), c.program) << c.name;
}

// The entry that earlier versions wrote for `program`: hidden from menus, its Exec quoted.
std::string earlier_entry(const std::string& program) {
  // The path goes between the quotes unescaped, so pass only paths without reserved characters.
  // Apart from those quotes, the text differs from today's entry by its NoDisplay line. The tests
  // below depend on the exact text, since one added line makes it count as a person's own.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Wisko\n"
         "Comment=Wisko — send files device to device\n"
         "Exec=\"" +
         program +
         "\" %u\n"
         "Terminal=false\n"
         "Icon=com.talverdine.wisko\n"
         "Categories=Network;FileTransfer;\n"
         "MimeType=x-scheme-handler/wisko;\n"
         "NoDisplay=true\n"
         "StartupNotify=false\n";
}

// Shown in the application menu with its name and icon; the same Exec opens links.
TEST(LinkHandlerEntry, IsAnApplicationInTheMenusThatOpensLinks) {
  // The whole text is compared, so the order of the lines and the final line break matter too.
  // This path holds no reserved character and therefore stands unquoted.
  EXPECT_EQ(link_handler_entry("/opt/wisko/wisko-desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Wisko\n"
            "Comment=Wisko — send files device to device\n"
            "Exec=/opt/wisko/wisko-desktop %u\n"
            "Terminal=false\n"
            "Icon=com.talverdine.wisko\n"
            "Categories=Network;FileTransfer;\n"
            "MimeType=x-scheme-handler/wisko;\n"
            "StartupNotify=false\n");
}

TEST(LinkHandlerEntry, IsWrittenWhenMissingOrWhenItStartsAnotherProgram) {
  const fs::path program = "/opt/wisko/wisko-desktop";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    bool write;
  };
  // The decision goes by the program that Exec starts, not by the whole text, which is why a short
  // handwritten entry for the same program stays. The exact hidden entry is the exception: it
  // names the right program and is still replaced. Text from which no program can be read is
  // replaced as well.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"this program's", link_handler_entry(program), false},
      {"this program, written by hand",
       "[Desktop Entry]\nType=Application\nExec=/opt/wisko/wisko-desktop %u\n", false},
      {"a moved program", link_handler_entry("/usr/local/bin/wisko-desktop"), true},
      {"the hidden one an earlier version wrote", earlier_entry(program.string()), true},
      {"the hidden one, edited by a person", earlier_entry(program.string()) + "X-Edited=1\n",
       false},
      {"no Exec", "[Desktop Entry]\nName=Wisko\n", true},
      {"not an entry", "garbage", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_handler_needs_writing(c.existing, program), c.write) << c.name;
  }
}

TEST(LinkHandlerEntry, IsWrittenIntoTheApplicationsFolderOnlyWhenNeeded) {
  TempDir home;
  auto env = platform::fixed_environment(
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}});
  fs::path file = home.path() / "data" / "applications" / "com.talverdine.wisko.desktop";

  // The result holds either an error or a bool that says whether the entry was written. Each
  // ASSERT has to come before the value is read, because a failed result has no bool to look at.
  auto first = install_link_handler("/opt/a/wisko-desktop", env);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_file(file), link_handler_entry("/opt/a/wisko-desktop"));
  // The mask drops the set-user, set-group and sticky bits. What remains must equal owner read and
  // write exactly, so a group or world read bit would fail here.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same program again: the entry stays as it is, even one a person edited.
  std::ofstream(file, std::ios::app) << "X-Edited=true\n";
  // The temporary stream above closes at the end of its statement, so the added line is already on
  // disk when this call reads the entry.
  auto again = install_link_handler("/opt/a/wisko-desktop", env);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_FALSE(*again);
  EXPECT_NE(read_file(file).find("X-Edited=true\n"), std::string::npos);

  // The program moved: the entry follows it.
  auto moved = install_link_handler("/opt/b/wisko-desktop", env);
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_TRUE(*moved);
  // Comparing the full text also shows that the added X-Edited line is gone: an entry for a moved
  // program is replaced as a whole, not patched.
  EXPECT_EQ(read_file(file), link_handler_entry("/opt/b/wisko-desktop"));
}

// The icon that the entry names goes into the user's hicolor theme beside it, in each size, and
// is written again only when it holds other bytes.
TEST(LinkHandlerEntry, PutsTheIconItNamesIntoTheIconThemeBesideIt) {
  TempDir home;
  auto env = platform::fixed_environment(
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}});
  auto hicolor = hicolor_dir(env);
  ASSERT_TRUE(hicolor) << hicolor.error().chain();
  EXPECT_EQ(*hicolor, home.path() / "data" / "icons" / "hicolor");
  // Each theme folder is paired with the picture that fills it. The 256x256 folder takes the
  // double-scale picture, as 128 times 2 is 256.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"256x256", "128x128@2x.png"}};
  // Every size is stored under the same file name, and only the folder tells them apart. That name
  // without its extension is what the entry's Icon line holds.
  auto installed = [&](const std::string& size) {
    return *hicolor / size / "apps" / "com.talverdine.wisko.png";
  };

  auto first = install_link_handler("/opt/a/wisko-desktop", env);
  ASSERT_TRUE(first) << first.error().chain();
  // The loop below checks only the sizes listed here, so this count is what catches an extra
  // compiled-in icon.
  ASSERT_EQ(icon_files().size(), sizes.size());
  for (const auto& [size, source] : sizes) {
    EXPECT_EQ(read_file(installed(size)), read_file(fs::path(WISKO_ICONS_DIR) / source)) << size;
  }
  // install_icons returns how many files it wrote. The call above has already put the same bytes
  // in place, so none are due.
  auto same = install_icons(*hicolor, icon_files());
  ASSERT_TRUE(same) << same.error().chain();
  EXPECT_EQ(*same, 0);
  // Only one of the three files now differs, so the next call must count 1 and leave the other two
  // alone.
  std::ofstream(installed("128x128"), std::ios::trunc) << "an older icon";
  auto changed = install_icons(*hicolor, icon_files());
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(read_file(installed("128x128")), read_file(fs::path(WISKO_ICONS_DIR) / "128x128.png"));
}

// Every window's default icon is the 32 x 32 picture's pixels, compiled in.
TEST(AppIcon, TheWindowIconIsTheSmallPicturesPixels) {
  // GLib expects the error pointer to start out null. The message is read only when the assertion
  // fails, and by then the loader has set the error.
  GError* error = nullptr;
  GdkPixbuf* picture =
      gdk_pixbuf_new_from_file((fs::path(WISKO_ICONS_DIR) / "32x32.png").c_str(), &error);
  ASSERT_NE(picture, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(picture), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(picture), 32);
  // The row copy below counts on four bytes per pixel, which holds only with an alpha channel.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(picture));
  std::vector<std::uint8_t> expected;
  const guint8* rows = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < 32; ++y) {
    // Rows in memory may be padded, so each one is found through the row stride. Copying just 32 *
    // 4 = 128 bytes leaves any padding out, and 32 such rows give the 4096 bytes expected below.
    const guint8* row = rows + y * gdk_pixbuf_get_rowstride(picture);
    expected.insert(expected.end(), row, row + 32 * 4);
  }
  // The row pointer refers to memory owned by the picture, so the picture may be released only
  // after the copy.
  g_object_unref(picture);
  auto pixels = window_icon_pixels();
  EXPECT_EQ(kWindowIconSize, 32);
  ASSERT_EQ(pixels.size(), 4096u);
  EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin(), pixels.end()), expected);
}

// The program is not one of an install (as /usr/bin's is where the package is installed).
TEST(LinkHandlerEntry, FallsBackToTheHomeDataFolderAndReportsFileSystemErrors) {
  TempDir home;
  // A relative XDG_DATA_HOME is ignored, as the base directory rules ask, and the files go under
  // .local/share in the home folder.
  auto plain = install_link_handler(
      "/opt/wisko/bin/wisko-desktop",
      platform::fixed_environment({{"HOME", home.path().string()}, {"XDG_DATA_HOME", "relative"}}));
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_TRUE(fs::exists(home.path() / ".local/share/applications/com.talverdine.wisko.desktop"));
  EXPECT_TRUE(
      fs::exists(home.path() / ".local/share/icons/hicolor/32x32/apps/com.talverdine.wisko.png"));

  // A file where the folder should be.
  std::ofstream(home.path() / "blocked") << "x";
  // The data folder is a regular file here, so no applications folder can be made below it. The
  // error has to carry the path, which the check for "blocked" relies on.
  auto blocked = install_link_handler(
      "/opt/wisko/bin/wisko-desktop",
      platform::fixed_environment(
          {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "blocked").string()}}));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("blocked"), std::string::npos)
      << blocked.error().message();

  // An icon theme that cannot take the icon does not keep the entry from being written.
  TempDir other;
  // The data folder itself is usable and only its icons name is taken by a file. The entry can
  // therefore be written while the theme folder cannot be made, and the call still reports
  // success.
  std::ofstream(other.path() / "icons") << "x";
  auto without_icon =
      install_link_handler("/opt/wisko/bin/wisko-desktop",
                           platform::fixed_environment({{"HOME", other.path().string()},
                                                        {"XDG_DATA_HOME", other.path().string()}}));
  ASSERT_TRUE(without_icon) << without_icon.error().chain();
  EXPECT_TRUE(*without_icon);
  EXPECT_TRUE(fs::exists(other.path() / "applications/com.talverdine.wisko.desktop"));
}

// An install: {prefix}/bin/wisko-desktop with the application entry under {prefix}/share.
struct Install {
  // This must stay the first member, because the two paths below are built from it and members are
  // initialized in the order of their declaration.
  TempDir prefix{"prefix"};
  fs::path program = prefix / "bin" / "wisko-desktop";
  fs::path entry = prefix / "share" / "applications" / "com.talverdine.wisko.desktop";
  // The entry names the program bare, without a path. No program file is created, since the tests
  // need only its path and the entry beside it.
  Install() { wisko_test::write_file(entry, link_handler_entry("wisko-desktop")); }
};

TEST(InstalledProgram, IsTheOneWithTheApplicationEntryBesideIt) {
  Install install;
  EXPECT_EQ(installed_entry(install.program), install.entry);
  EXPECT_EQ(installed_entry(install.prefix / "build" / "bin" / "wisko-desktop"), std::nullopt);
  EXPECT_EQ(installed_entry(install.prefix / "wisko-desktop"), std::nullopt);
  // The share folder beside lib does hold the entry, so here only the folder name, which is not
  // bin, rules the program out.
  EXPECT_EQ(installed_entry(install.prefix / "lib" / "wisko-desktop"), std::nullopt);
  // With the entry gone the same path no longer counts as installed, so the answer must come from
  // the disk at each call.
  fs::remove(install.entry);
  EXPECT_EQ(installed_entry(install.program), std::nullopt);
}

TEST(InstalledProgram, RemovesOnlyUserEntriesThatStartAnotherProgramByItsPath) {
  const fs::path program = "/usr/bin/wisko-desktop";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    bool remove;
  };
  // Unreadable entries are treated the other way round than in link_handler_needs_writing: there
  // "garbage" is overwritten, here it is left alone. A bare program name is kept because it gives
  // no path to another program. The old hidden entry goes even though it names this program, since
  // a user's entry takes precedence over the installed one and would keep it out of the menus.
  const std::vector<Case> cases = {
      {"none", std::nullopt, false},
      {"a build folder's", link_handler_entry("/home/ann/wisko/build/bin/wisko-desktop"), true},
      {"this program's", link_handler_entry(program), false},
      {"the program named bare, by a person",
       "[Desktop Entry]\nType=Application\nExec=wisko-desktop --x %u\n", false},
      {"the hidden one an earlier version wrote for it", earlier_entry(program.string()), true},
      {"no Exec", "[Desktop Entry]\nName=Wisko\n", false},
      {"not an entry", "garbage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_entry_shadows_install(c.existing, program), c.remove) << c.name;
  }
}

// What a run from a build folder left goes when the installed program starts, and nothing of its
// own takes its place: the install has the entry and the icons.
TEST(InstalledProgram, WritesNoUserEntryAndClearsAwayABuildFoldersCopies) {
  Install install;
  TempDir home;
  auto env = platform::fixed_environment(
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}});
  fs::path file = home.path() / "data" / "applications" / "com.talverdine.wisko.desktop";
  fs::path icons = home.path() / "data" / "icons" / "hicolor";

  // No application entry lies beside this path, so the call writes the user's copies. The
  // assertions that follow prove they exist, without which the later checks for their absence
  // would pass on an empty folder.
  auto built = install_link_handler("/home/ann/wisko/build/bin/wisko-desktop", env);
  ASSERT_TRUE(built) << built.error().chain();
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(fs::exists(icons / "256x256" / "apps" / "com.talverdine.wisko.png"));

  auto first = install_link_handler(install.program, env);
  ASSERT_TRUE(first) << first.error().chain();
  // False means that no entry was written; it does not mean that nothing changed, as the files
  // checked next were removed by this very call.
  EXPECT_FALSE(*first);
  EXPECT_FALSE(fs::exists(file));
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    EXPECT_FALSE(fs::exists(icons / size / "apps" / "com.talverdine.wisko.png")) << size;
  }
  // A further start finds nothing left to remove, and that must not count as an error.
  auto again = install_link_handler(install.program, env);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(file));

  // A person's own entry for the installed program stays.
  std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=wisko-desktop %u\n";
  wisko_test::write_file(file, own);
  ASSERT_TRUE(install_link_handler(install.program, env));
  EXPECT_EQ(read_file(file), own);
}

TEST(InstalledProgram, PointsLaunchAtLoginAtItselfWhereABuildFolderTurnedItOn) {
  Install install;
  TempDir home;
  auto env = platform::fixed_environment(
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "cfg").string()}});
  fs::path file = home.path() / "cfg" / "autostart" / "com.talverdine.wisko.desktop";
  const std::string built = autostart_entry("/home/ann/wisko/build/bin/wisko-desktop");
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    fs::path program;
    std::optional<std::string> after;  // nothing: unchanged
  };
  // Only an active entry that starts another program by its path is rewritten, and only when the
  // running program is an installed one. A missing entry must not be created, as that would turn
  // on launch at login unasked, and Hidden=true must survive for the same reason. The last case
  // runs a program with no application entry beside it, so it may not take over another program's
  // entry.
  const std::vector<Case> cases = {
      {"off", std::nullopt, install.program, std::nullopt},
      {"on for a build folder", built, install.program, autostart_entry(install.program)},
      {"on for this program", autostart_entry(install.program), install.program, std::nullopt},
      {"turned off by the desktop", built + "Hidden=true\n", install.program, std::nullopt},
      {"the program named bare", "[Desktop Entry]\nType=Application\nExec=wisko-desktop --hidden\n",
       install.program, std::nullopt},
      {"run from a build folder itself", autostart_entry("/opt/other/bin/wisko-desktop"),
       "/home/ann/wisko/build/bin/wisko-desktop", std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without the file, so nothing carries over from the one before. The error
    // code overload keeps a failed removal from throwing.
    fs::remove(file, ec);
    if (c.existing) wisko_test::write_file(file, *c.existing);
    auto moved = autostart_follow_install(c.program, env);
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().chain();
    // The expected text also serves as the expected answer: the call returns true exactly in the
    // cases that list a new text.
    EXPECT_EQ(*moved, c.after.has_value()) << c.name;
    if (c.existing) {
      // Where no new text is listed, the file must still hold the bytes it started with.
      EXPECT_EQ(read_file(file), c.after.value_or(*c.existing)) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.name;
    }
  }
}

TEST(LinkHandlerEntry, IsRegisteredForTheLinkSchemeWithAFixedCommand) {
  // The command is a list of separate words with no program path among them, so it stays the same
  // wherever the program lies. The third word is the file name install_link_handler writes, and
  // the fourth matches the entry's MimeType line; if either changes on one side only, links no
  // longer reach the program.
  EXPECT_EQ(link_handler_registration(),
            (std::vector<std::string>{"xdg-mime", "default", "com.talverdine.wisko.desktop",
                                      "x-scheme-handler/wisko"}));
}

}  // namespace
}  // namespace wisko_desktop::shell
