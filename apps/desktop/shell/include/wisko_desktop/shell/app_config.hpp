#pragma once
// The configuration compiled into the program: who the application is, the schemes it uses and
// which windows may use the shell's own calls. Constants only.

#include <string>
#include <string_view>

namespace wisko_desktop::shell {

inline constexpr std::string_view kProductName = "Wisko";
inline constexpr std::string_view kAppVersion = "0.2.26";
inline constexpr std::string_view kAppIdentifier = "com.talverdine.wisko";
inline constexpr std::string_view kAppDescription = "Wisko — send files device to device";
inline constexpr std::string_view kAppAuthors = "Talverdine";
inline constexpr std::string_view kPackageName = "wisko-desktop";

// Links into the application ("wisko://auth?…").
inline constexpr std::string_view kLinkScheme = "wisko";
// The pages' own origin: the embedded assets are served on it and nothing else is loaded.
inline constexpr std::string_view kAssetScheme = "wisko-app";
inline constexpr std::string_view kAssetOrigin = "wisko-app://localhost";

// The argument launch at login starts the program with; it changes nothing.
inline constexpr std::string_view kHiddenArgument = "--hidden";

// Whether the window of that label may use the shell's own calls ("shell:…"): the popover, the
// settings window and every drop window. The application's commands are open to every window.
bool shell_calls_allowed(std::string_view label);

// The full address of a page ("index.html?window=popover") on the assets' origin.
std::string page_address(std::string_view relative);

}  // namespace wisko_desktop::shell
