/*
 * Carries out requests to open, reveal, copy and preview files. Requests that name a path pass
 * PathGate, which resolves the path and looks for it under the admitted folders and then under the
 * roots its callback supplies, before the opener, file manager, clipboard or preview reader gets
 * it. Web addresses skip the gate and are held to their scheme. received_roots collects such roots
 * from the engine, while check_folder_setting applies a stricter rule to a folder about to become
 * a setting.
 */
#include "wisko_desktop/shell/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "wisko_base/percent.hpp"
#include "wisko_core/node.hpp"
#include "wisko_desktop/engine/engine.hpp"

namespace wisko_desktop::shell {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::strerror(error); }

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

// Whether `path` is `root` or lies under it, component by component.
bool within(const fs::path& path, const fs::path& root) {
  // Whole components are compared: /dl/a lies within /dl, but /dlx does not. Both paths must be
  // normalized already, since ".." would be matched as a plain name.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // the trailing "" of "/dl/"
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

// The deepest folder that holds every path, lexically; "/" at least.
fs::path common_parent(const std::vector<std::string>& paths) {
  // Starts from the first path's parent and cuts it down with each further one: /a/b/x and /a/c/y
  // leave /a.
  std::vector<fs::path> parts;
  bool first = true;
  for (const auto& text : paths) {
    fs::path parent = fs::path(text).lexically_normal().parent_path();
    std::vector<fs::path> these(parent.begin(), parent.end());
    std::erase_if(these, [](const fs::path& c) { return c.empty(); });
    if (first) {
      parts = std::move(these);
      first = false;
      continue;
    }
    std::size_t n = 0;
    while (n < parts.size() && n < these.size() && parts[n] == these[n]) ++n;
    parts.resize(n);
  }
  fs::path out;
  for (const auto& c : parts) out /= c;
  return out.empty() ? fs::path("/") : out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four.
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C0 AF decode to 0x2f, below the two-byte minimum of 0x80, and are refused.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string file_uri(std::string_view path) { return wisko_base::percent::file_uri(path); }

// Builds three forms of the same list. Every URI in uri_list ends in CRLF, whereas gnome_copied
// and plain put a newline between items and none at the end. The leading "copy" tells file
// managers not to move the files.
ClipboardFiles clipboard_files(const std::vector<std::string>& paths) {
  ClipboardFiles out;
  out.gnome_copied = "copy";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string uri = file_uri(paths[i]);
    out.uri_list += uri + "\r\n";
    out.gnome_copied += "\n" + uri;
    if (i > 0) out.plain += '\n';
    out.plain += paths[i];
  }
  return out;
}

std::optional<std::string_view> image_mime(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr std::array<Type, 9> kTypes = {{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heif", "image/heic"},
      {"tiff", "image/tiff"},
  }};
  // Cut to the last component first, so that a dot in a folder name, as in /a.png/file, is not
  // taken for an extension.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // No dot, or a name whose only dot is its first character (".png"): no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower) {
    // Lowers ASCII letters alone, whatever the locale, so "JPG" finds "jpg".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& t : kTypes) {
    if (t.ext == lower) return t.mime;
  }
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts stop bytes of 0x80 and above from being sign-extended over their neighbours.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, padded with zero bits: "M" (0x4d) gives indexes 19 and 16, hence
    // "TQ==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> read_preview(const std::string& path, std::string_view mime,
                                 std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return wisko_base::fail(system_text(errno));
  if (S_ISDIR(st.st_mode)) return wisko_base::fail(system_text(EISDIR));
  // A FIFO or a device would block the main thread or never end.
  if (!S_ISREG(st.st_mode)) return wisko_base::fail("not an image");
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return wisko_base::fail("too large to preview");
  }
  // Non-blocking, so that a FIFO swapped in since the look above cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return wisko_base::fail(system_text(errno));
  // Closes the descriptor on every way out below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Looks at the opened file itself, because the path may have come to name another one since the
  // first stat.
  if (::fstat(fd, &st) != 0) return wisko_base::fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return wisko_base::fail("not an image");

  // One byte past the limit tells a file that grew since its size was read.
  std::string bytes;
  // The spare byte also saves work: a 1,000-byte file gets 1,001, so the read that finds the end
  // still has room and nothing is resized.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 1) + 1, limit + 1)));
  std::size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes returns 0 and would
    // pass for the end of the file. Growth stops at limit + 1, enough to prove the file too large.
    if (have == bytes.size()) {
      if (have > limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(have * 2, limit + 1)));
    }
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wisko_base::fail(system_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return wisko_base::fail("too large to preview");
  bytes.resize(have);
  return "data:" + std::string(mime) + ";base64," + base64(bytes);
}

