/*
 * Turns launch at login on and off through a desktop entry in the user's autostart folder: it is
 * on while the entry exists without a Hidden=true line. For an installed program,
 * autostart_follow_install rewrites an enabled entry that starts another path.
 */
#include "wisko_desktop/shell/autostart.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "wisko_desktop/platform/data_folder.hpp"

namespace wisko_desktop::shell {

namespace fs = std::filesystem;

wisko_base::Result<fs::path> autostart_dir(const platform::EnvLookup& env) {
  // A relative XDG_CONFIG_HOME is ignored in favour of .config under the home folder.
  if (auto config = env("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart";
  }
  auto home = WISKO_TRY(platform::home_folder(env));
  return home / ".config" / "autostart";
}

std::string autostart_entry(const fs::path& program) {
  return desktop_entry(program, "--hidden",
                       "NoDisplay=true\n"
                       "X-GNOME-Autostart-enabled=true\n");
}

namespace {

bool hidden(std::string_view entry) {
  // The newline ties the match to a line's start, so "X-Hidden=true" does not count.
  return entry.find("\nHidden=true") != std::string_view::npos;
}

}  // namespace

wisko_base::Result<bool> autostart_follow_install(const fs::path& program,
                                                  const platform::EnvLookup& env) {
  if (!installed_entry(program)) return false;
  auto dir = WISKO_TRY(autostart_dir(env));
  auto text = WISKO_TRY(platform::read_file_bounded(dir / kDesktopFileName, 64 * 1024));
  // An absent or hidden entry is left alone, so launch at login is not turned back on.
  if (!text || hidden(*text)) return false;
  auto started = exec_program(*text);
  if (!started || !fs::path(*started).is_absolute() || *started == program.string()) return false;
  WISKO_TRY(write_desktop_file(dir, autostart_entry(program)));
  return true;
}

wisko_base::Status XdgAutostart::set_enabled(bool enabled) {
  auto dir = WISKO_TRY(autostart_dir(env_));
  fs::path file = dir / kDesktopFileName;
  if (!enabled) {
    std::error_code ec;
    fs::remove(file, ec);
    // Removing an absent file sets no error, so disabling twice succeeds.
    if (ec) return wisko_base::fail("removing " + file.string() + ": " + ec.message());
    return {};
  }
  return write_desktop_file(dir, autostart_entry(program_));
}

wisko_base::Result<bool> XdgAutostart::is_enabled() {
  auto dir = WISKO_TRY(autostart_dir(env_));
  auto text = WISKO_TRY(platform::read_file_bounded(dir / kDesktopFileName, 64 * 1024));
  if (!text) return false;
  return !hidden(*text);
}

}  // namespace wisko_desktop::shell
