/*
 * Works out a readable device name and the downloads folder on a Linux host. The name comes from
 * the first usable source: the pretty host name in the machine info file, the environment, then
 * the hostname source, with a fixed fallback at the end. The downloads folder comes from the
 * user-dirs file, or is "Downloads" below home. Both files hold shell-style assignments and go
 * through the same small parser. A source that cannot be read counts as absent, so the search
 * moves on.
 */
#include "wisko_desktop/platform/host_facts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "wisko_desktop/platform/data_folder.hpp"
#include "wisko_desktop/platform/text.hpp"

extern char** environ;

namespace wisko_desktop::platform {

namespace {

// Caps the configuration files as well as the output of `hostname`.
constexpr std::size_t kSmallFileLimit = 64 * 1024;

// Splits at '-', drops empty pieces, and reads "Studios-MacBook-Pro" as "Studio's MacBook Pro".
std::string words_of_host_name(std::string_view raw) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= raw.size();) {
    std::size_t end = raw.find('-', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) pieces.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  std::size_t from = 0;
  // The possessive form needs a first piece of at least three letters ending in "s" and a second
  // that starts with a capital or "iP". So "build-server-2" only becomes "build server 2", and
  // "ws-Box" becomes "ws Box".
  if (pieces.size() >= 2 && pieces[0].size() > 2 && pieces[0].back() == 's' &&
      (pieces[1].starts_with("iP") || (pieces[1].front() >= 'A' && pieces[1].front() <= 'Z'))) {
    out.append(pieces[0].substr(0, pieces[0].size() - 1)).append("'s ").append(pieces[1]);
    from = 2;
  }
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (!out.empty()) out += ' ';
    out.append(pieces[i]);
  }
  return out;
}

std::string never_empty(std::string name) {
  return name.empty() ? std::string(kFallbackDeviceName) : name;
}

// The raw host name of the environment, or of `hostname`; nothing when neither gives one.
std::optional<std::string> raw_host_name(const DeviceNameSources& sources) {
  for (const char* variable : {"HOSTNAME", "COMPUTERNAME"}) {
    if (!sources.env) break;
    auto value = sources.env(variable);
    // A variable that is set ends the search even when it is empty; text that is not UTF-8 is
    // passed over.
    if (value && is_valid_utf8(*value)) return value;
  }
  if (!sources.hostname) return std::nullopt;
  auto output = sources.hostname();
  if (!output || !is_valid_utf8(*output)) return std::nullopt;
  std::string_view name = trim_whitespace(*output);
  while (name.ends_with(".local")) name.remove_suffix(6);
  // `name` is a view into `output`, so it is copied before that goes away.
  return std::string(name);
}

