#pragma once
// The application's icon, compiled in from apps/desktop/shell/icons at build time: the default
// window icon as raw pixels, and the PNG files that desktops find by the icon name that the
// program's entries carry. Constant data; any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace wisko_desktop::shell {

// The icon name of the program's entries, after the application identifier.
inline constexpr std::string_view kIconName = "com.talverdine.wisko";

// The default icon of every window: kWindowIconSize x kWindowIconSize pixels, 8-bit RGBA, not
// premultiplied, rows top to bottom, made from icons/32x32.png.
inline constexpr int kWindowIconSize = 32;
std::span<const std::uint8_t> window_icon_pixels();

// One PNG file of the icon and the folder of the icon theme it belongs in ("32x32").
struct IconFile {
  std::string_view size;
  std::span<const std::uint8_t> png;
};
std::span<const IconFile> icon_files();

}  // namespace wisko_desktop::shell
