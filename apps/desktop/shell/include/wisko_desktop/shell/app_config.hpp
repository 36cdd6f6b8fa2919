#pragma once
// The configuration compiled into the program: who the application is, the schemes it uses and
// which windows may use the shell's own calls. Constants only.

#include <string>
#include <string_view>

#include "wisko_desktop/config/config.hpp"

namespace wisko_desktop::shell {

// The application's identifier: its single-instance name on the session bus, besides the data
// folder and the keychain item it names in the platform layer. Its version is the build's
// (config::kAppVersion).
using config::kAppIdentifier;

// Links into the application ("wisko://auth?…").
inline constexpr std::string_view kLinkScheme = "wisko";
// The pages' own origin: the embedded assets are served on it and nothing else is loaded.
inline constexpr std::string_view kAssetScheme = "wisko-app";
inline constexpr std::string_view kAssetOrigin = "wisko-app://localhost";

// Whether the window of that label may use the shell's own calls ("shell:…"): the popover, the
// settings window and every drop window. The application's commands are open to every window.
bool shell_calls_allowed(std::string_view label);

// The full address of a page ("index.html?window=popover") on the assets' origin.
std::string page_address(std::string_view relative);

}  // namespace wisko_desktop::shell
