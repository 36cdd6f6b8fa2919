#pragma once
// The account and contact cache: the last profile and contact list from the directory, who owns
// each device, and the presence flags; and its file cache.json, a compact two-element array
// (the profile or null, then the contact list). Plain values; any thread. The engine keeps one
// `Cache` under its cache lock.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_core/directory/records.hpp"

namespace wisko_desktop::engine {

using wisko_base::Result;
using wisko_core::directory::ContactInfo;
using wisko_core::directory::MeResponse;

// The owner of one device.
struct PeerEntry {
  std::string user_id;
  std::string user_name;
  std::string device_name;
  bool own = false;
  // Offers from this device may be taken or asked about: one of the user's own devices, or a
  // device of an accepted contact. Pending and blocked contacts are known by name only.
  bool may_send = false;

  bool operator==(const PeerEntry&) const = default;
};

using PeerMap = std::map<std::string, PeerEntry>;  // endpoint id text -> owner

struct Cache {
  std::optional<MeResponse> me;
  std::vector<ContactInfo> contacts;
  PeerMap peers;
  std::map<std::string, std::chrono::steady_clock::time_point> resolve_misses;
  bool directory_online = false;
  bool relay_blocked = false;
};

// The profile and contacts as cache.json holds them.
struct CachedAccount {
  std::optional<MeResponse> me;
  std::vector<ContactInfo> contacts;
};

std::string cache_to_text(const std::optional<MeResponse>& me,
                          const std::vector<ContactInfo>& contacts);
// Exactly two elements; records read with the directory's rules.
Result<CachedAccount> parse_cache(std::string_view text);

// Presence never comes from the file: every device, own or a contact's, is marked offline.
void mark_offline(CachedAccount& account);

// The profile's devices first (own), then every contact's devices in list order; a later entry
// for the same device replaces an earlier one.
PeerMap build_peers(const std::optional<MeResponse>& me, const std::vector<ContactInfo>& contacts);

// The cache a start begins with: devices offline, peers built, both flags false.
Cache cache_from(CachedAccount account);

}  // namespace wisko_desktop::engine
