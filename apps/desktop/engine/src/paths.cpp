#include "wisko_desktop/engine/paths.hpp"

#include <string>

#include "wisko_base/percent.hpp"

namespace wisko_desktop::engine {

std::optional<std::filesystem::path> normalize_path(std::string_view text) {
  using wisko_base::percent::FileUriError;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto local = wisko_base::percent::path_from_file_uri(text);
  if (local) return std::filesystem::path(std::move(*local));
  // Not a file URI, or one of another machine: the text is the path.
  if (local.error() != FileUriError::malformed) return std::filesystem::path(std::string(text));
  return std::nullopt;
}

}  // namespace wisko_desktop::engine
