#pragma once
// The directory's account records and their JSON forms, read and written by the rules of
// `wisko_base::json::Record`: keys in any order, unknown keys skipped, duplicate keys refused,
// unsigned ranges checked; a required key that is missing fails the whole record, an optional one
// reads null as absent, a defaulted one takes its default when absent but refuses null. Written
// compact, every key once in the order declared here, absent optional values as null. A list
// fails as a whole on one bad element.
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"
#include "wisko_core/util.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core::directory {

using wisko_base::Result;
using wisko_base::json::Json;

// The platform this build registers its devices as.
inline constexpr std::string_view kPlatform = "linux";

struct UserInfo {
  std::string id;
  std::string email;
  std::string name;
  bool is_admin = false;

  Json to_json() const;
  static Result<UserInfo> from_json(const Json& value);
  bool operator==(const UserInfo&) const = default;
};

struct DeviceInfo {
  std::string id;  // the endpoint id text
  std::string name;
  std::string platform;
  bool online = false;
  std::optional<wisko_p2p::EndpointAddr> addr;
  std::optional<std::uint64_t> last_seen;

  Json to_json() const;
  static Result<DeviceInfo> from_json(const Json& value);
  bool operator==(const DeviceInfo&) const = default;
};

struct ContactInfo {
  UserInfo user;
  // "accepted", "pending_in", "pending_out", "blocked"; any other text is kept as it came.
  std::string status;
  std::optional<std::string> note;
  std::vector<DeviceInfo> devices;

  Json to_json() const;
  static Result<ContactInfo> from_json(const Json& value);
  bool operator==(const ContactInfo&) const = default;
};

struct Limits {
  std::uint64_t relay_bytes_month = 0;
  std::uint32_t max_devices = 0;
  std::uint32_t invites = 0;
  std::uint32_t max_concurrent_transfers = 0;
  std::uint64_t max_transfer_bytes = 0;

  Json to_json() const;
  static Result<Limits> from_json(const Json& value);
  bool operator==(const Limits&) const = default;
};

struct Usage {
  std::string month;
  std::uint64_t relay_bytes_used = 0;
  std::uint64_t transfers = 0;
  std::uint64_t bytes_total = 0;

  Json to_json() const;
  static Result<Usage> from_json(const Json& value);
  bool operator==(const Usage&) const = default;
};

struct MeResponse {
  UserInfo user;
  std::string device_id;
  std::vector<DeviceInfo> devices;
  Limits limits;
  Usage usage;
  std::vector<std::string> relays;
  bool relay_blocked = false;

  Json to_json() const;
  static Result<MeResponse> from_json(const Json& value);
  bool operator==(const MeResponse&) const = default;
};

// Read only.
struct ContactsResponse {
  std::vector<ContactInfo> contacts;
  static Result<ContactsResponse> from_json(const Json& value);
};

// Read only. `relation` is "own", "contact" or whatever else the directory says.
struct ResolvedDevice {
  DeviceInfo device;
  UserInfo user;
  std::string relation;
  static Result<ResolvedDevice> from_json(const Json& value);
};

// The body of a refused request.
struct ApiError {
  std::string error;
  static Result<ApiError> from_json(const Json& value);
};

// One finished transfer, as reported to the directory. Written only.
struct TransferReport {
  TransferId transfer_id{};
  std::string direction;  // "send" or "receive"
  wisko_p2p::EndpointId peer_device;
  std::uint64_t bytes = 0;
  std::uint64_t relayed_bytes = 0;
  std::uint32_t files = 0;
  std::string status;  // "completed", "failed" or "cancelled"
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::string root_name;

  Json to_json() const;
};

}  // namespace wisko_core::directory
