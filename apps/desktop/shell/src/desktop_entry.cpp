#include "wisko_desktop/shell/desktop_entry.hpp"

#include <system_error>

#include "wisko_desktop/platform/data_folder.hpp"

namespace wisko_desktop::shell {

namespace fs = std::filesystem;

namespace {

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

std::string string_unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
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

bool quote_escaped(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// The raw value of the Exec key in the [Desktop Entry] group.
std::optional<std::string_view> exec_value(std::string_view entry) {
  bool in_group = false;
  while (!entry.empty()) {
    auto nl = entry.find('\n');
    std::string_view line = entry.substr(0, nl);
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

std::string exec_quoted(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (quote_escaped(c)) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return string_escaped(quoted);
}

std::optional<std::string> exec_program(std::string_view entry) {
  auto raw = exec_value(entry);
  if (!raw) return std::nullopt;
  std::string value = string_unescaped(*raw);
  std::string word;
  std::size_t i = 0;
  if (!value.empty() && value.front() == '"') {
    for (i = 1;; ++i) {
      if (i >= value.size()) return std::nullopt;  // no closing quote
      char c = value[i];
      if (c == '"') break;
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
    if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
  }
  return program;
}

std::string desktop_entry(const fs::path& program, std::string_view arguments,
                          std::string_view extra) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Wisko\n"
      "Comment=Wisko — send files device to device\n"
      "Exec=" +
      exec_quoted(program.string());
  if (!arguments.empty()) {
    text += ' ';
    text += arguments;
  }
  text += "\nTerminal=false\n";
  text += extra;
  return text;
}

std::string link_handler_entry(const fs::path& program) {
  return desktop_entry(program, "%u",
                       "Icon=com.talverdine.wisko\n"
                       "Categories=Network;FileTransfer;\n"
                       "MimeType=" +
                           std::string(kLinkMimeType) +
                           ";\n"
                           "NoDisplay=true\n"
                           "StartupNotify=false\n");
}

bool link_handler_needs_writing(const std::optional<std::string>& existing,
                                const fs::path& program) {
  if (!existing) return true;
  auto started = exec_program(*existing);
  return !started || *started != program.string();
}

wisko_base::Result<fs::path> applications_dir(const platform::EnvLookup& env) {
  if (auto data = env("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data) / "applications";
  }
  auto home = WISKO_TRY(platform::home_folder(env));
  return home / ".local" / "share" / "applications";
}

wisko_base::Status write_desktop_file(const fs::path& dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return wisko_base::fail("creating " + dir.string() + ": " + ec.message());
  return platform::write_file_whole(dir / kDesktopFileName, text);
}

wisko_base::Result<bool> install_link_handler(const fs::path& program,
                                              const platform::EnvLookup& env) {
  auto dir = WISKO_TRY(applications_dir(env));
  auto existing = WISKO_TRY(platform::read_file_bounded(dir / kDesktopFileName, 64 * 1024));
  if (!link_handler_needs_writing(existing, program)) return false;
  WISKO_TRY(write_desktop_file(dir, link_handler_entry(program)));
  return true;
}

std::vector<std::string> link_handler_registration() {
  return {"xdg-mime", "default", std::string(kDesktopFileName), std::string(kLinkMimeType)};
}

}  // namespace wisko_desktop::shell
