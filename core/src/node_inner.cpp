/*
 * Finds or registers a transfer in one step under the registry mutex, so that concurrent callers
 * with the same id share its unfinished state.
 */
#include "node_inner.hpp"

namespace wisko_core {

Inner::StateLookup Inner::get_or_create_state(const TransferId& id, Direction direction,
                                              const wisko_p2p::EndpointId& peer,
                                              std::string root_name,
                                              std::optional<std::filesystem::path> dest_dir) {
  std::lock_guard lock(transfers_mutex_);
  // An unknown id gets a null entry here, hence the null test before is_terminal.
  auto& slot = transfers_[id];
  if (slot && !slot->is_terminal()) return {slot, false};
  slot = transfer::TransferState::create(id, direction, peer, std::move(root_name),
                                         std::move(dest_dir), clock_);
  return {slot, true};
}

}  // namespace wisko_core
