/*
 * Gives a refusal its display text and its JSON form, and recognises refusals of a protocol
 * version. Such a refusal has no kind of its own: it is `Other` with a fixed phrase, which the
 * function that builds it and the one that tests for it share.
 */
#include "wisko_core/reject_reason.hpp"

namespace wisko_core {

namespace {
constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
}  // namespace

RejectReason RejectReason::unsupported_version(std::uint16_t version) {
  return other(std::string(kUnsupportedVersion) + " " + std::to_string(version));
}

bool RejectReason::refuses_version() const {
  // Matches the phrase anywhere in the text, so a version number after it or words around it do
  // not matter.
  return kind_ == Kind::Other && text_.find(kUnsupportedVersion) != std::string::npos;
}

std::string RejectReason::display() const {
  switch (kind_) {
    case Kind::NotAuthorized:
      return "not authorized";
    case Kind::QuotaExceeded:
      return "quota exceeded";
    case Kind::TooLarge:
      return "transfer too large";
    case Kind::Declined:
      return "declined";
    case Kind::Busy:
      return "peer busy";
    case Kind::Other:
      return text_;
  }
  return text_;
}

wisko_base::json::Json RejectReason::to_json() const {
  switch (kind_) {
    case Kind::NotAuthorized:
      return "not_authorized";
    case Kind::QuotaExceeded:
      return "quota_exceeded";
    case Kind::TooLarge:
      return "too_large";
    case Kind::Declined:
      return "declined";
    case Kind::Busy:
      return "busy";
    case Kind::Other:
      break;
  }
  // Free text is wrapped in an object, so an `Other` whose text is "busy" cannot be read back as
  // the kind `Busy`.
  wisko_base::json::Json out = wisko_base::json::Json::object();
  out["other"] = text_;
  return out;
}

wisko_base::Result<RejectReason> RejectReason::from_json(const wisko_base::json::Json& value) {
  if (value.is_string()) {
    auto s = value.get<std::string>();
    if (s == "not_authorized") return not_authorized();
    if (s == "quota_exceeded") return quota_exceeded();
    if (s == "too_large") return too_large();
    if (s == "declined") return declined();
    if (s == "busy") return busy();
    return wisko_base::fail("unknown reject reason `" + s + "`");
  }
  // Exactly one key is accepted; an object with further keys is refused.
  if (value.is_object() && value.size() == 1 && value.contains("other")) {
    return other(WISKO_TRY(wisko_base::json::as_string(value["other"])));
  }
  return wisko_base::fail("invalid reject reason");
}

}  // namespace wisko_core
