#pragma once
// The web UI's built files, compiled into the program, and the security policy every page is
// served with. Read-only; any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace wisko_desktop::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::span<const std::uint8_t> bytes;
};

std::span<const Asset> embedded_assets();
// The Content-Security-Policy header value: the base policy, then the scripts by digest.
std::string_view content_security_policy();

// The asset of a request path (the query is not part of it); nothing for an unknown path.
const Asset* find_asset(std::string_view path);
// The path part of a page address ("index.html?window=popover" gives "/index.html").
std::string_view path_of(std::string_view address);
std::string_view mime_type_for(std::string_view path);

}  // namespace wisko_desktop::shell
