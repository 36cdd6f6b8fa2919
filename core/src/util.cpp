/*
 * Decodes fixed-size hex, checks and repairs UTF-8, and vets file names and relative paths. The
 * UTF-8 functions share one scanner, whose sign tells a good sequence from a bad one and whose
 * size tells how far to advance.
 */
#include "wisko_core/util.hpp"

#include "wisko_base/hex.hpp"

namespace wisko_core {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or, when it is ill-formed, the
// negated length of its maximal invalid subpart (at least 1).
int utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, so they fall through to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second byte shuts out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A cut-off sequence counts the bytes that fitted: E2 82 at the end of the text gives -2.
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    unsigned char x = b(k);
    bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

}  // namespace

// `out` is filled as pairs decode, so a bad digit returns false with the earlier bytes already
// written.
bool decode_hex_pairs(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "+x" is the one-digit form of x.
    char pair[2] = {text[2 * i] == '+' ? '0' : text[2 * i], text[2 * i + 1]};
    auto byte = wisko_base::hex::decode_fixed<1>(std::string_view(pair, 2));
    if (!byte) return false;
    out[i] = (*byte)[0];
  }
  return true;
}

std::optional<TransferId> parse_hex16(std::string_view text) {
  TransferId out{};
  if (!decode_hex_pairs(text, out)) return std::nullopt;
  return out;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    int n = utf8_sequence(text);
    if (n < 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    int n = utf8_sequence(text);
    if (n > 0) {
      out.append(text.substr(0, n));
    } else {
      // U+FFFD, once per invalid subpart: 61 FF 62 becomes "a", the replacement, "b".
      out.append("\xEF\xBF\xBD");
      n = -n;
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string file_name_of(const std::filesystem::path& path) {
  // The last component that names something; "." parts and a trailing separator do not.
  std::filesystem::path last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // "a/b/." gives "b", while "/", ".." and an empty path give "untitled".
  if (last.empty() || last == ".." || last == path.root_directory() || last == path.root_name()) {
    return "untitled";
  }
  return utf8_lossy(last.native());
}

bool is_safe_relative(std::string_view text) {
  if (text.empty() || text[0] == '/' || text[0] == '\\') return false;
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.size() > 1 && text[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of("/\\", start);
    auto part = text.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty part also refuses "a//b" and a trailing separator.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace wisko_core
