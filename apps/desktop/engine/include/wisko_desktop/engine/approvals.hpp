#pragma once
// Incoming offers that wait for the user: what the windows show of each, and what the engine
// keeps to answer it. The engine holds them in arrival order under its approvals mutex.

#include <cstdint>
#include <string>

#include "wisko_base/async.hpp"
#include "wisko_core/authorizer.hpp"

namespace wisko_desktop::engine {

// One waiting offer as the windows show it.
struct UiApproval {
  std::string id;  // transfer id, 32 lowercase hex
  std::string peer_user_id;
  std::string peer_name;
  std::string peer_device;
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;

  bool operator==(const UiApproval&) const = default;
};

struct Approval {
  UiApproval info;
  wisko_base::CancellationToken cancel;  // stops the reminder and expiry timer
  wisko_base::OneShotSender<wisko_core::Verdict> reply;
  std::uint64_t serial = 0;  // tells this offer from a later one of the same transfer
};

}  // namespace wisko_desktop::engine
