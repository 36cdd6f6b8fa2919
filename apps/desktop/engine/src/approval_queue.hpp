#pragma once
// The offers that wait for the user, in arrival order, each with its reply channel to the waiting
// receive session and the token of its reminder and expiry timer. One approval per transfer: a
// new offer for a transfer replaces the one waiting. An approval leaves the queue with its timer
// stopped, whoever takes it. Any thread; its mutex is taken after the settings and cache locks
// and never held while a timer is cancelled or a reply sent. Implemented in engine_approvals.cpp.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_core/authorizer.hpp"
#include "wisko_desktop/engine/approvals.hpp"

namespace wisko_desktop::engine {

struct Approval {
  UiApproval info;
  wisko_base::CancellationToken cancel;  // stops the reminder and expiry timer
  wisko_base::OneShotSender<wisko_core::Verdict> reply;
  std::uint64_t serial = 0;  // tells this offer from a later one of the same transfer
};

class ApprovalQueue {
 public:
  // Adds an offer at the end, in place of any that waits for the same transfer (that one's
  // session sees its channel dropped); returns the new approval's serial.
  std::uint64_t add(UiApproval info, wisko_base::CancellationToken cancel,
                    wisko_base::OneShotSender<wisko_core::Verdict> reply);
  // Takes out the approval of that transfer; with `serial`, only that one (no later offer).
  std::optional<Approval> take(std::string_view transfer_id,
                               std::optional<std::uint64_t> serial = std::nullopt);
  // What the windows show, in arrival order; the transfer ids alone.
  std::vector<UiApproval> infos() const;
  std::set<std::string> ids() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Approval> waiting_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace wisko_desktop::engine
