#include "wisko_desktop/engine/paths.hpp"

#include <string>

namespace wisko_desktop::engine {

namespace {

constexpr std::string_view kFileScheme = "file://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> normalize_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!text.starts_with(kFileScheme)) return std::filesystem::path(std::string(text));

  std::string_view rest = text.substr(kFileScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  // The host ends at the path, or at a query or fragment when there is no path.
  std::size_t host_end = host.find_first_of("?#");
  if (host_end != std::string_view::npos) {
    host = host.substr(0, host_end);
    slash = std::string_view::npos;
  }
  if (!host.empty() && !iequals(host, "localhost")) {
    return std::filesystem::path(std::string(text));
  }
  if (slash == std::string_view::npos) return std::nullopt;

  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded = percent_decode(path);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(decoded));
}

}  // namespace wisko_desktop::engine
