// The sender's control messages as a receiver reads them: an offer with its manifest, or done.
// What decodes encodes back to a value that decodes the same, in no more bytes than it came in.

#include "fuzz_support.hpp"
#include "wisko_core/protocol.hpp"
#include "wisko_core/transfer/recv.hpp"

using namespace wisko_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = decode_message<ControlMsg>({data, size});
  if (!msg) return 0;
  auto encoded = encode_message(*msg);
  WISKO_FUZZ_CHECK(encoded.size() <= size);
  auto again = decode_message<ControlMsg>(encoded);
  WISKO_FUZZ_CHECK(again && *again == *msg);
  WISKO_FUZZ_CHECK(encode_message(*again) == encoded);
  if (const auto* offer = std::get_if<ControlMsg::Offer>(&msg->value)) {
    (void)transfer::validate_manifest(offer->manifest);
    std::array<std::uint8_t, 32> sender{}, receiver{};
    receiver.fill(1);
    (void)derive_transfer_id(sender, receiver, offer->manifest);
  }
  return 0;
}
