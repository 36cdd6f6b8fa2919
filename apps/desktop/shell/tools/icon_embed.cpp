// Build tool: writes the C++ source of the compiled-in application icon.
//   icon_embed OUT.cpp WINDOW.png SIZE=FILE.png...
// WINDOW.png becomes the default window icon's raw pixels (8-bit RGBA, 32 x 32); each
// SIZE=FILE.png is kept as it is, for the icon theme folder named SIZE ("128x128").
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each byte goes out as a decimal number with a comma after it, 16 to a line; the comma after the
// last one is legal in an initializer. Without the cast the stream would write the byte as a
// character.
void bytes_of(std::ostringstream& out, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(data[i]) << ',';
  }
}

// Returns the exit status 1, so that main can report and leave in one statement.
int failed(const std::string& text) {
  std::fprintf(stderr, "icon_embed: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return failed("usage: icon_embed OUT.cpp WINDOW.png SIZE=FILE.png...");
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(argv[2], &error);
  if (loaded == nullptr) return failed(std::string(argv[2]) + ": " + error->message);
  // Adding alpha gives four bytes per pixel even for a picture without it; FALSE means that no
  // colour is turned transparent.
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int size = gdk_pixbuf_get_width(pixbuf);
  if (size != 32 || gdk_pixbuf_get_height(pixbuf) != 32 ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return failed(std::string(argv[2]) + " is not a 32 x 32 picture of 8-bit channels");
  }
  std::vector<unsigned char> pixels;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const unsigned char* rows = gdk_pixbuf_read_pixels(pixbuf);
  // Rows may be padded to the stride, so only the first 32 * 4 = 128 bytes of each are taken, 4096
  // in all.
  for (int y = 0; y < size; ++y)
    pixels.insert(pixels.end(), rows + y * stride, rows + y * stride + size * 4);
  g_object_unref(pixbuf);

  std::ostringstream out;
  out << "// Generated at build time from " << argv[2] << " and the icon files beside it.\n"
      << "#include \"wisko_desktop/shell/app_icon.hpp\"\n\n"
      << "namespace wisko_desktop::shell {\n\nnamespace {\n\n"
      << "const std::uint8_t kWindowPixels[] = {";
  bytes_of(out, pixels.data(), pixels.size());
  out << "\n};\n\n";
  std::vector<std::string> sizes;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    // The first '=' splits the argument, so the path may itself contain one.
    auto eq = arg.find('=');
    if (eq == std::string::npos) return failed("not SIZE=FILE: " + arg);
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that did not open has failbit set but not eofbit, and ends here.
    if (!in.good() && !in.eof()) return failed("cannot read " + arg.substr(eq + 1));
    if (png.empty()) return failed(arg.substr(eq + 1) + " is empty");
    out << "const std::uint8_t kFile" << sizes.size() << "[] = {";
    bytes_of(out, reinterpret_cast<const unsigned char*>(png.data()), png.size());
    out << "\n};\n\n";
    // Added only after the array is written, so that sizes.size() was its number: the first file
    // is kFile0, and the table below pairs names and arrays by that index.
    sizes.push_back(arg.substr(0, eq));
  }
  out << "}  // namespace\n\n"
      << "std::span<const std::uint8_t> window_icon_pixels() { return kWindowPixels; }\n\n"
      << "std::span<const IconFile> icon_files() {\n  static const IconFile kFiles[] = {\n";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out << "      {\"" << sizes[i] << "\", kFile" << i << "},\n";
  }
  out << "  };\n  return kFiles;\n}\n\n}  // namespace wisko_desktop::shell\n";

  std::string text = out.str();
  std::ifstream old(argv[1], std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  // Leaving an unchanged file alone keeps its modification time, so a build that goes by
  // timestamps need not recompile it. A missing file reads as empty and so differs.
  if (previous == text) return 0;
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes the buffer, so a late write error shows in the state tested next.
  file.close();
  return file ? 0 : failed(std::string("cannot write ") + argv[1]);
}
