#pragma once
// What the windows show: one `UiState` record with everything but the transfers' progress, and
// `UiTransfer`, one transfer as the windows see it. Both are rebuilt for every emission and leave
// the engine as JSON with every key present, in a fixed order, absent values as null.
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wisko_base/json.hpp"
#include "wisko_core/directory/records.hpp"
#include "wisko_core/events.hpp"
#include "wisko_desktop/engine/approvals.hpp"
#include "wisko_desktop/engine/receipts.hpp"

namespace wisko_desktop::engine {

using wisko_base::json::Json;

// One device of the user's or of a contact's.
struct UiDevice {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  bool is_current = false;  // this device
  std::optional<std::uint64_t> last_seen;

  Json to_json() const;
  bool operator==(const UiDevice&) const = default;
};

struct UiContact {
  wisko_core::directory::UserInfo user;
  std::string status;
  std::optional<std::string> note;
  std::vector<UiDevice> devices;
  std::optional<std::string> folder;  // the receiving folder chosen for this contact
  bool online = false;                // any of its devices
  bool auto_accept = false;

  Json to_json() const;
  bool operator==(const UiContact&) const = default;
};

// Files handed over for sending, summed up.
struct SharePendingUi {
  std::uint64_t count = 0;         // file paths over all items
  std::vector<std::string> names;  // the first file names, at most 6

  Json to_json() const;
  bool operator==(const SharePendingUi&) const = default;
};

// A transfer's snapshot with the names of its peer.
struct UiTransfer {
  wisko_core::TransferSnapshot snapshot;
  std::string peer_name;
  std::string peer_device;

  // The snapshot's 16 keys, then "peer_name" and "peer_device", in one flat object.
  Json to_json() const;
  bool operator==(const UiTransfer&) const = default;
};

Json transfers_to_json(const std::vector<UiTransfer>& transfers);

struct UiState {
  std::string version;
  std::string platform;
  bool node_ready = false;
  std::string endpoint_id;
  bool logged_in = false;
  std::optional<wisko_core::directory::UserInfo> user;
  std::optional<std::string> device_id;
  std::string device_name;
  std::string download_dir;
  std::string api_base;
  bool autostart = false;
  // Whether a tray shows the icon (the program stays reachable there after its windows close).
  bool tray_shown = true;
  bool notifications = false;
  bool notif_incoming = false;
  bool notif_results = false;
  bool notif_requests = false;
  bool notif_prompted = false;
  std::vector<UiDevice> own_devices;
  std::vector<UiContact> contacts;      // "accepted"
  std::vector<UiContact> requests_in;   // "pending_in"
  std::vector<UiContact> requests_out;  // "pending_out"
  std::vector<UiContact> blocked;       // "blocked"
  std::optional<wisko_core::directory::Limits> limits;
  std::optional<wisko_core::directory::Usage> usage;
  bool relay_blocked = false;
  std::vector<std::string> relays;
  bool directory_online = false;
  std::vector<UiTransfer> transfers;
  std::vector<UiApproval> approvals;
  std::optional<SharePendingUi> share_pending;
  std::vector<ReceivedItem> received;
  std::optional<std::string> update_ready;
  bool update_checking = false;
  std::optional<std::string> update_error;
  // No update can come in this run (no signing key, or a program its user cannot replace):
  // `update_error` then says why, as a state rather than a failure.
  bool update_off = false;
  // Signed out because the keychain that may hold the sign-in is locked.
  bool keychain_locked = false;
  // What keeps the sign-in unknown while signed out: "reading" (the keychain is being read, or
  // waits for its unlock prompt), "locked", "unreadable" (it did not answer, or there is none on
  // the bus); empty when nothing does.
  std::string keychain;
  // Higher in every state read after this one began. States read on several threads reach the
  // windows in any order, so a window keeps the one with the highest number.
  std::uint64_t revision = 0;

  // The 37 keys in their order.
  Json to_json() const;
  bool operator==(const UiState&) const = default;
};

Json approval_to_json(const UiApproval& approval);

}  // namespace wisko_desktop::engine
