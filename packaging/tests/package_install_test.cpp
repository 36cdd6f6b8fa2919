// The packages as a person and an administrator meet them: the files they install pass their
// validators, lintian finds no errors, and (as root) the desktop package installs with apt-get,
// its program starts from its application entry, shows its window and clears away what a run from
// a build folder left in the user's folders, and both packages remove cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "files/files.hpp"
#include "process/child_process.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/desktop_entry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_test::read_file;
using wisko_test::run_child;
using wisko_test::TempDir;
using wisko_test::write_file;

const fs::path kSource = WISKO_PACKAGING_DIR;
const std::string kEntryName = "com.talverdine.wisko.desktop";

// `command` run by the shell with its standard error joined to its output.
wisko_test::ChildRun run_shell(const std::string& command, std::chrono::milliseconds limit = 120s,
                               const std::vector<std::string>& env = {}) {
  auto r = run_child({"sh", "-c", command + " 2>&1"}, std::nullopt, limit, env);
  if (!r) return {.exit_status = -1, .output = r.error().message()};
  return *r;
}

std::string quoted(const fs::path& p) {
  std::string q(1, '\'');
  q += p.string();
  q += '\'';
  return q;
}

// The packages scripts/package wrote, when they are newer than the program they hold.
struct Packages {
  fs::path desktop, relay;
  std::string stale;  // why they cannot be used, for GTEST_SKIP
};

Packages built_packages() {
  auto arch = run_shell("dpkg --print-architecture", 10s);
  std::string a = arch.output.substr(0, arch.output.find('\n'));
  std::string suffix = std::string("_") + WISKO_APP_VERSION + "_";
  suffix += a;
  suffix += ".deb";
  Packages p{fs::path(WISKO_PACKAGE_DIR) / ("wisko-desktop" + suffix),
             fs::path(WISKO_PACKAGE_DIR) / ("wisko-relay" + suffix),
             {}};
  std::error_code ec;
  for (const auto& deb : {p.desktop, p.relay}) {
    if (!fs::exists(deb, ec)) {
      p.stale = deb.string() + " is missing: scripts/package builds it";
    } else if (fs::last_write_time(deb, ec) < fs::last_write_time(WISKO_PROGRAM, ec)) {
      p.stale = deb.string() + " is older than the program: scripts/package builds it again";
    }
  }
  return p;
}

