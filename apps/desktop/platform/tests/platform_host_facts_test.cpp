// The device name and the Downloads folder, from tables of what a machine may say.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "wisko_desktop/platform/host_facts.hpp"
#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::platform {
namespace {

using Text = std::optional<std::string>;

// What each source says and the name that must come out of it. An empty optional means that the
// source gives nothing, which differs from an empty string.
struct NameCase {
  const char* name;
  Text computer_name;
  std::map<std::string, std::string> env;
  Text hostname;
  std::string expected;
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class DeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, IsDerivedStepByStep) {
  const NameCase& c = GetParam();
  int hostname_runs = 0;
  // The sources are the computer name, the environment and the hostname command. The last one
  // counts its runs, so the test can tell whether it was asked at all.
  DeviceNameSources sources{[&] { return c.computer_name; }, fixed_environment(c.env),
                            [&] {
                              ++hostname_runs;
                              return c.hostname;
                            }};
  EXPECT_EQ(derive_device_name(sources), c.expected);
  // Being present is what counts, even with an empty value: HOSTNAME="" gives "My computer" and
  // the command's "box" is not used.
  bool from_env = c.env.count("HOSTNAME") || c.env.count("COMPUTERNAME");
  if (from_env) {
    EXPECT_EQ(hostname_runs, 0) << "a set variable spares the command";
  }
}

const std::map<std::string, std::string> kNoEnv;

// A computer name is just trimmed. The other sources are split at dashes, empty pieces dropped,
// and the rest joined by spaces. If the first piece ends in s and is long enough, that s becomes
// 's before a capitalised piece or iPad: "Studios-MacBook-Pro" gives "Studio's MacBook Pro", while
// "Shops-laptop", "Xs-Mac" and "Studios-iMac" get no apostrophe. The rule looks at letters, not
// meaning, so "Class-MacBook" turns into "Clas's MacBook". Command output is trimmed and loses
// repeated .local endings; a variable keeps its leading space.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceName,
    ::testing::Values(
        NameCase{
            "ComputerNameTrimmedOnly", "  Ada's Laptop-Pro \n", {}, "other", "Ada's Laptop-Pro"},
        NameCase{"BlankComputerNameFallsThrough", " \t", {}, "studio-mac", "studio mac"},
        NameCase{"ComputerNameNotUtf8FallsThrough", "\xff", {}, "box", "box"},
        NameCase{"HostnameVariableAsSet",
                 {},
                 {{"HOSTNAME", " Studios-MacBook-Pro"}},
                 {},
                 " Studio's MacBook Pro"},
        NameCase{"EmptyHostnameVariable", {}, {{"HOSTNAME", ""}}, "box", "My computer"},
        NameCase{"ComputernameVariable", {}, {{"COMPUTERNAME", "Labs-iPad"}}, {}, "Lab's iPad"},
        NameCase{"HostnameVariableNotUtf8",
                 {},
                 {{"HOSTNAME", "\xc3"}, {"COMPUTERNAME", "pc"}},
                 {},
                 "pc"},
        NameCase{"HostnameCommand", {}, {}, "Classs-MacBook-Air\n", "Class's MacBook Air"},
        NameCase{"OneLetterDropped", {}, {}, "Class-MacBook", "Clas's MacBook"},
        NameCase{"LowercaseSecondPiece", {}, {}, "Shops-laptop", "Shops laptop"},
        NameCase{"FirstPieceTooShort", {}, {}, "Xs-Mac", "Xs Mac"},
        NameCase{"EmptyPiecesDropped", {}, {}, "office--printer-", "office printer"},
        NameCase{"LocalSuffixesRemoved", {}, {}, " Studios-iMac.local.local \n", "Studios iMac"},
        NameCase{"OnlyDashesIsNeverEmpty", {}, {}, "---", "My computer"},
        NameCase{"CommandDidNotRun", {}, {}, {}, "My computer"},
        NameCase{"CommandOutputNotUtf8", {}, {}, "\xfe\xff", "My computer"},
        NameCase{"CommandOutputBlank", {}, {}, "\n", "My computer"}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceNameFor, ASetNameWinsUnlessEmpty) {
  FakeHostFacts host;
  host.name = "derived";
  // A name that was set is returned with its spaces, unlike the computer name, which is trimmed.
  EXPECT_EQ(device_name_for(std::string(" mine "), host), " mine ");
  EXPECT_EQ(device_name_for(std::string(), host), "derived");
  EXPECT_EQ(device_name_for(std::nullopt, host), "derived");
}

struct UserDirsCase {
  const char* name;
  const char* text;
  // When this is empty, download_dir_from_user_dirs() must return nothing, and choosing another
  // folder is left to its caller.
  Text expected;  // nothing: the file names no usable folder
};
void PrintTo(const UserDirsCase& c, std::ostream* out) { *out << c.name; }

class UserDirs : public ::testing::TestWithParam<UserDirsCase> {};

TEST_P(UserDirs, NameTheDownloadsFolder) {
  const UserDirsCase& c = GetParam();
  // The home folder is passed in, so $HOME in the text stands for /home/ada whoever runs the test.
  auto found = download_dir_from_user_dirs(c.text, "/home/ada");
  if (c.expected) {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->string(), *c.expected);
  } else {
    // The streamed part is evaluated only when the check fails, that is when found holds a path,
    // so the dereference has a value to read.
    EXPECT_FALSE(found) << found->string();
  }
}

