/*
 * Finds embedded assets by exact path and picks a MIME type from the path's ending, with a generic
 * binary type for unlisted ones. A query or fragment would defeat both matches, so path_of cuts
 * them off.
 */
#include "wisko_desktop/shell/assets.hpp"

namespace wisko_desktop::shell {

const Asset* find_asset(std::string_view path) {
  for (const auto& a : embedded_assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Cuts at whichever mark comes first: "a.html?x#y" gives "a.html". The result still views the
// caller's text.
std::string_view path_of(std::string_view address) {
  auto end = address.find_first_of("?#");
  if (end != std::string_view::npos) address = address.substr(0, end);
  return address;
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"},      {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace wisko_desktop::shell
