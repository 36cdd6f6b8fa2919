/*
 * Builds the tray glyph once as an outline on the 44-unit grid and turns it into SVG path text or
 * a cairo path, so that the vector and pixel images share their geometry. glyph() joins the boat,
 * the waves and the arrows; path_data() writes the result as text, while trace() hands it to cairo
 * for draw() and draw_symbolic(). The surfaces then become raw ARGB bytes or PNG data, and
 * write_folder() saves the SVG and PNG forms to disk. Nothing is cached: a call draws into a
 * surface of its own.
 */
#include "wisko_desktop/tray/icons.hpp"

#include <cairo.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace wisko_desktop::tray::icons {

namespace {

// One step of an outline on the 44-unit grid.
struct Step {
  // Move and Line use x1, y1 as their target. Curve uses the first two pairs as control points and
  // x3, y3 as its end, the argument order of both cairo_curve_to and the SVG command C. Close uses
  // no coordinates.
  enum Kind { Move, Line, Curve, Close } kind;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0;
};
using Outline = std::vector<Step>;

Step move(double x, double y) { return {Step::Move, x, y}; }
Step line(double x, double y) { return {Step::Line, x, y}; }
Step curve(double x1, double y1, double x2, double y2, double x3, double y3) {
  return {Step::Curve, x1, y1, x2, y2, x3, y3};
}
Step close() { return {Step::Close}; }

void append(Outline& to, const Outline& from) { to.insert(to.end(), from.begin(), from.end()); }

// The boat: mast, mainsail, jib and hull, clear of the top right corner where the arrows go.
Outline boat() {
  // Gaps of 1.5 units keep the parts apart when they are filled in one colour: the mainsail ends
  // at x 16.5 and the mast starts at 18, the mast ends at 20 and the jib starts at 21.5, and the
  // mast's foot at y 27 stays above the hull at 28.5.
  return {// mast
          move(18, 3), line(20, 3), line(20, 27), line(18, 27), close(),
          // mainsail, its leech slightly curved
          move(16.5, 6), curve(13, 11, 9, 18, 5.5, 25), line(16.5, 25), close(),
          // jib
          move(21.5, 10), line(27, 25), line(21.5, 25), close(),
          // hull
          move(3, 28.5), line(41, 28.5), curve(39.5, 32, 37, 35, 33.5, 36), line(10.5, 36),
          curve(7, 35, 4.5, 32, 3, 28.5), close()};
}

// A band of three wave periods under the hull.
Outline waves() {
  // Six half periods share 40 units, so each is about 6.67 wide. A cubic curve reaches three
  // quarters of its control points' offset, so a crest rises 0.75 * 2.2 = 1.65 above kBase, to y
  // 38.85, and stays clear of the hull's bottom at 36.
  constexpr double kLeft = 2, kRight = 42, kBase = 40.5, kThick = 2.5, kRise = 2.2;
  constexpr int kHalves = 6;
  constexpr double kHalf = (kRight - kLeft) / kHalves;
  Outline o{move(kLeft, kBase)};
  // The upper edge, left to right. Even halves bend up, since y grows downwards; the first runs
  // from x 2 to about 8.67 with its control points at y 38.3.
  for (int i = 0; i < kHalves; ++i) {
    double x0 = kLeft + i * kHalf;
    double dy = (i % 2 == 0) ? -kRise : kRise;
    o.push_back(
        curve(x0 + kHalf * 0.35, kBase + dy, x0 + kHalf * 0.65, kBase + dy, x0 + kHalf, kBase));
  }
  o.push_back(line(kRight, kBase + kThick));
  // The lower edge runs back from right to left, so the outline stays one closed loop. Each half
  // keeps the sign it had above and swaps its control points, which makes this edge the upper one
  // moved down by kThick.
  for (int i = kHalves - 1; i >= 0; --i) {
    double x0 = kLeft + i * kHalf;
    double dy = (i % 2 == 0) ? -kRise : kRise;
    o.push_back(curve(x0 + kHalf * 0.65, kBase + kThick + dy, x0 + kHalf * 0.35,
                      kBase + kThick + dy, x0, kBase + kThick));
  }
  o.push_back(close());
  return o;
}

// An arrow centred on `cx` between `top` and `bottom`, its head at the top when `up`.
Outline arrow(double cx, double top, double bottom, double head_half, double head_len,
              double shaft_half, bool up) {
  // For arrow(36, 2, 20, 6, 7, 1.75, true) the tip is at y 2, the head's base at 9 and the tail at
  // 20, with the head from x 30 to 42. With `up` false the tip is at 20, the base at 13 and the
  // tail at 2.
  double tip = up ? top : bottom;
  double base = up ? top + head_len : bottom - head_len;
  double tail = up ? bottom : top;
  return {move(cx, tip),
          line(cx + head_half, base),
          line(cx + shaft_half, base),
          line(cx + shaft_half, tail),
          line(cx - shaft_half, tail),
          line(cx - shaft_half, base),
          line(cx - head_half, base),
          close()};
}

// A name without an arrow, "idle" or an unknown one, gives the plain boat; the public functions
// check the name before they come here.
Outline glyph(std::string_view name) {
  Outline o = boat();
  append(o, waves());
  if (name == "up") append(o, arrow(36, 2, 20, 6, 7, 1.75, true));
  if (name == "down") append(o, arrow(36, 2, 20, 6, 7, 1.75, false));
  // Two arrows need narrower heads. The heads span x 26 to 35 and 34.75 to 43.75, yet do not
  // touch, because the left one's base lies at y 8 and the right one's at y 14.
  if (name == "both") {
    append(o, arrow(30.5, 2, 20, 4.5, 6, 1.5, true));
    append(o, arrow(39.25, 2, 20, 4.5, 6, 1.5, false));
  }
  return o;
}

std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// The mast, for example, becomes "M18 3 L20 3 L20 27 L18 27 Z". Coordinates are absolute, hence
// the capital letters.
std::string path_data(const Outline& o) {
  std::string d;
  auto point = [&d](double x, double y) {
    d += number(x);
    d += ' ';
    d += number(y);
  };
  for (const auto& s : o) {
    if (!d.empty()) d += ' ';
    switch (s.kind) {
      case Step::Move:
        d += 'M';
        point(s.x1, s.y1);
        break;
      case Step::Line:
        d += 'L';
        point(s.x1, s.y1);
        break;
      case Step::Curve:
        d += 'C';
        point(s.x1, s.y1);
        d += ' ';
        point(s.x2, s.y2);
        d += ' ';
        point(s.x3, s.y3);
        break;
      case Step::Close:
        d += 'Z';
        break;
    }
  }
  return d;
}

// Cairo transforms points as they are added to the path, so the caller must set its scale before
// this call.
void trace(cairo_t* cr, const Outline& o) {
  for (const auto& s : o) {
    switch (s.kind) {
      case Step::Move:
        cairo_move_to(cr, s.x1, s.y1);
        break;
      case Step::Line:
        cairo_line_to(cr, s.x1, s.y1);
        break;
      case Step::Curve:
        cairo_curve_to(cr, s.x1, s.y1, s.x2, s.y2, s.x3, s.y3);
        break;
      case Step::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

Surface draw(std::string_view name, int size, Shade shade) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  // Cairo reports a failed creation through the status of a non-null surface, so a null check
  // would miss it.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_t* cr = cairo_create(surface.get());
  // From here on coordinates are grid units: 22 pixels give a factor of 0.5, 88 pixels a factor of
  // 2.
  cairo_scale(cr, static_cast<double>(size) / kGridSize, static_cast<double>(size) / kGridSize);
  trace(cr, glyph(name));
  double ink = shade == Shade::Light ? 1.0 : 0.0;
  // The halo of the other shade keeps the glyph apart from a panel of its own shade.
  cairo_set_source_rgba(cr, 1.0 - ink, 1.0 - ink, 1.0 - ink, 0.45);
  // Also in grid units, so the halo scales with the image. The stroke is centred on the outline
  // and the fill then covers its inner half, which leaves about one unit showing outside.
  cairo_set_line_width(cr, 2.0);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // Keeps the path for the fill below. The stroke must come first, or the halo would lie over the
  // glyph's edges.
  cairo_stroke_preserve(cr);
  cairo_set_source_rgba(cr, ink, ink, ink, 1.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Pending drawing has to reach the pixels before render_argb reads them directly.
  cairo_surface_flush(surface.get());
  return surface;
}

// The symbolic form: the glyph alone, opaque black, for GTK to recolour.
Surface draw_symbolic(std::string_view name, int size) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_t* cr = cairo_create(surface.get());
  cairo_scale(cr, static_cast<double>(size) / kGridSize, static_cast<double>(size) / kGridSize);
  trace(cr, glyph(name));
  cairo_set_source_rgba(cr, 0, 0, 0, 1.0);
  // No halo here: the alpha channel is what gets recoloured, so a halo would thicken the glyph.
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

// Cairo delivers the PNG in chunks, which the sink appends in order to the vector passed as
// closure. Cairo undoes the premultiplication itself here, unlike in render_argb.
wisko_base::Result<std::vector<std::uint8_t>> encode_png(cairo_surface_t* surface) {
  std::vector<std::uint8_t> png;
  auto sink = [](void* closure, const unsigned char* data, unsigned int length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(closure);
    bytes->insert(bytes->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
  };
  if (cairo_surface_write_to_png_stream(surface, sink, &png) != CAIRO_STATUS_SUCCESS) {
    return wisko_base::fail("encoding a PNG");
  }
  return png;
}

wisko_base::Status write_atomically(const std::filesystem::path& file, const void* data,
                                    std::size_t size) {
  GError* error = nullptr;
  // GLib writes a temporary file and renames it over the target, so a host reading meanwhile sees
  // the old image or the new one, not half of one. The size is passed explicitly because PNG data
  // contains zero bytes.
  if (!g_file_set_contents(file.c_str(), static_cast<const char*>(data), static_cast<gssize>(size),
                           &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return wisko_base::fail("writing " + file.string() + ": " + text);
  }
  return {};
}

}  // namespace

bool known(std::string_view name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::string symbolic_icon_name(std::string_view name) {
  return "wisko-tray-" + std::string(name) + "-symbolic";
}

std::string pixmap_icon_name(std::string_view name, Shade shade) {
  return "wisko-tray-" + std::string(name) + (shade == Shade::Light ? "-light" : "-dark");
}

std::string symbolic_svg(std::string_view name) {
  // The viewBox below equals the drawing grid, so the path's coordinates go in unscaled.
  if (!known(name)) return {};
  // #808080 reads on light and dark panels alike for hosts that take the colour as it is.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"44\" height=\"44\" "
         "viewBox=\"0 0 44 44\">\n"
         "<style type=\"text/css\" id=\"current-color-scheme\">"
         ".ColorScheme-Text{color:#808080;}</style>\n"
         "<path class=\"ColorScheme-Text\" style=\"fill:currentColor\" d=\"" +
         path_data(glyph(name)) + "\"/>\n</svg>\n";
}

std::vector<std::uint8_t> render_argb(std::string_view name, int size, Shade shade) {
  if (!known(name) || size < 1 || size > 512) return {};
  Surface surface = draw(name, size, shade);
  if (!surface) return {};
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Cairo may pad its rows, so they are found by stride and not by size * 4.
  int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      // Cairo keeps native-endian premultiplied pixels.
      std::uint32_t p = row[x];
      std::uint32_t a = p >> 24;
      // Undoes the premultiplication, rounding to nearest: a stored 64 at alpha 128 gives (64 *
      // 255 + 64) / 128 = 128. A fully transparent pixel gives 0, which also avoids dividing by
      // zero.
      auto channel = [&](int shift) -> std::uint8_t {
        std::uint32_t c = (p >> shift) & 0xff;
        return a == 0
                   ? 0
                   : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      // Pushing single bytes fixes the order A, R, G, B whatever the machine's byte order.
      out.push_back(static_cast<std::uint8_t>(a));
      out.push_back(channel(16));
      out.push_back(channel(8));
      out.push_back(channel(0));
    }
  }
  return out;
}

// Has no cap of 512 pixels as render_argb has; a size that cairo refuses comes back as an error
// from draw().
wisko_base::Result<std::vector<std::uint8_t>> render_png(std::string_view name, int size,
                                                         Shade shade) {
  if (!known(name)) return wisko_base::fail("no tray image named \"" + std::string(name) + "\"");
  Surface surface = draw(name, size, shade);
  if (!surface) return wisko_base::fail("cannot draw a " + std::to_string(size) + " px image");
  return encode_png(surface.get());
}

std::filesystem::path symbolic_png_folder(const std::filesystem::path& folder) {
  return folder / "symbolic-png";
}

wisko_base::Status write_folder(const std::filesystem::path& folder) {
  // An existing folder counts as success and keeps the mode it has.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return wisko_base::fail("creating " + folder.string() + ": " + std::strerror(errno));
  }
  auto pngs = symbolic_png_folder(folder);
  if (g_mkdir_with_parents(pngs.c_str(), 0700) != 0) {
    return wisko_base::fail("creating " + pngs.string() + ": " + std::strerror(errno));
  }
  // Four files per name, 16 in all. The first failure ends the loop and leaves the files already
  // written in place.
  for (auto name : kNames) {
    Surface symbolic = draw_symbolic(name, kSymbolicPngSize);
    if (!symbolic) return wisko_base::fail("cannot draw the symbolic image");
    auto png = WISKO_TRY(encode_png(symbolic.get()));
    // GTK recognises a symbolic PNG by the ending ".symbolic.png" and looks it up without it, so
    // "wisko-tray-up-symbolic.symbolic.png" answers to the icon name "wisko-tray-up-symbolic".
    WISKO_TRY(write_atomically(pngs / (symbolic_icon_name(name) + ".symbolic.png"), png.data(),
                               png.size()));
    std::string svg = symbolic_svg(name);
    WISKO_TRY(
        write_atomically(folder / (symbolic_icon_name(name) + ".svg"), svg.data(), svg.size()));
    for (Shade shade : {Shade::Light, Shade::Dark}) {
      auto png = WISKO_TRY(render_png(name, kGridSize, shade));
      WISKO_TRY(write_atomically(folder / (pixmap_icon_name(name, shade) + ".png"), png.data(),
                                 png.size()));
    }
  }
  return {};
}

}  // namespace wisko_desktop::tray::icons
