#pragma once
// Why an offer was refused. Peers read it off the wire; the user interface tests its JSON form.

#include <cstdint>
#include <string>
#include <variant>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"

namespace wisko_core {

class RejectReason {
 public:
  // Wire order: the enumeration index on the wire is the kind's value.
  enum class Kind : std::uint32_t { NotAuthorized, QuotaExceeded, TooLarge, Declined, Busy, Other };

  static RejectReason not_authorized() { return RejectReason(Kind::NotAuthorized); }
  static RejectReason quota_exceeded() { return RejectReason(Kind::QuotaExceeded); }
  static RejectReason too_large() { return RejectReason(Kind::TooLarge); }
  static RejectReason declined() { return RejectReason(Kind::Declined); }
  static RejectReason busy() { return RejectReason(Kind::Busy); }
  static RejectReason other(std::string text) { return RejectReason(Kind::Other, std::move(text)); }
  // "unsupported protocol version {version}", an `Other` text that older peers read as well.
  static RejectReason unsupported_version(std::uint16_t version);

  Kind kind() const { return kind_; }
  // The free text of `Other`; empty for the others.
  const std::string& other_text() const { return text_; }
  // Whether this refuses the offered protocol version, so that a lower one may be offered.
  bool refuses_version() const;

  // "not authorized", "quota exceeded", "transfer too large", "declined", "peer busy", or the
  // text of `Other` unchanged.
  std::string display() const;
  // "not_authorized", "quota_exceeded", "too_large", "declined", "busy", or {"other": text}.
  wisko_base::json::Json to_json() const;
  static wisko_base::Result<RejectReason> from_json(const wisko_base::json::Json& value);

  bool operator==(const RejectReason&) const = default;

 private:
  explicit RejectReason(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace wisko_core
