/*
 * Writes the state shown in the windows as JSON; nothing here reads it back. Each record table
 * pairs a key with a member, and the to_json methods hand their object to the matching table.
 * UiState is the root: its table pulls in the transfers and approvals through two list codecs,
 * which call the same functions that other code can call for those parts alone. Transfers have no
 * table, since they extend the JSON of their snapshot.
 */
#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine {

namespace json = wisko_base::json;
using json::field;

namespace {

// UiApproval belongs to the approval queue; its JSON form is only the windows' concern.
struct ApprovalListCodec {
  // The codec has no read, unlike one for stored data, because the tables here are only used for
  // writing. An empty queue gives an empty list, not null.
  static Json write(const std::vector<UiApproval>& list) {
    Json out = Json::array();
    for (const auto& a : list) out.push_back(approval_to_json(a));
    return out;
  }
};
struct TransferListCodec {
  // Goes through the public function, so the transfers inside the full state and a list written
  // alone have the same form.
  static Json write(const std::vector<UiTransfer>& list) { return transfers_to_json(list); }
};

// The keys are what the readers of the JSON look up, so renaming a member is harmless as long as
// its text here stays the same.
constexpr auto kUiApproval = json::record<UiApproval>(
    "UiApproval", field("id", &UiApproval::id), field("peer_user_id", &UiApproval::peer_user_id),
    field("peer_name", &UiApproval::peer_name), field("peer_device", &UiApproval::peer_device),
    field("root_name", &UiApproval::root_name), field("total_bytes", &UiApproval::total_bytes),
    field("total_files", &UiApproval::total_files));

constexpr auto kUiDevice = json::record<UiDevice>(
    "UiDevice", field("id", &UiDevice::id), field("name", &UiDevice::name),
    field("platform", &UiDevice::platform), field("online", &UiDevice::online),
    field("is_current", &UiDevice::is_current), field("last_seen", &UiDevice::last_seen));

constexpr auto kUiContact = json::record<UiContact>(
    "UiContact", field("user", &UiContact::user), field("status", &UiContact::status),
    field("note", &UiContact::note), field("devices", &UiContact::devices),
    field("folder", &UiContact::folder), field("online", &UiContact::online),
    field("auto_accept", &UiContact::auto_accept));

constexpr auto kSharePendingUi =
    json::record<SharePendingUi>("SharePendingUi", field("count", &SharePendingUi::count),
                                 field("names", &SharePendingUi::names));

// A member of UiState reaches the JSON only through a field listed here; adding it to the struct
// is not enough. Transfers and approvals name their codec, while the other fields rely on the
// default conversion for their type.
constexpr auto kUiState = json::record<UiState>(
    "UiState", field("version", &UiState::version), field("platform", &UiState::platform),
    field("node_ready", &UiState::node_ready), field("endpoint_id", &UiState::endpoint_id),
    field("logged_in", &UiState::logged_in), field("user", &UiState::user),
    field("device_id", &UiState::device_id), field("device_name", &UiState::device_name),
    field("download_dir", &UiState::download_dir), field("api_base", &UiState::api_base),
    field("autostart", &UiState::autostart), field("tray_shown", &UiState::tray_shown),
    field("notifications", &UiState::notifications),
    field("notif_incoming", &UiState::notif_incoming),
    field("notif_results", &UiState::notif_results),
    field("notif_requests", &UiState::notif_requests),
    field("notif_prompted", &UiState::notif_prompted), field("own_devices", &UiState::own_devices),
    field("contacts", &UiState::contacts), field("requests_in", &UiState::requests_in),
    field("requests_out", &UiState::requests_out), field("blocked", &UiState::blocked),
    field("limits", &UiState::limits), field("usage", &UiState::usage),
    field("relay_blocked", &UiState::relay_blocked), field("relays", &UiState::relays),
    field("directory_online", &UiState::directory_online),
    field<TransferListCodec>("transfers", &UiState::transfers),
    field<ApprovalListCodec>("approvals", &UiState::approvals),
    field("share_pending", &UiState::share_pending), field("received", &UiState::received),
    field("update_ready", &UiState::update_ready),
    field("update_checking", &UiState::update_checking),
    field("update_error", &UiState::update_error), field("update_off", &UiState::update_off),
    field("keychain_locked", &UiState::keychain_locked), field("keychain", &UiState::keychain),
    field("revision", &UiState::revision));

}  // namespace

Json approval_to_json(const UiApproval& approval) { return kUiApproval.write(approval); }

Json UiDevice::to_json() const { return kUiDevice.write(*this); }
Json UiContact::to_json() const { return kUiContact.write(*this); }
Json SharePendingUi::to_json() const { return kSharePendingUi.write(*this); }

// The result is one flat object: the snapshot's own keys with the two peer keys beside them, not a
// nested snapshot. The peer keys are set last, so they would replace snapshot keys of the same
// name.
Json UiTransfer::to_json() const {
  Json out = snapshot.to_json();
  out["peer_name"] = peer_name;
  out["peer_device"] = peer_device;
  return out;
}

// Starting from an explicit array matters for an empty list: a default Json would be written as
// null instead of [].
Json transfers_to_json(const std::vector<UiTransfer>& transfers) {
  Json out = Json::array();
  for (const auto& t : transfers) out.push_back(t.to_json());
  return out;
}

Json UiState::to_json() const { return kUiState.write(*this); }

}  // namespace wisko_desktop::engine
