/*
 * Turns the user's profile and contacts into JSON text and back, and builds the in-memory cache
 * from them. The text is a list of two, profile then contacts, and `parse_cache` refuses any other
 * shape. `cache_from` clears the stored online flags, which may no longer hold, and derives the
 * peer map.
 */
#include "wisko_desktop/engine/contact_cache.hpp"

#include <utility>

namespace wisko_desktop::engine {

using wisko_base::fail;
using wisko_base::json::Json;

std::string cache_to_text(const std::optional<MeResponse>& me,
                          const std::vector<ContactInfo>& contacts) {
  Json doc = Json::array();
  // Null keeps the profile's place, so the contacts stay at index 1.
  doc.push_back(me ? me->to_json() : Json(nullptr));
  doc.push_back(wisko_base::json::write(contacts));
  return wisko_base::json::dump(doc);
}

Result<CachedAccount> parse_cache(std::string_view text) {
  auto doc = WISKO_TRY(wisko_base::json::parse(text));
  if (!doc.is_array() || doc.size() != 2) return fail("expected a list of two");
  CachedAccount out;
  Json& profile = doc[0];
  if (!profile.is_null()) {
    // The profile's device id may be written as null; it reads as no id.
    if (profile.is_object()) {
      auto it = profile.find("device_id");
      if (it != profile.end() && it->is_null()) *it = "";
    }
    out.me = WISKO_TRY(wisko_base::with_context(MeResponse::from_json(profile), "profile"));
  }
  out.contacts = WISKO_TRY(wisko_base::with_context(
      wisko_base::json::read<std::vector<ContactInfo>>(doc[1]), "contacts"));
  return out;
}

void mark_offline(CachedAccount& account) {
  if (account.me) {
    for (auto& d : account.me->devices) d.online = false;
  }
  for (auto& c : account.contacts) {
    for (auto& d : c.devices) d.online = false;
  }
}

// Keyed by device id. Contacts are written after the user's own devices, so an id found in both
// ends with the contact's entry.
PeerMap build_peers(const std::optional<MeResponse>& me, const std::vector<ContactInfo>& contacts) {
  PeerMap peers;
  if (me) {
    for (const auto& d : me->devices) {
      peers[d.id] = PeerEntry{me->user.id, me->user.name, d.name, true, true};
    }
  }
  for (const auto& c : contacts) {
    // Devices of a "pending_in" contact are entered too, with the last flag false.
    bool accepted = c.status == "accepted";
    for (const auto& d : c.devices) {
      peers[d.id] = PeerEntry{c.user.id, c.user.name, d.name, false, accepted};
    }
  }
  return peers;
}

Cache cache_from(CachedAccount account) {
  mark_offline(account);
  Cache cache;
  // Comes before the moves below, which empty the account it reads.
  cache.peers = build_peers(account.me, account.contacts);
  cache.me = std::move(account.me);
  cache.contacts = std::move(account.contacts);
  return cache;
}

}  // namespace wisko_desktop::engine
