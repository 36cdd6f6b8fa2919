/*
 * Turns the directory's records into JSON and back, and wipes secret tokens. Each record has one
 * constexpr table that ties a JSON key to a member, and the `to_json` and `from_json` methods only
 * hand over to it, so both directions share one spelling of each key. Some records go one way
 * only: `TransferReport` is written, while `ContactsResponse`, `ResolvedDevice` and `ApiError` are
 * read.
 */
#include "wisko_core/directory/records.hpp"

#include <sodium.h>

#include "wisko_core/directory/secret.hpp"

namespace wisko_core::directory {

// Overwrites the text before clearing it, since `clear` resets the length but need not touch the
// bytes. `sodium_memzero` is used because a plain memset on memory about to be dropped may be
// optimised away. Afterwards the value is empty, so a second call does nothing.
void SecretToken::wipe() noexcept {
  if (!value_.empty()) sodium_memzero(value_.data(), value_.size());
  value_.clear();
}

namespace {

namespace json = wisko_base::json;
using json::field;

// Ids travel as lower-case hex text.
struct TransferIdText {
  // There is no matching `read`, so a field with this codec fits only a record that is written.
  static Json write(const TransferId& id) { return hex16(id); }
};
struct EndpointIdText {
  static Json write(const wisko_p2p::EndpointId& id) { return id.to_hex(); }
};

// The quoted keys are the wire format: a C++ member can be renamed freely, a key cannot.
// `is_admin` is marked as defaulted, so an answer without it can still be read.
constexpr auto kUserInfo = json::record<UserInfo>(
    "UserInfo", field("id", &UserInfo::id), field("email", &UserInfo::email),
    field("name", &UserInfo::name), field("is_admin", &UserInfo::is_admin).defaulted());

// `online` is the one field marked as defaulted; a device whose answer leaves it out does not make
// the read fail.
constexpr auto kDeviceInfo = json::record<DeviceInfo>(
    "DeviceInfo", field("id", &DeviceInfo::id), field("name", &DeviceInfo::name),
    field("platform", &DeviceInfo::platform), field("online", &DeviceInfo::online).defaulted(),
    field("addr", &DeviceInfo::addr), field("last_seen", &DeviceInfo::last_seen));

// A contact may come without a "devices" key, for which the list falls back to its default.
constexpr auto kContactInfo = json::record<ContactInfo>(
    "ContactInfo", field("user", &ContactInfo::user), field("status", &ContactInfo::status),
    field("note", &ContactInfo::note), field("devices", &ContactInfo::devices).defaulted());

constexpr auto kLimits = json::record<Limits>(
    "Limits", field("relay_bytes_month", &Limits::relay_bytes_month),
    field("max_devices", &Limits::max_devices), field("invites", &Limits::invites),
    field("max_concurrent_transfers", &Limits::max_concurrent_transfers),
    field("max_transfer_bytes", &Limits::max_transfer_bytes));

constexpr auto kUsage = json::record<Usage>(
    "Usage", field("month", &Usage::month), field("relay_bytes_used", &Usage::relay_bytes_used),
    field("transfers", &Usage::transfers), field("bytes_total", &Usage::bytes_total));

// The answer to `DirectoryClient::me`. Only `device_id`, `relays` and `relay_blocked` are marked
// as defaulted; code that uses them must allow for a value the server never sent.
constexpr auto kMeResponse = json::record<MeResponse>(
    "MeResponse", field("user", &MeResponse::user),
    field("device_id", &MeResponse::device_id).defaulted(), field("devices", &MeResponse::devices),
    field("limits", &MeResponse::limits), field("usage", &MeResponse::usage),
    field("relays", &MeResponse::relays).defaulted(),
    field("relay_blocked", &MeResponse::relay_blocked).defaulted());

// The list comes wrapped in an object under "contacts"; `DirectoryClient::contacts` takes it out
// again.
constexpr auto kContactsResponse = json::record<ContactsResponse>(
    "ContactsResponse", field("contacts", &ContactsResponse::contacts));

constexpr auto kResolvedDevice = json::record<ResolvedDevice>(
    "ResolvedDevice", field("device", &ResolvedDevice::device),
    field("user", &ResolvedDevice::user), field("relation", &ResolvedDevice::relation));

constexpr auto kApiError = json::record<ApiError>("ApiError", field("error", &ApiError::error));

// The two ids are binary, so their fields name a codec that writes them as hex text; the other
// fields use the default conversion for their type.
constexpr auto kTransferReport = json::record<TransferReport>(
    "TransferReport", field<TransferIdText>("transfer_id", &TransferReport::transfer_id),
    field("direction", &TransferReport::direction),
    field<EndpointIdText>("peer_device", &TransferReport::peer_device),
    field("bytes", &TransferReport::bytes), field("relayed_bytes", &TransferReport::relayed_bytes),
    field("files", &TransferReport::files), field("status", &TransferReport::status),
    field("started_at", &TransferReport::started_at),
    field("finished_at", &TransferReport::finished_at),
    field("root_name", &TransferReport::root_name));

}  // namespace

Json UserInfo::to_json() const { return kUserInfo.write(*this); }
Result<UserInfo> UserInfo::from_json(const Json& value) { return kUserInfo.read(value); }

Json DeviceInfo::to_json() const { return kDeviceInfo.write(*this); }
Result<DeviceInfo> DeviceInfo::from_json(const Json& value) { return kDeviceInfo.read(value); }

Json ContactInfo::to_json() const { return kContactInfo.write(*this); }
Result<ContactInfo> ContactInfo::from_json(const Json& value) { return kContactInfo.read(value); }

Json Limits::to_json() const { return kLimits.write(*this); }
Result<Limits> Limits::from_json(const Json& value) { return kLimits.read(value); }

Json Usage::to_json() const { return kUsage.write(*this); }
Result<Usage> Usage::from_json(const Json& value) { return kUsage.read(value); }

Json MeResponse::to_json() const { return kMeResponse.write(*this); }
Result<MeResponse> MeResponse::from_json(const Json& value) { return kMeResponse.read(value); }

Result<ContactsResponse> ContactsResponse::from_json(const Json& value) {
  return kContactsResponse.read(value);
}

Result<ResolvedDevice> ResolvedDevice::from_json(const Json& value) {
  return kResolvedDevice.read(value);
}

Result<ApiError> ApiError::from_json(const Json& value) { return kApiError.read(value); }

// Gives the body for `DirectoryClient::report_transfer`. A `from_json` would first need a `read`
// in both id codecs.
Json TransferReport::to_json() const { return kTransferReport.write(*this); }

}  // namespace wisko_core::directory
