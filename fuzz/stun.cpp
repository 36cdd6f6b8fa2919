// STUN messages as the endpoint's socket and the relay's STUN port receive them: whatever
// decodes has the shape that tells it from QUIC, its mapped address writes and reads back the
// same, and a server's answer is a response to the same transaction.

#include "stun.hpp"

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
  return 0;
}
