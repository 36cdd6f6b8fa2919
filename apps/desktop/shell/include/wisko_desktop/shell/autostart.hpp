#pragma once
// Launch at login: an XDG autostart entry that starts the program with "--hidden".
// Any thread; calls that change the entry take turns on the caller's side (the main thread).

#include <filesystem>

#include "wisko_base/error.hpp"
#include "wisko_desktop/platform/environment.hpp"
#include "wisko_desktop/shell/desktop_entry.hpp"

namespace wisko_desktop::shell {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual wisko_base::Status set_enabled(bool enabled) = 0;
  virtual wisko_base::Result<bool> is_enabled() = 0;
};

// The folder of autostart entries: $XDG_CONFIG_HOME/autostart when that is absolute, else
// ~/.config/autostart.
wisko_base::Result<std::filesystem::path> autostart_dir(const platform::EnvLookup& env);

// The entry's text for the program at `program`.
std::string autostart_entry(const std::filesystem::path& program);

// At the start of an installed program (installed_entry): an enabled autostart entry that starts
// another program by its full path (a run from a build folder wrote it) is written again for
// `program`, so that login starts the installed one; whether it was. Nothing for a program run from
// its build folder: launch at login changes only when the person changes it.
wisko_base::Result<bool> autostart_follow_install(const std::filesystem::path& program,
                                                  const platform::EnvLookup& env);

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path program, platform::EnvLookup env)
      : program_(std::move(program)), env_(std::move(env)) {}
  // Writes the entry (whole or not at all), or removes it; a missing entry is disabled already.
  wisko_base::Status set_enabled(bool enabled) override;
  // True when the entry exists and is not marked hidden.
  wisko_base::Result<bool> is_enabled() override;

 private:
  std::filesystem::path program_;
  platform::EnvLookup env_;
};

}  // namespace wisko_desktop::shell
