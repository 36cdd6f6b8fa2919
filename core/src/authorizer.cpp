/*
 * Turns a verdict into an optional refusal reason, empty for Accept, and awaits a one-shot
 * verdict, where a receive that yields no value counts as Expire.
 */
#include "wisko_core/authorizer.hpp"

namespace wisko_core {

std::optional<RejectReason> refusal_for(Verdict verdict) {
  switch (verdict) {
    case Verdict::Accept:
      return std::nullopt;
    case Verdict::Decline:
      return RejectReason::declined();
    case Verdict::Expire:
      break;
  }
  return RejectReason::other("not accepted within an hour");
}

wisko_base::Task<Verdict> receive_verdict(wisko_base::OneShotReceiver<Verdict>& verdict) {
  auto value = co_await verdict.receive();
  co_return value.value_or(Verdict::Expire);
}

}  // namespace wisko_core