// The value follows shell quoting. Double quotes expand $HOME and ${HOME} and undo backslash
// escapes, single quotes keep $HOME as text, and an unquoted value ends before the comment. Both
// the key and the variable must match as whole names, so XDG_DOWNLOAD_DIRS and $HOMEDIR do not
// count. A result that is relative, empty or lacks its closing quote is refused, and a later
// assignment replaces an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserDirs,
    ::testing::Values(
        UserDirsCase{"HomeRelativeQuoted", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
                     "/home/ada/Downloads"},
        UserDirsCase{"WrittenByTheTool",
                     "# This file is written by xdg-user-dirs-update\n"
                     "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
                     "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
                     "/home/ada/Téléchargements"},
        UserDirsCase{"BracedHome", "XDG_DOWNLOAD_DIR=\"${HOME}/dl\"", "/home/ada/dl"},
        UserDirsCase{"Absolute", "XDG_DOWNLOAD_DIR=\"/data/in box\"", "/data/in box"},
        UserDirsCase{"UnquotedAbsolute", "XDG_DOWNLOAD_DIR=/data/dl # where files land",
                     "/data/dl"},
        UserDirsCase{"SingleQuoted", "XDG_DOWNLOAD_DIR='/data/$HOME'", "/data/$HOME"},
        UserDirsCase{"EscapedQuote", "XDG_DOWNLOAD_DIR=\"$HOME/say \\\"hi\\\"\"",
                     "/home/ada/say \"hi\""},
        UserDirsCase{"HomeItself", "XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/ada"},
        UserDirsCase{"LastAssignmentWins",
                     "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/ada/b"},
        UserDirsCase{"RelativeRefused", "XDG_DOWNLOAD_DIR=\"Downloads\"", {}},
        UserDirsCase{"OtherVariableRefused", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/dl\"", {}},
        UserDirsCase{"OpenQuoteRefused", "XDG_DOWNLOAD_DIR=\"$HOME/dl", {}},
        UserDirsCase{"EmptyRefused", "XDG_DOWNLOAD_DIR=\"\"", {}},
        UserDirsCase{"CommentedOut", "# XDG_DOWNLOAD_DIR=\"/data/dl\"", {}},
        UserDirsCase{"OtherKeyOnly", "XDG_DOWNLOAD_DIRS=\"/data/dl\"\nXDG_MUSIC_DIR=\"/m\"", {}},
        UserDirsCase{"EmptyFile", "", {}}),
    [](const auto& info) { return info.param.name; });

// Holds the machine-info and user-dirs files that a test writes, and goes away with them at the
// end of its scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/wisko-host-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates missing parents such as .config first. The stream closes at the end of its statement, so
// the next read sees the whole text, and a second call replaces the first one's content.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(LinuxHostFacts, ReadsPrettyHostnameFromMachineInfo) {
  TempDir dir;
  // Nothing is written here yet, so the first question to the host meets a missing file.
  auto info = dir.path() / "machine-info";
  LinuxHostFactsOptions options;
  options.machine_info = info;
  options.env = fixed_environment({{"HOSTNAME", "from-env"}});
  options.hostname = [] { return Text("from-command"); };
  // The same host answers all four questions below while the file changes in between, so the file
  // must be read again for each call and its result not be kept.
  LinuxHostFacts host(options);

  // The variable goes through the dash rule: "from-env" becomes "from env". The command's answer
  // would read "from command", which shows that it was not used.
  EXPECT_EQ(host.device_name(), "from env") << "no file: the environment";
  // The wanted key stands between two others, and its escaped quotes must come out as plain
  // quotes.
  write(info, "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Work\\\" Laptop\"\nDEPLOYMENT=x\n");
  EXPECT_EQ(host.device_name(), "Ada's \"Work\" Laptop");
  write(info, "PRETTY_HOSTNAME=\n");
  EXPECT_EQ(host.device_name(), "from env") << "set but empty";
  write(info, "ICON_NAME=computer\n");
  EXPECT_EQ(host.device_name(), "from env") << "not set";
}

TEST(LinuxHostFacts, RunsTheRealHostnameCommand) {
  auto output = run_hostname_command();
  ASSERT_TRUE(output) << "hostname is part of every Debian system";
  // The name depends on the machine, so the test asks just for some text that is not white space.
  EXPECT_FALSE(trim_whitespace(*output).empty());
  LinuxHostFactsOptions options;
  // With no file and no variables, the name can come from the default hostname command or, failing
  // that, the fixed fallback, so it is not empty.
  options.machine_info = "/nonexistent/machine-info";
  options.env = fixed_environment({});
  EXPECT_FALSE(LinuxHostFacts(options).device_name().empty());
}