std::optional<fs::path> canonical_form(std::string_view text) {
  // System calls stop at a NUL, so the path compared and the path opened could differ.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p{std::string(text)};
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links in the part that exists are resolved and a missing tail is kept, so a file since deleted
  // can still be compared.
  fs::path c = fs::weakly_canonical(p, ec);
  // A part that exists but cannot be resolved (no permission) is not compared lexically: a
  // link there could point anywhere.
  if (ec) return std::nullopt;
  return c.lexically_normal();
}

// `known_roots` may be empty; it is called from check, and only when the admitted paths do not
// suffice.
PathGate::PathGate(std::function<std::vector<std::string>()> known_roots)
    : known_roots_(std::move(known_roots)) {}

// Paths without a canonical form are skipped silently, and repeats are stored once.
void PathGate::admit(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto c = canonical_form(p);
    if (!c) continue;
    if (std::find(admitted_.begin(), admitted_.end(), *c) == admitted_.end()) {
      admitted_.push_back(std::move(*c));
    }
  }
}

// A chosen folder is admitted as well, but also kept apart: being admitted is enough to open a
// path, not to make it a folder setting.
void PathGate::choose_folder(const std::string& path) {
  admit({path});
  auto c = canonical_form(path);
  if (c && std::find(chosen_.begin(), chosen_.end(), *c) == chosen_.end()) {
    chosen_.push_back(std::move(*c));
  }
}

bool PathGate::chosen(const std::string& path) const {
  auto c = canonical_form(path);
  // An exact match: a folder inside a chosen one is not itself chosen.
  return c && std::find(chosen_.begin(), chosen_.end(), *c) != chosen_.end();
}

// One refused path fails the whole request; an empty list passes.
Status PathGate::check(const std::vector<std::string>& paths) const {
  // A copy, so roots from the callback serve this call alone and later calls ask again.
  std::vector<fs::path> roots = admitted_;
  bool asked = false;
  for (const auto& text : paths) {
    auto c = canonical_form(text);
    if (!c) return wisko_base::fail(std::string(kNotAllowedText));
    auto inside = [&](const fs::path& r) { return within(*c, r); };
    if (std::any_of(roots.begin(), roots.end(), inside)) continue;
    // The callback runs at most once per call, at the first path the admitted ones do not cover.
    if (!asked) {
      asked = true;
      if (known_roots_) {
        for (const auto& r : known_roots_()) {
          if (auto rc = canonical_form(r)) roots.push_back(std::move(*rc));
        }
      }
      if (std::any_of(roots.begin(), roots.end(), inside)) continue;
    }
    return wisko_base::fail(std::string(kNotAllowedText));
  }
  return {};
}

// Gathers folders and single files alike; a file as root covers just itself. Repeats are harmless,
// as the list is only searched.
std::vector<std::string> received_roots(const engine::Engine& engine) {
  std::vector<std::string> roots;
  if (auto dir = engine.download_dir()) roots.push_back(dir->string());
  engine.read_settings([&](const engine::Settings& s) {
    for (const auto& [user, folder] : s.contact_folders) roots.push_back(folder);
  });
  // With no node there are no transfers to add, and the other sources still count.
  if (auto node = engine.node()) {
    for (const auto& t : node->transfers()) {
      if (t.dest_dir) roots.push_back(*t.dest_dir);
      roots.insert(roots.end(), t.dest_paths.begin(), t.dest_paths.end());
    }
  }
  for (const auto& item : engine.receipts()) {
    roots.push_back(item.path);
    roots.insert(roots.end(), item.paths.begin(), item.paths.end());
  }
  return roots;
}

