// STUN messages as the endpoint's socket and the relay's STUN port receive them: whatever
// decodes has the shape that tells it from QUIC, its mapped address writes and reads back the
// same, a server's answer is a response to the same transaction, and a round takes from an
// answer what decoding it reports. scripts/fuzz gives it inputs as long as a UDP datagram.

#include "wisko_p2p/stun.hpp"

#include <algorithm>

#include "fuzz_support.hpp"

using namespace wisko_p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = stun::decode(in);
  if (m) {
    WISKO_FUZZ_CHECK(stun::looks_like_stun(in));
    if (auto a = m->mapped_address()) {
      auto again = stun::decode(stun::binding_success(m->transaction, *a, m->fingerprint));
      WISKO_FUZZ_CHECK(again && again->xor_mapped == *a && again->fingerprint == m->fingerprint);
    }
  }
  const SocketAddr from(boost::asio::ip::make_address("2001:db8::7"), 3478);
  auto reply = stun::answer(in, from);
  WISKO_FUZZ_CHECK(!reply || (m && m->cls == stun::Class::Request));
  if (reply) {
    auto r = stun::decode(*reply);
    WISKO_FUZZ_CHECK(r && r->transaction == m->transaction && r->method == m->method);
    WISKO_FUZZ_CHECK(r->cls == stun::Class::Success
                         ? r->xor_mapped == from
                         : r->cls == stun::Class::Error && r->error_code);
  }
  // Offered to a round that sent the input's transaction to its sender: only a datagram the
  // size of a STUN one is read, and what the round takes is the decoded address.
  if (size >= stun::kHeaderSize) {
    stun::Query q{from, 0, {}, std::nullopt};
    std::copy_n(data + 8, q.transaction.size(), q.transaction.begin());
    auto intake = stun::take_answer({&q, 1}, 0, from, in);
    WISKO_FUZZ_CHECK((intake == stun::Intake::Oversized) == (size > stun::kMaxDatagram));
    WISKO_FUZZ_CHECK((intake == stun::Intake::Mapped) == q.mapped.has_value());
    if (intake == stun::Intake::Mapped) {
      WISKO_FUZZ_CHECK(m && m->cls == stun::Class::Success && q.mapped == m->mapped_address());
    }
    WISKO_FUZZ_CHECK(intake != stun::Intake::NotAsked || !m);
    WISKO_FUZZ_CHECK(stun::take_answer({&q, 1}, 0, from, in) ==
                     (intake == stun::Intake::Mapped ? stun::Intake::Answered : intake));
  }
  if (m) WISKO_FUZZ_CHECK(m->unknown_required.size() <= stun::kMaxUnknownAttributes);
  return 0;
}
