/*
 * Builds, reads back and installs the desktop entry and theme icons through which a desktop starts
 * this program for its links. A path written into an Exec line gets quoting first and string
 * escaping second; exec_program takes both off in reverse order, so the path on disk can be
 * compared with the running program. install_link_handler drives the rest: for an installed
 * program it clears the user's copies away, otherwise it puts the icons in place, reads the
 * present entry and writes a new one when that entry is absent, outdated or starts something else.
 */
#include "wisko_desktop/shell/desktop_entry.hpp"

#include <system_error>

#include "wisko_base/log.hpp"
#include "wisko_desktop/platform/data_folder.hpp"

namespace wisko_desktop::shell {

namespace fs = std::filesystem;

namespace {

using wisko_base::fail;

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::shell");
  return log;
}

// An entry's string value as written: '\' and the line breaks escaped.
std::string string_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes string_escaped, and reads '\s' as a space as well.
std::string string_unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and stays as it is, which also keeps the ++i
    // below inside the text.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:  // not an escape the format knows: kept as written
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// The characters that need a backslash inside a quoted Exec word. exec_word writes by this set and
// exec_program reads by it, so a change here alters both directions together.
bool quote_escaped(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// The characters for which the entry format asks a word to be quoted, and the control
// characters, which no launcher should meet bare.
bool needs_quotes(std::string_view word) {
  for (char c : word) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and every
    // non-ASCII path would count as holding control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    if (std::string_view(" \"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  }
  // An empty word has to be quoted too, or it would vanish from the command line.
  return word.empty();
}

// `path` as an Exec word, in quotes when `quoted`.
std::string exec_word(std::string_view path, bool quoted) {
  std::string word = quoted ? "\"" : "";
  for (char c : path) {
    if (quoted && quote_escaped(c)) word += '\\';
    word += c;
    // A single '%' starts a field code such as %u, so a literal one is doubled, in or out of
    // quotes.
    if (c == '%') word += '%';
  }
  if (quoted) word += '"';
  // The string layer goes over the finished word: /a b$c is first quoted as "/a b\$c" and then
  // stored as "/a b\\$c".
  return string_escaped(word);
}

// Ends right after "Exec=", so the command line must be appended next. earlier_link_handler_entry
// is built from the same text: a change here would stop it matching files already on disk.
constexpr std::string_view kEntryHead =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Wisko\n"
    "Comment=Wisko — send files device to device\n"
    "Exec=";

std::string link_handler_extra(bool hidden) {
  return "Icon=" + std::string(kIconName) +
         "\n"
         "Categories=Network;FileTransfer;\n"
         "MimeType=" +
         std::string(kLinkMimeType) + ";\n" + (hidden ? "NoDisplay=true\n" : "") +
         "StartupNotify=false\n";
}

// The hidden entry that earlier versions wrote, its Exec always quoted.
std::string earlier_link_handler_entry(const fs::path& program) {
  // Compared byte for byte with the file found, so spacing and key order matter here.
  return std::string(kEntryHead) + exec_word(program.string(), true) + " %u\nTerminal=false\n" +
         link_handler_extra(true);
}

// $XDG_DATA_HOME when that is absolute, else ~/.local/share.
wisko_base::Result<fs::path> data_home(const platform::EnvLookup& env) {
  // An empty or relative value counts as unset and falls through to the home folder.
  if (auto data = env("XDG_DATA_HOME"); data && fs::path(*data).is_absolute())
    return fs::path(*data);
  auto home = WISKO_TRY(platform::home_folder(env));
  return home / ".local" / "share";
}

// The raw value of the Exec key in the [Desktop Entry] group.
std::optional<std::string_view> exec_value(std::string_view entry) {
  // The result is a view into `entry` and must not outlive it. The first Exec key of the group
  // wins; those of other groups, such as desktop actions, are passed over.
  bool in_group = false;
  while (!entry.empty()) {
    auto nl = entry.find('\n');
    std::string_view line = entry.substr(0, nl);
    // On a last line without a newline, nl + 1 would wrap to 0 and hand back the same text
    // forever, hence the explicit empty view.
    entry = nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != "Exec") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
  }
  return std::nullopt;
}

}  // namespace

// A plain path stays bare: /usr/bin/app is written as is, while /opt/my app/run gets quotes.
std::string exec_quoted(std::string_view path) { return exec_word(path, needs_quotes(path)); }

// The path that the entry's Exec line starts, without its arguments. Nothing comes back when there
// is no Exec key, a quote is left open, text is glued to the closing quote, or the word is empty.
std::optional<std::string> exec_program(std::string_view entry) {
  auto raw = exec_value(entry);
  if (!raw) return std::nullopt;
  // The string layer has to come off first: "/a b\\$c" %u becomes "/a b\$c" %u, and the loop below
  // then yields /a b$c.
  std::string value = string_unescaped(*raw);
  std::string word;
  std::size_t i = 0;
  if (!value.empty() && value.front() == '"') {
    for (i = 1;; ++i) {
      if (i >= value.size()) return std::nullopt;  // no closing quote
      char c = value[i];
      if (c == '"') break;
      // A backslash before any other character is an ordinary one and is kept.
      if (c == '\\' && i + 1 < value.size() && quote_escaped(value[i + 1])) c = value[++i];
      word += c;
    }
    ++i;
    if (i < value.size() && value[i] != ' ') return std::nullopt;
  } else {
    auto end = value.find(' ');
    word = value.substr(0, end);
  }
  if (word.empty()) return std::nullopt;
  std::string program;
  for (std::size_t k = 0; k < word.size(); ++k) {
    program += word[k];
    // Turns "%%" back into one '%'; a lone '%' is kept.
    if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
  }
  return program;
}

