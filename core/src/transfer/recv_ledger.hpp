#pragma once
// How received transfers ended on this side, for as long as the process runs, so that a sender
// that comes back does not undo them: a transfer the user cancelled or declined stays refused,
// and one that completed moments ago is confirmed again rather than received a second time.
// Thread-safe.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "wisko_core/util.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core::transfer {

class RecvLedger {
 public:
  // Expired: a provisional acceptance the user let run out, told apart from a decline.
  enum class Outcome { Cancelled, Declined, Expired, Completed };

  void record(const TransferId& id, const wisko_p2p::EndpointId& peer, Outcome outcome,
              std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    std::lock_guard lock(mutex_);
    entries_[{id, peer}] = {outcome, at};
  }

  // The outcome recorded for this transfer; a completion counts only within `completed_grace`.
  std::optional<Outcome> outcome(
      const TransferId& id, const wisko_p2p::EndpointId& peer,
      std::chrono::steady_clock::duration completed_grace,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({id, peer});
    if (it == entries_.end()) return std::nullopt;
    auto [outcome, at] = it->second;
    if (outcome == Outcome::Completed && now - at > completed_grace) return std::nullopt;
    return outcome;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<TransferId, wisko_p2p::EndpointId>,
           std::pair<Outcome, std::chrono::steady_clock::time_point>>
      entries_;
};

}  // namespace wisko_core::transfer
