#pragma once
// The policy that decides whether an incoming offer is taken. The application supplies it when
// it starts the node; every receive session asks it, possibly several at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "wisko_base/async.hpp"
#include "wisko_core/reject_reason.hpp"
#include "wisko_core/util.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core {

// What the policy is told of one offer.
struct OfferSummary {
  std::string root_name;
  std::optional<std::string> note;
  wisko_p2p::EndpointId peer;
  TransferId id{};
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;  // files only; folders are not counted
};

// The user's later answer to an offer the policy asked about.
enum class Verdict : std::uint8_t { Accept = 0, Decline = 1, Expire = 2 };

// How the receiving session refuses after a verdict: nothing for Accept, Declined for Decline,
// Other("not accepted within an hour") for Expire.
std::optional<RejectReason> refusal_for(Verdict verdict);

// The verdict, once it comes; a sender dropped without a verdict counts as Expire.
wisko_base::Task<Verdict> receive_verdict(wisko_base::OneShotReceiver<Verdict>& verdict);

struct Decision {
  // Receive now into `folder`.
  struct Accept {
    std::filesystem::path folder;
  };
  // The user decides later. `staging` is already created by the policy, which owns it unless
  // the session receives into it; `destination` is where the transfer goes once accepted.
  struct Ask {
    std::filesystem::path staging;
    std::filesystem::path destination;
    wisko_base::OneShotReceiver<Verdict> verdict;
  };
  struct Reject {
    RejectReason reason;
  };
  using Variant = std::variant<Accept, Ask, Reject>;

  Variant value;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> Decision(V&& v) : value(std::forward<V>(v)) {}
};

// Thread-safe; shared by the node for its whole life.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // May take as long as it needs; the session drops the task unfinished when the connection
  // ends first, so it must tolerate cancellation at any suspension. `peer` and `offer` live
  // until the task completes; copy them before handing work to other tasks.
  virtual wisko_base::Task<Decision> authorize(const wisko_p2p::EndpointId& peer,
                                               const OfferSummary& offer) = 0;
};

}  // namespace wisko_core