// `arguments` and `extra` go in unescaped, so field codes like %u keep their meaning. `extra` must
// be whole lines, each with its own newline.
std::string desktop_entry(const fs::path& program, std::string_view arguments,
                          std::string_view extra) {
  std::string text = std::string(kEntryHead) + exec_quoted(program.string());
  if (!arguments.empty()) {
    text += ' ';
    text += arguments;
  }
  text += "\nTerminal=false\n";
  text += extra;
  return text;
}

std::string link_handler_entry(const fs::path& program) {
  return desktop_entry(program, "%u", link_handler_extra(false));
}

bool link_handler_needs_writing(const std::optional<std::string>& existing,
                                const fs::path& program) {
  // The earlier hidden entry may already start this very program, so comparing paths alone would
  // leave it in place.
  if (!existing || *existing == earlier_link_handler_entry(program)) return true;
  auto started = exec_program(*existing);
  // Only the program is compared: an entry that was edited elsewhere but still starts this one is
  // left alone.
  return !started || *started != program.string();
}

wisko_base::Result<fs::path> applications_dir(const platform::EnvLookup& env) {
  return WISKO_TRY(data_home(env)) / "applications";
}

wisko_base::Result<fs::path> hicolor_dir(const platform::EnvLookup& env) {
  return WISKO_TRY(data_home(env)) / "icons" / "hicolor";
}

// Gives the number of files written. The first failure ends the loop, and icons written before it
// stay.
wisko_base::Result<int> install_icons(const fs::path& hicolor, std::span<const IconFile> icons) {
  int written = 0;
  for (const auto& icon : icons) {
    fs::path dir = hicolor / icon.size / "apps";
    fs::path file = dir / (std::string(kIconName) + ".png");
    std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    // The bound grows with the new icon: for one of 1,000 bytes it is 8,096.
    auto existing = WISKO_TRY(platform::read_file_bounded(file, 4 * bytes.size() + 4096));
    if (existing && *existing == bytes) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("creating " + dir.string() + ": " + ec.message());
    WISKO_TRY(platform::write_file_whole(file, bytes));
    ++written;
  }
  return written;
}

// An entry in the user's folder takes precedence over the system's. One that starts another
// absolute path would therefore hide the installed entry; one with a bare command name, an
// unreadable Exec or this same program does not count.
bool user_entry_shadows_install(const std::optional<std::string>& existing,
                                const fs::path& program) {
  if (!existing) return false;
  if (*existing == earlier_link_handler_entry(program)) return true;
  auto started = exec_program(*existing);
  return started && fs::path(*started).is_absolute() && *started != program.string();
}

wisko_base::Status write_desktop_file(const fs::path& dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return wisko_base::fail("creating " + dir.string() + ": " + ec.message());
  return platform::write_file_whole(dir / kDesktopFileName, text);
}

namespace {

wisko_base::Status remove_file(const fs::path& file) {
  std::error_code ec;
  // A missing file gives false with no error set, so removing what is not there succeeds.
  if (fs::remove(file, ec))
    logger().info("removed {}: the installed program has its own", file.string());
  if (ec) return fail("removing " + file.string() + ": " + ec.message());
  return {};
}

// What a run from a build folder left in the user's folders and an installed program does not
// want there.
wisko_base::Status remove_user_copies(const fs::path& program, const platform::EnvLookup& env,
                                      std::span<const IconFile> icons) {
  fs::path file = WISKO_TRY(applications_dir(env)) / kDesktopFileName;
  auto existing = WISKO_TRY(platform::read_file_bounded(file, 64 * 1024));
  if (user_entry_shadows_install(existing, program)) WISKO_TRY(remove_file(file));
  auto hicolor = WISKO_TRY(hicolor_dir(env));
  // The icons go whether or not the entry above was removed.
  for (const auto& icon : icons)
    WISKO_TRY(remove_file(hicolor / icon.size / "apps" / (std::string(kIconName) + ".png")));
  return {};
}

}  // namespace

// True means that a new entry was written; false covers both an entry that was already right and
// an installed program.
wisko_base::Result<bool> install_link_handler(const fs::path& program,
                                              const platform::EnvLookup& env,
                                              std::span<const IconFile> icons) {
  if (installed_entry(program)) {
    WISKO_TRY(remove_user_copies(program, env, icons));
    return false;
  }
  // Without its icon the entry still opens links: a failure here is only logged.
  auto hicolor = hicolor_dir(env);
  // A missing data folder is turned into the same kind of failure as a failed write, so one
  // warning serves both.
  auto put =
      hicolor ? install_icons(*hicolor, icons) : wisko_base::Result<int>(fail(hicolor.error()));
  if (!put) logger().warn("putting the icon into the icon theme: {}", put.error().chain());
  auto dir = WISKO_TRY(applications_dir(env));
  auto existing = WISKO_TRY(platform::read_file_bounded(dir / kDesktopFileName, 64 * 1024));
  // Unlike the icons, a failure to read or write the entry is returned to the caller.
  if (!link_handler_needs_writing(existing, program)) return false;
  WISKO_TRY(write_desktop_file(dir, link_handler_entry(program)));
  return true;
}

// Gives the command's words and runs nothing; the command makes the entry the default handler for
// the link type.
std::vector<std::string> link_handler_registration() {
  return {"xdg-mime", "default", std::string(kDesktopFileName), std::string(kLinkMimeType)};
}

}  // namespace wisko_desktop::shell
