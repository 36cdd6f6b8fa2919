#pragma once
// The tray images: a boat on waves, with an upward arrow, a downward arrow or both at its top
// right. Each is drawn here from one set of shapes, as a symbolic SVG (filled paths only, which
// GTK-based hosts recolour to the panel's text colour and KDE hosts through the
// "current-color-scheme" class) and as light and dark pixmaps with a faint halo of the other
// shade, so that the icon stays visible on panels that recolour nothing. Any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_desktop::tray::icons {

inline constexpr std::array<std::string_view, 4> kNames = {"idle", "up", "down", "both"};
// The side of the drawing grid; also the pixel size of the PNG files.
inline constexpr int kGridSize = 44;

bool known(std::string_view name);

enum class Shade {
  Light,  // a white glyph, for dark panels
  Dark,   // a black glyph, for light panels
};

// File names without extension, as hosts look them up by icon name.
std::string symbolic_icon_name(std::string_view name);             // "wisko-tray-up-symbolic"
std::string pixmap_icon_name(std::string_view name, Shade shade);  // "wisko-tray-up-light"

std::string symbolic_svg(std::string_view name);

// `size` x `size` pixels, non-premultiplied ARGB with each pixel as the bytes A, R, G, B (the
// byte order of a StatusNotifierItem pixmap), rows top to bottom. Empty for an unknown name or a
// size outside 1..512.
std::vector<std::uint8_t> render_argb(std::string_view name, int size, Shade shade);

wisko_base::Result<std::vector<std::uint8_t>> render_png(std::string_view name, int size,
                                                         Shade shade);

// Where write_folder puts each symbolic image as a GTK symbolic PNG: the glyph in black, its
// coverage in the alpha channel, which GTK recolours as it would the SVG. GTK's own lookups (the
// XEmbed icon) use this folder and find no SVG there, so no SVG renderer (librsvg, about 6 MiB)
// is loaded into the program for the icon.
std::filesystem::path symbolic_png_folder(const std::filesystem::path& folder);
// The pixel size of those PNG files; GTK scales them down to the tray's size.
inline constexpr int kSymbolicPngSize = 2 * kGridSize;

// Writes every image into `folder` (created, mode 0700, when missing): the symbolic SVG and the
// light and dark PNG of each name, and the symbolic PNGs in symbolic_png_folder(folder), each
// replaced atomically.
wisko_base::Status write_folder(const std::filesystem::path& folder);

}  // namespace wisko_desktop::tray::icons
