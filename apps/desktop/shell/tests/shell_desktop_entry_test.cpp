// Desktop entries: the Exec quoting for awkward program paths, the link handler entry, the
// decision to write it again, and writing it into the applications folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.hpp"
#include "wisko_desktop/platform/environment.hpp"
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

const std::vector<PathCase>& path_cases() {
  static const std::vector<PathCase> cases = {
      {"plain", "/usr/bin/wisko-desktop", R"("/usr/bin/wisko-desktop")"},
      {"spaces", "/opt/my apps/wisko desktop", R"("/opt/my apps/wisko desktop")"},
      {"double quote", "/a/b\"c", R"("/a/b\\"c")"},
      {"dollar and backtick", "/a/$HOME/`x`", R"("/a/\\$HOME/\\`x\\`")"},
      {"backslash", "/a\\b", R"("/a\\\\b")"},
      {"percent", "/a/100%u", R"("/a/100%%u")"},
      {"line break", "/a/b\nc", R"("/a/b\nc")"},
      {"tab", "/a/b\tc", R"("/a/b\tc")"},
      {"non-ascii", "/home/zoë/Wisko — app/wisko", R"("/home/zoë/Wisko — app/wisko")"},
  };
  return cases;
}

TEST(ExecQuoting, WritesEachPathAsTheEntryFormatAsks) {
  for (const auto& c : path_cases()) {
    EXPECT_EQ(exec_quoted(c.path), c.exec) << c.name;
    EXPECT_NE(autostart_entry(c.path).find("\nExec=" + c.exec + " --hidden\n"), std::string::npos)
        << c.name;
    EXPECT_NE(link_handler_entry(c.path).find("\nExec=" + c.exec + " %u\n"), std::string::npos)
        << c.name;
  }
}

// What a desktop reads back from every entry the program writes is the program's own path.
TEST(ExecQuoting, EveryEntryStartsTheProgramItWasWrittenFor) {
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

TEST(LinkHandlerEntry, OpensLinksWithTheProgramAndStaysOutOfMenus) {
  EXPECT_EQ(link_handler_entry("/opt/wisko dir/wisko-desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Wisko\n"
            "Comment=Wisko — send files device to device\n"
            "Exec=\"/opt/wisko dir/wisko-desktop\" %u\n"
            "Terminal=false\n"
            "Icon=com.talverdine.wisko\n"
            "Categories=Network;FileTransfer;\n"
            "MimeType=x-scheme-handler/wisko;\n"
            "NoDisplay=true\n"
            "StartupNotify=false\n");
}

TEST(LinkHandlerEntry, IsWrittenWhenMissingOrWhenItStartsAnotherProgram) {
  const fs::path program = "/opt/wisko/wisko-desktop";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    bool write;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"this program's", link_handler_entry(program), false},
      {"this program, written by hand",
       "[Desktop Entry]\nType=Application\nExec=/opt/wisko/wisko-desktop %u\n", false},
      {"a moved program", link_handler_entry("/usr/local/bin/wisko-desktop"), true},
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

  auto first = install_link_handler("/opt/a/wisko-desktop", env);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_file(file), link_handler_entry("/opt/a/wisko-desktop"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same program again: the entry stays as it is, even one a person edited.
  std::ofstream(file, std::ios::app) << "X-Edited=true\n";
  auto again = install_link_handler("/opt/a/wisko-desktop", env);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_FALSE(*again);
  EXPECT_NE(read_file(file).find("X-Edited=true\n"), std::string::npos);

  // The program moved: the entry follows it.
  auto moved = install_link_handler("/opt/b/wisko-desktop", env);
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read_file(file), link_handler_entry("/opt/b/wisko-desktop"));
}

TEST(LinkHandlerEntry, FallsBackToTheHomeDataFolderAndReportsFileSystemErrors) {
  TempDir home;
  auto plain = install_link_handler(
      "/usr/bin/wisko-desktop",
      platform::fixed_environment({{"HOME", home.path().string()}, {"XDG_DATA_HOME", "relative"}}));
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_TRUE(fs::exists(home.path() / ".local/share/applications/com.talverdine.wisko.desktop"));

  // A file where the folder should be.
  std::ofstream(home.path() / "blocked") << "x";
  auto blocked = install_link_handler(
      "/usr/bin/wisko-desktop",
      platform::fixed_environment(
          {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "blocked").string()}}));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("blocked"), std::string::npos)
      << blocked.error().message();
}

TEST(LinkHandlerEntry, IsRegisteredForTheLinkSchemeWithAFixedCommand) {
  EXPECT_EQ(link_handler_registration(),
            (std::vector<std::string>{"xdg-mime", "default", "com.talverdine.wisko.desktop",
                                      "x-scheme-handler/wisko"}));
}

}  // namespace
}  // namespace wisko_desktop::shell
