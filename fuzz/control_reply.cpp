// The receiver's control replies as a sender reads them. What decodes encodes back to a value
// that decodes the same; a refusal's reason also survives its JSON form.

#include "fuzz_support.hpp"
#include "protocol.hpp"

using namespace wisko_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = decode_message<ControlReply>({data, size});
  if (!reply) return 0;
  auto encoded = encode_message(*reply);
  WISKO_FUZZ_CHECK(encoded.size() <= size);
  auto again = decode_message<ControlReply>(encoded);
  WISKO_FUZZ_CHECK(again && *again == *reply);
  WISKO_FUZZ_CHECK(encode_message(*again) == encoded);
  if (const auto* reject = std::get_if<ControlReply::Reject>(&reply->value)) {
    auto back = RejectReason::from_json(reject->reason.to_json());
    WISKO_FUZZ_CHECK(back && *back == reject->reason);
  }
  return 0;
}