// One shell-style value: quoted parts joined, backslash escapes honoured. Nothing when a quote is
// left open.
std::optional<std::string> unquote(std::string_view value) {
  // Parts are joined until an unquoted blank: "My "'Box' # note gives My Box.
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == '\'') {
      std::size_t end = value.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(value.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= value.size()) return std::nullopt;
        char d = value[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Within double quotes a backslash escapes only these four characters; before any other it
        // stays in the value.
        if (d == '\\' && i + 1 < value.size() &&
            std::string_view("\\\"$`").find(value[i + 1]) != std::string_view::npos) {
          out += value[i + 1];
          i += 2;
          continue;
        }
        out += d;
        ++i;
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[i + 1];
      i += 2;
    } else if (c == ' ' || c == '\t') {
      // An unquoted blank ends the value; what follows may only be a comment.
      break;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// A value with a leading $HOME (quoted or not) replaced by `home`.
std::optional<std::string> value_of(std::string_view raw,
                                    const std::optional<std::filesystem::path>& home) {
  // Without a home folder, $HOME stays in the value as plain text.
  if (home) {
    bool quoted = raw.starts_with('"');
    std::string_view rest = raw.substr(quoted ? 1 : 0);
    for (std::string_view form : {"${HOME}", "$HOME"}) {
      if (!rest.starts_with(form)) continue;
      std::string_view after = rest.substr(form.size());
      // "$HOMEDIR" would be another variable.
      if (!after.empty() &&
          std::string_view("/\" \t").find(after.front()) == std::string_view::npos) {
        break;
      }
      std::string rest_of_value;
      // The opening quote was skipped to find $HOME, so it is put back to pair with the closing
      // one. With home /home/u, "$HOME/Files" leaves "/Files" in quotes, which unquotes to /Files
      // and gives /home/u/Files.
      if (quoted) rest_of_value.push_back('"');
      rest_of_value.append(after);
      auto tail = unquote(rest_of_value);
      if (!tail) return std::nullopt;
      return home->string() + *tail;
    }
  }
  return unquote(raw);
}

}  // namespace

std::string device_name_for(const std::optional<std::string>& set_name, const HostFacts& host) {
  // An empty chosen name counts as none.
  if (set_name && !set_name->empty()) return *set_name;
  return host.device_name();
}

std::string derive_device_name(const DeviceNameSources& sources) {
  // A computer name is used as written apart from trimming; only a host name is split into words.
  if (sources.computer_name) {
    if (auto name = sources.computer_name(); name && is_valid_utf8(*name)) {
      std::string_view trimmed = trim_whitespace(*name);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  auto raw = raw_host_name(sources);
  if (!raw || raw->empty()) return std::string(kFallbackDeviceName);
  // A host name made only of dashes leaves no words, hence the fallback here too.
  return never_empty(words_of_host_name(*raw));
}

// The last assignment of the key wins, as in a shell. If that one has an open quote the result is
// nothing, even when an earlier line was readable.
std::optional<std::string> assigned_value(std::string_view text, std::string_view key,
                                          const std::optional<std::filesystem::path>& home) {
  std::optional<std::string> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("export ")) line.remove_prefix(7);
    // The key must be followed directly by "=", so a longer name that begins with it does not
    // match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    found = value_of(line.substr(key.size() + 1), home);
  }
  return found;
}

std::optional<std::string> read_pretty_hostname(const std::filesystem::path& machine_info) {
  auto content = read_file_bounded(machine_info, kSmallFileLimit);
  // The outer check is for a failed read, the inner one for a missing file.
  if (!content || !*content) return std::nullopt;
  return assigned_value(**content, "PRETTY_HOSTNAME");
}

std::optional<std::filesystem::path> download_dir_from_user_dirs(
    std::string_view user_dirs, const std::filesystem::path& home) {
  auto value = assigned_value(user_dirs, "XDG_DOWNLOAD_DIR", home);
  // Relative values are refused, including one whose variable was not expanded.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  std::filesystem::path path = *value;
  // "$HOME/" names the home folder itself.
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// Runs `hostname` with its output on a pipe and gives up after two seconds in total. Output counts
// only if the pipe reached its end within the time and size limits; otherwise the child is killed.
// The child is waited for in both cases, so no zombie stays behind.
std::optional<std::string> run_hostname_command() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 does not inherit close-on-exec, so it survives into the program while
  // both original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char program[] = "hostname";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now; while it stayed open, the read below would never see
  // the end of the output.
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string output;
  bool complete = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (output.size() < kSmallFileLimit) {
    // Worked out anew each round, so slow output or interrupting signals cannot extend the two
    // seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that could not be found exits 127 from the spawned child.
  if (!complete || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) return std::nullopt;
  return output;
}

LinuxHostFacts::LinuxHostFacts(LinuxHostFactsOptions options) : options_(std::move(options)) {}

std::string LinuxHostFacts::device_name() const {
  DeviceNameSources sources;
  // Capturing `this` is enough because the sources are used only during the call below.
  sources.computer_name = [this] { return read_pretty_hostname(options_.machine_info); };
  sources.env = options_.env;
  sources.hostname = options_.hostname;
  return derive_device_name(sources);
}

// Fails only without a home folder; an unreadable or unhelpful user-dirs file leads to the
// default. Whether the folder exists is not checked.
wisko_base::Result<std::filesystem::path> LinuxHostFacts::downloads_folder() const {
  auto home = WISKO_TRY(home_folder(options_.env));
  auto config = xdg_folder(options_.env, "XDG_CONFIG_HOME", home, ".config");
  if (auto text = read_file_bounded(config / "user-dirs.dirs", kSmallFileLimit); text && *text) {
    if (auto named = download_dir_from_user_dirs(**text, home)) return *named;
  }
  return home / "Downloads";
}

}  // namespace wisko_desktop::platform
