#include "wisko_core/directory/records.hpp"

#include <sodium.h>

#include "wisko_core/directory/secret.hpp"

namespace wisko_core::directory {

using wisko::fail;
using wisko::json::Fields;

void SecretToken::wipe() noexcept {
  if (!value_.empty()) sodium_memzero(value_.data(), value_.size());
  value_.clear();
}

Result<Fields> record_fields(const Json& value, std::string_view name) {
  if (!value.is_object()) return fail("expected struct " + std::string(name));
  return Fields::of(value);
}

namespace {

// A defaulted field: absent gives `fallback`; present must have the field's type (null included).
Result<bool> bool_or(const Fields& f, std::string_view key, bool fallback) {
  if (!f.find(key)) return fallback;
  return f.boolean(key);
}

Result<std::string> string_or_empty(const Fields& f, std::string_view key) {
  if (!f.find(key)) return std::string();
  return f.string(key);
}

template <class T>
Result<std::vector<T>> list_or_empty(const Fields& f, std::string_view key) {
  const Json* v = f.find(key);
  if (!v) return std::vector<T>();
  return with_context(list_from_json<T>(*v), "field `" + std::string(key) + "`");
}

template <class T>
Result<std::vector<T>> required_list(const Fields& f, std::string_view key) {
  const Json* v = WISKO_TRY(f.require(key));
  return with_context(list_from_json<T>(*v), "field `" + std::string(key) + "`");
}

template <class T>
Result<T> required_record(const Fields& f, std::string_view key) {
  const Json* v = WISKO_TRY(f.require(key));
  return with_context(T::from_json(*v), "field `" + std::string(key) + "`");
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

}  // namespace

Json UserInfo::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["email"] = email;
  out["name"] = name;
  out["is_admin"] = is_admin;
  return out;
}

Result<UserInfo> UserInfo::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "UserInfo"));
  UserInfo out;
  out.id = WISKO_TRY(f.string("id"));
  out.email = WISKO_TRY(f.string("email"));
  out.name = WISKO_TRY(f.string("name"));
  out.is_admin = WISKO_TRY(bool_or(f, "is_admin", false));
  return out;
}

Json DeviceInfo::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["platform"] = platform;
  out["online"] = online;
  out["addr"] = addr ? addr->to_json() : Json(nullptr);
  out["last_seen"] = optional_json(last_seen);
  return out;
}

Result<DeviceInfo> DeviceInfo::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "DeviceInfo"));
  DeviceInfo out;
  out.id = WISKO_TRY(f.string("id"));
  out.name = WISKO_TRY(f.string("name"));
  out.platform = WISKO_TRY(f.string("platform"));
  out.online = WISKO_TRY(bool_or(f, "online", false));
  if (f.has("addr")) {
    out.addr = WISKO_TRY_CTX(wisko_p2p::EndpointAddr::from_json(*f.find("addr")), "field `addr`");
  }
  out.last_seen = WISKO_TRY(f.optional_u64("last_seen"));
  return out;
}

Json ContactInfo::to_json() const {
  Json out = Json::object();
  out["user"] = user.to_json();
  out["status"] = status;
  out["note"] = optional_json(note);
  out["devices"] = list_to_json(devices);
  return out;
}

Result<ContactInfo> ContactInfo::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "ContactInfo"));
  ContactInfo out;
  out.user = WISKO_TRY(required_record<UserInfo>(f, "user"));
  out.status = WISKO_TRY(f.string("status"));
  out.note = WISKO_TRY(f.optional_string("note"));
  out.devices = WISKO_TRY(list_or_empty<DeviceInfo>(f, "devices"));
  return out;
}

Json Limits::to_json() const {
  Json out = Json::object();
  out["relay_bytes_month"] = relay_bytes_month;
  out["max_devices"] = max_devices;
  out["invites"] = invites;
  out["max_concurrent_transfers"] = max_concurrent_transfers;
  out["max_transfer_bytes"] = max_transfer_bytes;
  return out;
}

Result<Limits> Limits::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "Limits"));
  Limits out;
  out.relay_bytes_month = WISKO_TRY(f.u64("relay_bytes_month"));
  out.max_devices = WISKO_TRY(f.u32("max_devices"));
  out.invites = WISKO_TRY(f.u32("invites"));
  out.max_concurrent_transfers = WISKO_TRY(f.u32("max_concurrent_transfers"));
  out.max_transfer_bytes = WISKO_TRY(f.u64("max_transfer_bytes"));
  return out;
}

Json Usage::to_json() const {
  Json out = Json::object();
  out["month"] = month;
  out["relay_bytes_used"] = relay_bytes_used;
  out["transfers"] = transfers;
  out["bytes_total"] = bytes_total;
  return out;
}

Result<Usage> Usage::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "Usage"));
  Usage out;
  out.month = WISKO_TRY(f.string("month"));
  out.relay_bytes_used = WISKO_TRY(f.u64("relay_bytes_used"));
  out.transfers = WISKO_TRY(f.u64("transfers"));
  out.bytes_total = WISKO_TRY(f.u64("bytes_total"));
  return out;
}

Json MeResponse::to_json() const {
  Json out = Json::object();
  out["user"] = user.to_json();
  out["device_id"] = device_id;
  out["devices"] = list_to_json(devices);
  out["limits"] = limits.to_json();
  out["usage"] = usage.to_json();
  out["relays"] = relays;
  out["relay_blocked"] = relay_blocked;
  return out;
}

Result<MeResponse> MeResponse::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "MeResponse"));
  MeResponse out;
  out.user = WISKO_TRY(required_record<UserInfo>(f, "user"));
  out.device_id = WISKO_TRY(string_or_empty(f, "device_id"));
  out.devices = WISKO_TRY(required_list<DeviceInfo>(f, "devices"));
  out.limits = WISKO_TRY(required_record<Limits>(f, "limits"));
  out.usage = WISKO_TRY(required_record<Usage>(f, "usage"));
  out.relays = WISKO_TRY(list_or_empty<std::string>(f, "relays"));
  out.relay_blocked = WISKO_TRY(bool_or(f, "relay_blocked", false));
  return out;
}

Result<ContactsResponse> ContactsResponse::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "ContactsResponse"));
  ContactsResponse out;
  out.contacts = WISKO_TRY(required_list<ContactInfo>(f, "contacts"));
  return out;
}

Result<ResolvedDevice> ResolvedDevice::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "ResolvedDevice"));
  ResolvedDevice out;
  out.device = WISKO_TRY(required_record<DeviceInfo>(f, "device"));
  out.user = WISKO_TRY(required_record<UserInfo>(f, "user"));
  out.relation = WISKO_TRY(f.string("relation"));
  return out;
}

Result<ApiError> ApiError::from_json(const Json& value) {
  auto f = WISKO_TRY(record_fields(value, "ApiError"));
  return ApiError{WISKO_TRY(f.string("error"))};
}

Json TransferReport::to_json() const {
  Json out = Json::object();
  out["transfer_id"] = wisko::hex::encode(transfer_id);
  out["direction"] = direction;
  out["peer_device"] = peer_device.to_hex();
  out["bytes"] = bytes;
  out["relayed_bytes"] = relayed_bytes;
  out["files"] = files;
  out["status"] = status;
  out["started_at"] = started_at;
  out["finished_at"] = finished_at;
  out["root_name"] = root_name;
  return out;
}

}  // namespace wisko_core::directory
