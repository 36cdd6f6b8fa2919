/*
 * Recognises an installed program by its neighbours: for /usr/bin/app it wants kDesktopFileName in
 * /usr/share/applications, and gives nothing otherwise.
 */
#include "wisko_desktop/platform/install_layout.hpp"

#include <system_error>

namespace wisko_desktop::platform {

namespace fs = std::filesystem;

std::optional<fs::path> installed_entry(const fs::path& program) {
  fs::path bin = program.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path entry = bin.parent_path() / "share" / "applications" / kDesktopFileName;
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return std::nullopt;
  return entry;
}

}  // namespace wisko_desktop::platform
