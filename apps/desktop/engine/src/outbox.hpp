#pragma once
// Files handed over for sending (the share hand-over), and the outbox: the folders that held
// sent files, kept until their transfer ends and then deleted. Handed-over items are taken out
// whole by a send or a discard; a folder leaves the outbox only as it is deleted. Any thread;
// its mutex is taken after the settings and cache locks and never held while files are deleted.
// Implemented in engine_targets.cpp.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine {

// Files handed over for sending: the folder that holds them and the files themselves.
struct SharePending {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;
};

class Outbox {
 public:
  void hand_over(SharePending item);
  // Takes every handed-over item out, in the order handed over.
  std::vector<SharePending> take_handed_over();
  // Takes them out and deletes their folders.
  void discard();
  // What the windows show of the handed-over files: their count and the first names; nothing
  // when none waits.
  std::optional<SharePendingUi> shown(std::size_t max_names) const;
  std::size_t handed_over() const;

  // Keeps the folders until the transfer ends.
  void keep(const std::string& transfer_id, const std::vector<std::filesystem::path>& folders);
  // Deletes the folders kept for a transfer that ended.
  void clear(std::string_view transfer_id);
  std::vector<std::filesystem::path> kept(std::string_view transfer_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<SharePending> pending_;
  // transfer id -> folders to delete when it ends
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> folders_;
};

// Deletes the folders; what cannot go stays, nothing depends on it.
void remove_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace wisko_desktop::engine
