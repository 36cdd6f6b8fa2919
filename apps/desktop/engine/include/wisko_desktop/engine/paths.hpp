#pragma once
// Paths handed over by the user interface. Plain functions; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace wisko_desktop::engine {

// One entry of a list of paths to send: a "file://" URL naming a local file (no host, or
// "localhost") becomes the path it names, percent-escapes decoded; every other text is the path
// itself ("" gives the empty path). Nothing for a text that would name a different file than it
// says or could be read two ways: a NUL byte (raw or escaped), or a local file URL without a
// path or with what `wisko_base::percent::path_from_file_uri` refuses (a bad escape, an escaped
// '/', a '?' or '#').
std::optional<std::filesystem::path> normalize_path(std::string_view text);

}  // namespace wisko_desktop::engine
