#pragma once
// Incoming offers that wait for the user: what the windows show of each. The engine keeps them,
// with what answers each, in its approval queue (src/approval_queue.hpp).

#include <cstdint>
#include <string>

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

}  // namespace wisko_desktop::engine
