// The tray images: every name draws in every form, the arrows sit where the names say, the
// shades are what they claim, and the folder holds what hosts look up.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wisko_desktop/tray/icons.hpp"

namespace wisko_desktop::tray::icons {
namespace {

constexpr int kSize = kGridSize;

struct Pixel {
  int a, r, g, b;
};

Pixel at(const std::vector<std::uint8_t>& argb, int size, int x, int y) {
  std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
  return {argb[i], argb[i + 1], argb[i + 2], argb[i + 3]};
}

// Ink (alpha above half) inside the rectangle [x0, x1) x [y0, y1) of the 44-unit grid.
int ink(const std::vector<std::uint8_t>& argb, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) count += at(argb, kSize, x, y).a > 128;
  }
  return count;
}

TEST(TrayIcons, KnowsExactlyTheFourNames) {
  for (auto name : kNames) EXPECT_TRUE(known(name)) << name;
  for (const char* name : {"", "Idle", "sideways", "idle "}) EXPECT_FALSE(known(name)) << name;
  EXPECT_TRUE(render_argb("sideways", kSize, Shade::Dark).empty());
  EXPECT_TRUE(symbolic_svg("sideways").empty());
  EXPECT_FALSE(render_png("sideways", kSize, Shade::Dark));
}

TEST(TrayIcons, ArrowsStandAtTheTopRightAsTheNamesSay) {
  // The top right quarter holds the arrows; the boat sits left and below of them.
  struct Case {
    const char* name;
    bool ink_top_right_upper;  // an arrow's head at the top (upward arrow) or its tail
    bool arrow_present;
  };
  const std::vector<Case> cases = {
      {"idle", false, false},
      {"up", true, true},
      {"down", true, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    auto argb = render_argb(c.name, kSize, Shade::Dark);
    ASSERT_EQ(argb.size(), static_cast<std::size_t>(kSize) * kSize * 4) << c.name;
    EXPECT_EQ(ink(argb, 29, 1, 44, 21) > 20, c.arrow_present) << c.name;
    // The hull and the waves are in every image.
    EXPECT_GT(ink(argb, 8, 29, 36, 35), 100) << c.name;
    EXPECT_GT(ink(argb, 2, 38, 42, 43), 40) << c.name;
    // Corners stay clear.
    EXPECT_EQ(at(argb, kSize, 0, 0).a, 0) << c.name;
    EXPECT_EQ(at(argb, kSize, 0, kSize - 1).a, 0) << c.name;
  }
  // An upward arrow is widest near its top, a downward one near its bottom.
  auto up = render_argb("up", kSize, Shade::Dark);
  auto down = render_argb("down", kSize, Shade::Dark);
  EXPECT_GT(ink(up, 29, 6, 44, 9), ink(up, 29, 16, 44, 19));
  EXPECT_GT(ink(down, 29, 14, 44, 17), ink(down, 29, 3, 44, 6));
  // Both arrows: one each side of x = 35.
  auto both = render_argb("both", kSize, Shade::Dark);
  EXPECT_GT(ink(both, 26, 1, 35, 21), 20);
  EXPECT_GT(ink(both, 35, 1, 44, 21), 20);
}

TEST(TrayIcons, ShadesAreLightAndDarkWithAHaloOfTheOther) {
  struct Case {
    Shade shade;
    int ink_level;   // the glyph's own colour
    int halo_level;  // the colour of its faint outline
  };
  for (const auto& c : {Case{Shade::Light, 255, 0}, Case{Shade::Dark, 0, 255}}) {
    auto argb = render_argb("idle", kSize, c.shade);
    // Inside the hull: opaque ink.
    Pixel inside = at(argb, kSize, 22, 32);
    EXPECT_EQ(inside.a, 255);
    EXPECT_EQ(inside.r, c.ink_level);
    EXPECT_EQ(inside.g, c.ink_level);
    EXPECT_EQ(inside.b, c.ink_level);
    // Just outside the hull's top edge: the halo, translucent.
    bool halo_seen = false;
    for (int y = 26; y < 29; ++y) {
      Pixel p = at(argb, kSize, 30, y);
      if (p.a > 0 && p.a < 200 && p.r == c.halo_level) halo_seen = true;
    }
    EXPECT_TRUE(halo_seen);
  }
}

TEST(TrayIcons, SizesScaleTheSameDrawing) {
  for (int size : {16, 22, 44, 88}) {
    auto argb = render_argb("both", size, Shade::Light);
    ASSERT_EQ(argb.size(), static_cast<std::size_t>(size) * size * 4) << size;
    EXPECT_GT(at(argb, size, size / 2, size * 32 / 44).a, 200) << size;
  }
  EXPECT_TRUE(render_argb("idle", 0, Shade::Light).empty());
  EXPECT_TRUE(render_argb("idle", 513, Shade::Light).empty());
}

TEST(TrayIcons, SymbolicSvgIsOneRecolourablePath) {
  for (auto name : kNames) {
    std::string svg = symbolic_svg(name);
    EXPECT_TRUE(svg.starts_with("<svg ")) << name;
    EXPECT_NE(svg.find("viewBox=\"0 0 44 44\""), std::string::npos) << name;
    EXPECT_NE(svg.find("id=\"current-color-scheme\""), std::string::npos) << name;
    EXPECT_NE(svg.find("class=\"ColorScheme-Text\""), std::string::npos) << name;
    // Filled shapes only: hosts recolour fills, not strokes.
    EXPECT_EQ(svg.find("stroke"), std::string::npos) << name;
    EXPECT_EQ(svg.find("<path"), svg.rfind("<path")) << name;
  }
  EXPECT_LT(symbolic_svg("idle").size(), symbolic_svg("both").size());
}

TEST(TrayIcons, PngIs44By44Rgba) {
  auto png = render_png("up", kSize, Shade::Dark);
  ASSERT_TRUE(png) << png.error().chain();
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GT(png->size(), 33u);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t((*png)[at]) << 24) | (std::uint32_t((*png)[at + 1]) << 16) |
           (std::uint32_t((*png)[at + 2]) << 8) | (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 44u);  // width
  EXPECT_EQ(be32(20), 44u);  // height
  EXPECT_EQ((*png)[24], 8);  // bits per channel
  EXPECT_EQ((*png)[25], 6);  // colour type: RGBA
}

