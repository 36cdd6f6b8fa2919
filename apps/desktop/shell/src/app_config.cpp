/*
 * Decides by label which windows may make shell calls, any "drop-" label included, and builds
 * absolute page addresses.
 */
#include "wisko_desktop/shell/app_config.hpp"

#include <string>

namespace wisko_desktop::shell {

bool shell_calls_allowed(std::string_view label) {
  return label == "popover" || label == "settings" || label.starts_with("drop-");
}

std::string page_address(std::string_view relative) {
  std::string out(kAssetOrigin);
  out += '/';
  out += relative;
  return out;
}

}  // namespace wisko_desktop::shell
