#pragma once
// What a transfer carries, built from the paths the user dropped. Sending the same files again
// gives the same manifest, and with it the same transfer id.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "protocol.hpp"
#include "wisko_base/error.hpp"

namespace wisko_core {

// The sender's view: the manifest and, for each of its files in the same order, the file's
// absolute path on this disk. Shared read-only by the tasks of one transfer.
struct SourceManifest {
  Manifest manifest;
  std::vector<std::filesystem::path> sources;
};

namespace manifest {

// Builds the manifest of `paths`, in the given order. Folders are walked depth first in the
// order the file system lists them, without following symbolic links; links and special files
// inside a folder are skipped, while a link given directly is followed. Top-level names are
// kept apart: an item whose name an earlier item already has is sent as "{stem} ({n}){ext}"
// (a folder as "{name} ({n})"), with the first n from 2 that no other item uses. Reads metadata
// only, but touches the disk: call it from the pool for blocking work, never on the event loop.
wisko_base::Result<SourceManifest> build(const std::vector<std::filesystem::path>& paths);

// Whole seconds since the Unix epoch, or nothing for a time before it.
std::optional<std::uint64_t> mtime_of(const struct stat& st);

}  // namespace manifest
}  // namespace wisko_core