// Accepts a folder that was chosen or that equals one already in the settings. With /dl known,
// /dl/sub is refused unless it was chosen too.
Status check_folder_setting(const PathGate& gate, const engine::Engine& engine,
                            const std::string& path) {
  if (gate.chosen(path)) return {};
  auto wanted = canonical_form(path);
  if (!wanted) return wisko_base::fail(std::string(kFolderNotChosenText));
  // Folders that are roots already: naming them again widens nothing.
  std::vector<std::string> known;
  if (auto dir = engine.download_dir()) known.push_back(dir->string());
  engine.read_settings([&](const engine::Settings& s) {
    if (s.download_dir) known.push_back(*s.download_dir);
    for (const auto& [user, folder] : s.contact_folders) known.push_back(folder);
  });
  for (const auto& k : known) {
    // `wanted` holds a value here, so a known folder without a canonical form never equals it.
    if (canonical_form(k) == wanted) return {};
  }
  return wisko_base::fail(std::string(kFolderNotChosenText));
}

Status FileCommands::open_path(const std::string& path) {
  WISKO_TRY(gate_.check({path}));
  return opener_.open(file_uri(path));
}

Status FileCommands::open_url(const std::string& url) {
  // The match is case-sensitive, and other schemes, file: among them, are refused.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return wisko_base::fail("only http(s) urls");
  }
  return opener_.open(url);
}

// Does no check of its own: callers must have passed the gate first.
Status FileCommands::reveal_allowed(const std::string& path) {
  // A folder opens; the file manager shows its contents.
  if (is_folder(path)) return opener_.open(file_uri(path));
  std::error_code ec;
  // Fails for a missing file. Links are resolved, so the file is shown in the folder where it
  // really lies.
  fs::path real = fs::canonical(path, ec);
  if (ec) return wisko_base::fail("cannot show " + path + ": " + ec.message());
  file_manager_.show_items({file_uri(real.string())}, file_uri(real.parent_path().string()));
  return {};
}

Status FileCommands::reveal_path(const std::string& path) {
  WISKO_TRY(gate_.check({path}));
  return reveal_allowed(path);
}

Status FileCommands::reveal_paths(const std::vector<std::string>& paths) {
  WISKO_TRY(gate_.check(paths));
  std::vector<std::string> kept;
  // Files gone since are dropped after the check. If one is left it is treated as a single reveal,
  // so a lone folder opens instead of being selected.
  std::copy_if(paths.begin(), paths.end(), std::back_inserter(kept), exists);
  if (kept.empty()) return wisko_base::fail("those files are no longer on this device");
  if (kept.size() == 1) return reveal_allowed(kept.front());
  std::vector<std::string> uris;
  for (const auto& p : kept) uris.push_back(file_uri(p));
  file_manager_.show_items(std::move(uris), file_uri(common_parent(kept).string()));
  return {};
}

Status FileCommands::copy_paths(const std::vector<std::string>& paths) {
  // Refused here because the gate lets an empty list pass.
  if (paths.empty()) return wisko_base::fail("nothing to copy");
  WISKO_TRY(gate_.check(paths));
  if (!clipboard_.set_files(clipboard_files(paths))) {
    return wisko_base::fail("the clipboard refused these files");
  }
  return {};
}

Result<std::string> FileCommands::thumb_data(const std::string& path) {
  // The extension decides first, so that other files cost no disk access at all.
  auto mime = image_mime(path);
  if (!mime) return wisko_base::fail("not an image");
  WISKO_TRY(gate_.check({path}));
  return read_preview(path, *mime);
}

}  // namespace wisko_desktop::shell
