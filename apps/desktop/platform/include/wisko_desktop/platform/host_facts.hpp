#pragma once
// Facts about this computer and its user that the engine derives settings from: the name this
// device goes by when the user has set none, and the user's Downloads folder.
// `HostFacts` is the seam: `LinuxHostFacts` reads the machine, `FakeHostFacts` answers what a test
// says. Every call derives its answer anew (nothing is cached) and may run the `hostname`
// program; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"
#include "wisko_desktop/platform/environment.hpp"

namespace wisko_desktop::platform {

// The name of a device that has no better one. A derived name is never empty.
inline constexpr std::string_view kFallbackDeviceName = "My computer";

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The name derived for this device; never empty.
  virtual std::string device_name() const = 0;
  // The user's Downloads folder, always an absolute path (it need not exist). Fails only when no
  // home folder is known.
  virtual wisko_base::Result<std::filesystem::path> downloads_folder() const = 0;
};

// The name a device goes by: `set_name` when it is set and not empty, else the derived one.
std::string device_name_for(const std::optional<std::string>& set_name, const HostFacts& host);

// Where a derived device name comes from, in the order they are asked. A source that gives
// nothing did not answer.
struct DeviceNameSources {
  // The computer's display name (on Linux PRETTY_HOSTNAME of /etc/machine-info).
  std::function<std::optional<std::string>()> computer_name;
  // HOSTNAME, then COMPUTERNAME.
  EnvLookup env;
  // The standard output of the `hostname` program; nothing when it did not run.
  std::function<std::optional<std::string>()> hostname;
};

// The device name derived from the sources: the computer name trimmed; else HOSTNAME or
// COMPUTERNAME as set; else the host name trimmed and without its trailing ".local"s; a host or
// variable name is then split at '-' and read as words ("Studios-MacBook-Pro" gives
// "Studio's MacBook Pro", "studio-mac" gives "studio mac"). Never empty: "My computer" when
// nothing gives a name.
std::string derive_device_name(const DeviceNameSources& sources);

// The value assigned to `key` in a file of shell-style assignments (KEY=value, KEY="value",
// KEY='value', comments): the last assignment wins. Nothing when the key is not assigned or its
// value is not well quoted. With `home`, a leading "$HOME" or "${HOME}" is replaced by it.
std::optional<std::string> assigned_value(std::string_view text, std::string_view key,
                                          const std::optional<std::filesystem::path>& home = {});

// PRETTY_HOSTNAME from a machine-info file; nothing when the file or the key is missing.
std::optional<std::string> read_pretty_hostname(const std::filesystem::path& machine_info);

// The Downloads folder named by the text of a user-dirs.dirs file (XDG_DOWNLOAD_DIR, "$HOME/..."
// or an absolute path); nothing when it names none or names a relative path.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view user_dirs,
                                                                 const std::filesystem::path& home);

// Runs `hostname` without arguments and gives its standard output; nothing when it did not run,
// failed to start, or gave no answer within 2 s.
std::optional<std::string> run_hostname_command();

struct LinuxHostFactsOptions {
  std::filesystem::path machine_info = "/etc/machine-info";
  EnvLookup env = process_environment();
  std::function<std::optional<std::string>()> hostname = run_hostname_command;
};

class LinuxHostFacts final : public HostFacts {
 public:
  explicit LinuxHostFacts(LinuxHostFactsOptions options = {});
  std::string device_name() const override;
  // $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs) names it, as `xdg-user-dir
  // DOWNLOAD` reads it; else ~/Downloads.
  wisko_base::Result<std::filesystem::path> downloads_folder() const override;

 private:
  LinuxHostFactsOptions options_;
};

// Answers with what the test set. Not thread-safe against changes of its fields.
class FakeHostFacts final : public HostFacts {
 public:
  std::string name = "Test computer";
  std::filesystem::path downloads = "/tmp/wisko-test-downloads";

  std::string device_name() const override { return name; }
  wisko_base::Result<std::filesystem::path> downloads_folder() const override { return downloads; }
};

}  // namespace wisko_desktop::platform
