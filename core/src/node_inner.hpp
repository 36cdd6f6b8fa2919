#pragma once
// What the node shares with its receive handler and its transfer tasks: the policy, the event
// queue, the transfer registry, the parallel-file count, and the receiving side's placements and
// ledger. Shared by reference counting.
//
// Thread-safe. The registry mutex is held only for a look-up, an insertion, a sweep or the
// copying of snapshots, never across a wait; it is taken before any lock of a TransferState.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "transfer/partial.hpp"
#include "transfer/recv_ledger.hpp"
#include "transfer/state.hpp"
#include "wisko_core/authorizer.hpp"
#include "wisko_core/events.hpp"
#include "wisko_core/util.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core {

struct TransferIdHash {
  std::size_t operator()(const TransferId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | id[i];
    return h;
  }
};

using TransferMap =
    std::unordered_map<TransferId, std::shared_ptr<transfer::TransferState>, TransferIdHash>;

class Inner {
 public:
  Inner(std::shared_ptr<Authorizer> authorizer, EventSender events, std::uint64_t parallel_files,
        transfer::Clock clock = transfer::Clock::system())
      : authorizer(std::move(authorizer)),
        events(std::move(events)),
        parallel_files(parallel_files),
        clock_(std::move(clock)) {}

  const std::shared_ptr<Authorizer> authorizer;
  const EventSender events;
  const std::uint64_t parallel_files;
  // The receiving side's planning locks and the plans its sessions hold.
  transfer::Placements placements;
  // How received transfers ended, so that a returning sender does not undo it.
  transfer::RecvLedger received;

  struct StateLookup {
    std::shared_ptr<transfer::TransferState> state;
    bool created = false;
  };
  // The registered state for `id` while it is unfinished (created false; `dest_dir` is then not
  // applied). Otherwise a fresh Preparing state replaces whatever finished one was there.
  // A reused state may belong to another peer or direction: the caller checks `belongs_to`.
  StateLookup get_or_create_state(const TransferId& id, Direction direction,
                                  const wisko_p2p::EndpointId& peer, std::string root_name,
                                  std::optional<std::filesystem::path> dest_dir);

  // Runs `fn` on the registry under its mutex; `fn` must not wait.
  template <class Fn>
  decltype(auto) with_transfers(Fn&& fn) {
    std::lock_guard lock(transfers_mutex_);
    return std::forward<Fn>(fn)(transfers_);
  }

 private:
  const transfer::Clock clock_;
  std::mutex transfers_mutex_;
  TransferMap transfers_;
};

}  // namespace wisko_core