// Paths are written relative to the test's folder because its name is not known until the test
// runs.
struct DownloadsCase {
  const char* name;
  std::map<std::string, std::string> env;  // HOME is the test's folder unless given
  const char* user_dirs_at;                // relative to the test's folder, or "" for no file
  const char* user_dirs;
  const char* expected;  // relative to the test's folder
};
void PrintTo(const DownloadsCase& c, std::ostream* out) { *out << c.name; }

class Downloads : public ::testing::TestWithParam<DownloadsCase> {};

TEST_P(Downloads, ComeFromUserDirsElseHome) {
  const DownloadsCase& c = GetParam();
  TempDir dir;
  // The parameter is const and shared by the suite, so the values are filled in on a copy.
  auto env = c.env;
  for (auto& [k, v] : env) {
    // A leading "@" stands for the test's folder: "@cfg" becomes "<folder>/cfg". A value without
    // it stays relative, which one case needs.
    if (v.starts_with("@")) v = (dir.path() / v.substr(1)).string();
  }
  // try_emplace() leaves a HOME given by the case alone and adds the test's folder otherwise.
  env.try_emplace("HOME", dir.path().string());
  if (*c.user_dirs_at) write(dir.path() / c.user_dirs_at, c.user_dirs);
  LinuxHostFactsOptions options;
  options.env = fixed_environment(env);
  auto folder = LinuxHostFacts(options).downloads_folder();
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(*folder, dir.path() / c.expected);
}

// The file names a folder other than Downloads in the cases where it must be used, so a wrong
// fallback to HOME/Downloads cannot pass. A relative XDG_CONFIG_HOME is ignored and .config is
// read in its place; a relative entry in the file leads to the fallback.
INSTANTIATE_TEST_SUITE_P(Cases, Downloads,
                         ::testing::Values(DownloadsCase{"NoFile", {}, "", "", "Downloads"},
                                           DownloadsCase{"DefaultConfigHome",
                                                         {},
                                                         ".config/user-dirs.dirs",
                                                         "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"",
                                                         "Incoming"},
                                           DownloadsCase{"ConfigHomeVariable",
                                                         {{"XDG_CONFIG_HOME", "@cfg"}},
                                                         "cfg/user-dirs.dirs",
                                                         "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"",
                                                         "Elsewhere"},
                                           DownloadsCase{"RelativeConfigHomeIgnored",
                                                         {{"XDG_CONFIG_HOME", "cfg"}},
                                                         ".config/user-dirs.dirs",
                                                         "XDG_DOWNLOAD_DIR=\"$HOME/Dot\"",
                                                         "Dot"},
                                           DownloadsCase{"RelativeEntryFallsBack",
                                                         {},
                                                         ".config/user-dirs.dirs",
                                                         "XDG_DOWNLOAD_DIR=\"Downloads2\"",
                                                         "Downloads"}),
                         [](const auto& info) { return info.param.name; });

TEST(Downloads, HomeFromThePasswordDatabaseWhenHomeIsRelative) {
  LinuxHostFactsOptions options;
  // A relative HOME cannot be used, so the home folder is looked up for the current user. It
  // differs between machines, and just the last part of the path is compared.
  options.env = fixed_environment({{"HOME", "relative/home"}});
  auto folder = LinuxHostFacts(options).downloads_folder();
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_TRUE(folder->is_absolute()) << folder->string();
  EXPECT_EQ(folder->filename(), "Downloads");
}

TEST(Text, TrimsUnicodeWhiteSpaceAndChecksUtf8) {
  // U+00A0 and U+3000 take several bytes in UTF-8, so trimming has to go by characters, not bytes.
  // White space inside a name stays.
  EXPECT_EQ(trim_whitespace("\t\u00a0 name \u3000\n"), "name");
  EXPECT_EQ(trim_whitespace("\u2003"), "");
  EXPECT_EQ(trim_whitespace("a b"), "a b");
  EXPECT_EQ(trim_whitespace("é "), "é");
  EXPECT_TRUE(is_valid_utf8("Zoë 😀"));
  // These two bytes would decode to "/", which must be written as one byte. A decoder that
  // accepted them would allow two spellings of the same character.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf")) << "overlong";
  // The bytes decode to U+D800, which is reserved for UTF-16 pairs and is no character of its own.
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80")) << "surrogate";
  // This would be U+110000, one past the last code point.
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80")) << "past U+10FFFF";
  // 0xe2 announces three bytes, but the text ends after two.
  EXPECT_FALSE(is_valid_utf8("abc\xe2\x82")) << "cut short";
}

}  // namespace
}  // namespace wisko_desktop::platform