TEST(TrayIcons, FolderHoldsEveryImageByIconName) {
  auto folder = std::filesystem::temp_directory_path() /
                ("wisko-tray-icons-test-" + std::to_string(::getpid())) / "nested";
  ASSERT_TRUE(write_folder(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 12);
  int symbolic_pngs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(symbolic_png_folder(folder))) {
    (void)entry;
    ++symbolic_pngs;
  }
  EXPECT_EQ(symbolic_pngs, 4);
  for (auto name : kNames) {
    auto svg_file = folder / (symbolic_icon_name(name) + ".svg");
    std::ifstream in(svg_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, symbolic_svg(name)) << svg_file;
    for (Shade shade : {Shade::Light, Shade::Dark}) {
      auto png_file = folder / (pixmap_icon_name(name, shade) + ".png");
      EXPECT_GT(std::filesystem::file_size(png_file), 100u) << png_file;
    }
  }
  // Writing again replaces the files in place.
  ASSERT_TRUE(write_folder(folder));
  std::error_code ec;
  std::filesystem::remove_all(folder.parent_path(), ec);
}

// GTK's symbolic PNG: the glyph in black, its coverage in alpha, for GTK to recolour.
TEST(TrayIcons, TheSymbolicPngsAreTheGlyphInBlack) {
  auto folder = std::filesystem::temp_directory_path() /
                ("wisko-tray-icons-symbolic-" + std::to_string(::getpid()));
  ASSERT_TRUE(write_folder(folder));
  for (auto name : kNames) {
    auto file = symbolic_png_folder(folder) / (symbolic_icon_name(name) + ".symbolic.png");
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(image, nullptr) << file << ": " << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(image), kSymbolicPngSize);
    EXPECT_EQ(gdk_pixbuf_get_height(image), kSymbolicPngSize);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    int stride = gdk_pixbuf_get_rowstride(image);
    int opaque = 0, coloured = 0;
    for (int y = 0; y < kSymbolicPngSize; ++y) {
      for (int x = 0; x < kSymbolicPngSize; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        if (p[3] > 0 && (p[0] | p[1] | p[2]) != 0) ++coloured;
        opaque += p[3] == 255;
      }
    }
    EXPECT_GT(opaque, kSymbolicPngSize * kSymbolicPngSize / 10) << name;
    EXPECT_EQ(coloured, 0) << name;
    g_object_unref(image);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TEST(TrayIcons, AFolderThatCannotBeMadeIsAnError) {
  auto blocker = std::filesystem::temp_directory_path() /
                 ("wisko-tray-icons-blocker-" + std::to_string(::getpid()));
  { std::ofstream(blocker) << "a file where the folder would go"; }
  auto written = write_folder(blocker / "icons");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("creating"), std::string::npos)
      << written.error().message();
  std::filesystem::remove(blocker);
}

}  // namespace
}  // namespace wisko_desktop::tray::icons