// Each manual page formats without a warning from man, and names every option its program's
// --help lists, so that an option added to a program is added to its page too.
TEST(PackageFiles, TheManualPagesFormatAndNameEveryOption) {
  auto missing = wisko_test::missing_tools({"man"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  struct Page {
    const char* file;
    const char* program;
  };
  for (const Page& page :
       {Page{"wisko-desktop.1", WISKO_PROGRAM}, Page{"wisko-relay.8", WISKO_RELAY_PROGRAM}}) {
    SCOPED_TRACE(page.file);
    fs::path source = kSource / "man" / page.file;
    auto formatted = run_shell("MANWIDTH=80 man --warnings -l " + quoted(source) + " >/dev/null");
    EXPECT_EQ(formatted.exit_status, 0);
    EXPECT_EQ(formatted.output, "");
    auto help = run_shell(quoted(page.program) + " --help");
    ASSERT_EQ(help.exit_status, 0) << help.output;
    std::string text = read_file(source);
    std::regex option("(^|[ ,])(--[a-z][a-z-]*)");
    int seen = 0;
    for (std::sregex_iterator it(help.output.begin(), help.output.end(), option), end; it != end;
         ++it) {
      std::string name = (*it)[2];
      // As roff writes it: every hyphen escaped.
      std::string escaped;
      for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(text.find(escaped), std::string::npos) << name << " is not in the page";
      ++seen;
    }
    EXPECT_GT(seen, 1) << help.output;
  }
}

// The application entry that the package installs is the one the program writes for a run from
// a build folder, with the program named bare; each file passes its format's validator.
TEST(PackageFiles, TheEntryTheMetadataAndTheUnitPassTheirValidators) {
  EXPECT_EQ(read_file(kSource / "desktop" / kEntryName),
            wisko_desktop::shell::link_handler_entry("wisko-desktop"));
  auto missing =
      wisko_test::missing_tools({"desktop-file-validate", "appstreamcli", "systemd-analyze"});
  if (!missing.empty()) GTEST_SKIP() << missing;

  auto entry = run_shell("desktop-file-validate " + quoted(kSource / "desktop" / kEntryName));
  EXPECT_EQ(entry.exit_status, 0);
  EXPECT_EQ(entry.output, "");
  auto metainfo = run_shell("appstreamcli validate --no-net --pedantic " +
                            quoted(kSource / "desktop" / "com.talverdine.wisko.metainfo.xml"));
  EXPECT_EQ(metainfo.exit_status, 0) << metainfo.output;

  // verify wants the program where ExecStart names it: here the one just built. It exits 0 on an
  // unknown key, so nothing at all may be said.
  TempDir dir("unit");
  std::string unit = read_file(kSource / "relay" / "wisko-relay.service");
  auto at = unit.find("ExecStart=/usr/bin/wisko-relay ");
  ASSERT_NE(at, std::string::npos);
  unit.replace(at + 10, 20, WISKO_RELAY_PROGRAM);
  write_file(dir / "wisko-relay.service", unit);
  auto verified = run_shell("systemd-analyze verify " + quoted(dir / "wisko-relay.service"));
  EXPECT_EQ(verified.exit_status, 0);
  EXPECT_EQ(verified.output, "");
}

TEST(Package, LintianFindsNoErrors) {
  auto packages = built_packages();
  if (!packages.stale.empty()) GTEST_SKIP() << packages.stale;
  auto missing = wisko_test::missing_tools({"lintian"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  auto r = run_shell("lintian --fail-on error --tag-display-limit 0 " + quoted(packages.desktop) +
                         " " + quoted(packages.relay),
                     240s);
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output.find("E: "), std::string::npos) << r.output;
  // Both programs have their manual page, and lintian finds nothing to say about either page.
  EXPECT_EQ(r.output.find("no-manual-page"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("manpage-"), std::string::npos) << r.output;
  std::cout << r.output;
}

bool installed(const std::string& package) {
  auto r = run_shell("dpkg-query -W -f='${Status}' " + package, 10s);
  return r.exit_status == 0 && r.output.find("ok installed") != std::string::npos;
}

// Removes what the test installed, however the test ends.
struct Removal {
  ~Removal() {
    auto r = run_shell("dpkg --purge wisko-desktop wisko-relay", 120s);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_FALSE(fs::exists("/usr/bin/wisko-desktop"));
    EXPECT_FALSE(fs::exists("/usr/share/applications/" + kEntryName));
    EXPECT_FALSE(fs::exists("/usr/lib/systemd/system/wisko-relay.service"));
  }
};

TEST(Package, InstallsStartsFromItsEntryAndRemoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  auto packages = built_packages();
  if (!packages.stale.empty()) GTEST_SKIP() << packages.stale;
  // On a person's machine an installed package is theirs, and stays. In CI it can only be one a
  // run that died mid-test left behind, and a skip would hide this test from every later run.
  const char* ci = std::getenv("CI");
  for (const char* p : {"wisko-desktop", "wisko-relay"}) {
    if (!installed(p)) continue;
    if (ci && std::string(ci) == "true") {
      FAIL() << p << " is installed on this machine (left by an earlier run?): "
             << "remove it with dpkg --purge wisko-desktop wisko-relay";
    }
    GTEST_SKIP() << p << " is installed on this machine: left as it is";
  }
  auto missing = wisko_test::missing_tools(
      {"apt-get", "gio", "xvfb-run", "dbus-run-session", "xdotool", "import", "systemd-analyze"});
  if (!missing.empty()) GTEST_SKIP() << missing;

  // The library dependencies are those dpkg-shlibdeps found, with their versions.
  auto depends = run_shell("dpkg-deb -f " + quoted(packages.desktop) + " Depends", 10s);
  EXPECT_NE(depends.output.find("libwebkit2gtk-4.1-0 (>= "), std::string::npos) << depends.output;
  EXPECT_NE(depends.output.find("libc6 (>= "), std::string::npos) << depends.output;

  Removal removal;
  auto install =
      run_shell("apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 " +
                    quoted(packages.desktop) + " " + quoted(packages.relay),
                360s, {"DEBIAN_FRONTEND=noninteractive"});
  ASSERT_EQ(install.exit_status, 0) << install.output;
  for (const char* file :
       {"/usr/bin/wisko-desktop", "/usr/bin/wisko-relay",
        "/usr/share/applications/com.talverdine.wisko.desktop",
        "/usr/share/metainfo/com.talverdine.wisko.metainfo.xml",
        "/usr/share/icons/hicolor/32x32/apps/com.talverdine.wisko.png",
        "/usr/share/icons/hicolor/128x128/apps/com.talverdine.wisko.png",
        "/usr/share/icons/hicolor/256x256/apps/com.talverdine.wisko.png",
        "/usr/share/icons/hicolor/scalable/apps/com.talverdine.wisko.svg",
        "/usr/share/doc/wisko-desktop/copyright", "/usr/lib/systemd/system/wisko-relay.service"}) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  // The relay's unit is there and enabled by nobody.
  auto verified = run_shell("systemd-analyze verify /usr/lib/systemd/system/wisko-relay.service");
  EXPECT_EQ(verified.exit_status, 0);
  EXPECT_EQ(verified.output, "");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/multi-user.target.wants/wisko-relay.service"));

  // A person's folders after a run from a build folder: its entry, which hides the installed
  // one, its icon, and launch at login turned on for it.
  TempDir root("installed");
  for (const char* d : {"home", "config", "data", "cache", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path build_program = "/home/ann/wisko/build/bin/wisko-desktop";
  const fs::path user_entry = root / "data" / "applications" / kEntryName;
  const fs::path user_icon = root / "data/icons/hicolor/32x32/apps/com.talverdine.wisko.png";
  const fs::path autostart = root / "config" / "autostart" / kEntryName;
  write_file(user_entry, wisko_desktop::shell::link_handler_entry(build_program));
  write_file(user_icon, "an icon");
  write_file(autostart, wisko_desktop::shell::autostart_entry(build_program));

  auto directory = wisko_test::FakeDirectory::start();
  fs::path shot = fs::path(WISKO_PACKAGE_DIR) / "tests" / "installed-window.png";
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),           "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),  "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(), "WISKO_API_BASE=" + directory->base_url(),
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
  };
  auto session = run_child({"timeout", "90", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
                            "dbus-run-session", "--", "bash", WISKO_SESSION_SCRIPT, shot.string()},
                           std::nullopt, 120s, env);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->exit_status, 0) << session->output;
  EXPECT_NE(session->output.find(" /usr/bin/wisko-desktop\n"), std::string::npos)
      << session->output;
  EXPECT_NE(session->output.find("\nstopped\n"), std::string::npos) << session->output;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);

  // The installed program uses the installed entry and icons: the build folder's are gone, and
  // none of its own took their place; launch at login now starts the installed program.
  EXPECT_FALSE(fs::exists(user_entry));
  EXPECT_FALSE(fs::exists(user_icon));
  EXPECT_EQ(read_file(autostart), wisko_desktop::shell::autostart_entry("/usr/bin/wisko-desktop"));
}

}  // namespace
