#pragma once
// The application data folder and the files in it. The folder is private to the user (0700 when
// made here) and every file is written 0600, whole or not at all: a reader sees the old content or
// the new, never a mix, also after a crash or a power cut.
// Any thread; writers of the same file must take turns (each write uses one fixed temporary name).
//
// Failure texts: "creating {dir}: {cause}", "{dir} is not a folder", "writing {temp}: {cause}",
// "renaming {temp} to {target}: {cause}", "reading {path}: {cause}",
// "{path} is larger than {limit} bytes", "{path} is not a regular file".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"
#include "wisko_desktop/platform/environment.hpp"

namespace wisko_desktop::platform {

// The application data folder: the application identifier under $XDG_DATA_HOME when that is an
// absolute path, else under ~/.local/share. Only computes the path; fails when no home is known.
wisko_base::Result<std::filesystem::path> app_data_dir(const EnvLookup& env);

// Makes `dir` and its missing parents. The folder itself is made 0700 (parents get the usual
// mode). A folder that exists already keeps its mode: its files are private by their own mode.
wisko_base::Status create_private_dir(const std::filesystem::path& dir);

// Where `write_file_whole` stages the new content: `target` with ".tmp" added.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` with exactly `bytes`: writes the temporary file beside it (created 0600, never
// through a link), flushes it to disk, renames it over `target`, then flushes the folder. On
// failure `target` is untouched and the temporary file removed.
wisko_base::Status write_file_whole(const std::filesystem::path& target, std::string_view bytes);

// The content of a regular file of at most `limit` bytes; nothing when it does not exist.
wisko_base::Result<std::optional<std::string>> read_file_bounded(const std::filesystem::path& path,
                                                                 std::size_t limit);

}  // namespace wisko_desktop::platform
