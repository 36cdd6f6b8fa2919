/*
 * Escapes text for use in URIs, turns paths into file URIs and back, and decodes form-encoded
 * queries. The encoders keep bytes that may stand as they are and send the rest to escape; the
 * decoders read each '%' through escaped_byte, whose -1 makes the whole input fail instead of
 * being copied literally. All work is byte by byte, so a UTF-8 character becomes several escapes,
 * and decoded bytes are not checked to be valid text.
 */
#include "wisko_base/percent.hpp"

namespace wisko_base::percent {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Takes an unsigned byte because a negative char would index outside kDigits. The high half goes
// first, so 0xE9 becomes %E9.
void escape(std::string& out, unsigned char c) {
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 0xf];
}

// The byte of the escape at text[i] ('%' and two hexadecimal digits), or -1.
int escaped_byte(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it before
  // text[2] is read. "%41" gives 4 * 16 + 1 = 65, the letter A.
  if (i + 2 >= text.size()) return -1;
  int hi = digit_value(text[i + 1]);
  int lo = digit_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Only a is lowered, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      escape(out, c);
    }
  }
  return out;
}

std::string file_uri(std::string_view path) {
  // '?', '#' and '%' are absent on purpose: unescaped, they would start a query, a fragment or an
  // escape when the URI is read back.
  static constexpr std::string_view kAlsoKept = "!$&'()*+,=:@/";
  std::string out = "file://";
  out.reserve(out.size() + path.size());
  for (unsigned char c : path) {
    if (unreserved(c) || kAlsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      escape(out, c);
    }
  }
  return out;
}

tl::expected<std::string, FileUriError> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return tl::unexpected(FileUriError::not_file_uri);
  std::string_view rest = uri.substr(kScheme.size());
  std::size_t host_end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, host_end);
  if (!host.empty() && !iequals(host, "localhost")) {
    return tl::unexpected(FileUriError::other_host);
  }
  if (host_end == std::string_view::npos || rest[host_end] != '/') {
    return tl::unexpected(FileUriError::malformed);
  }
  std::string_view path = rest.substr(host_end);
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '?' || c == '#' || c == '\0') return tl::unexpected(FileUriError::malformed);
    if (c != '%') {
      out += c;
      continue;
    }
    int byte = escaped_byte(path, i);
    // Zero covers %00, which would cut the path short as a C string. An escaped '/' is refused
    // because, once decoded, it could not be told from a real separator.
    if (byte <= 0 || byte == '/') return tl::unexpected(FileUriError::malformed);
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

std::optional<std::string> form_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      int byte = escaped_byte(text, i);
      if (byte < 0) return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    }
  }
  return out;
}

// Splits before decoding, so %26 and %3D inside a key or value don't act as separators. Order and
// repeated keys are kept, and one bad escape refuses the whole query.
std::optional<std::vector<std::pair<std::string, std::string>>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The first '=' divides the pair: "a=b=c" gives a and "b=c", while a bare "a" gets an empty
    // value.
    std::size_t eq = pair.find('=');
    auto key = form_value(pair.substr(0, eq));
    auto value =
        form_value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace wisko_base::percent
