// The first frame of a file stream (receiver) and a file's acknowledgement (sender), chosen by
// the first byte. What decodes encodes back to a value that decodes the same.

#include "fuzz_support.hpp"
#include "protocol.hpp"

using namespace wisko_core;

namespace {

template <class T>
void round_trip(std::span<const std::uint8_t> body) {
  auto value = decode_message<T>(body);
  if (!value) return;
  auto encoded = encode_message(*value);
  WISKO_FUZZ_CHECK(encoded.size() <= body.size());
  auto again = decode_message<T>(encoded);
  WISKO_FUZZ_CHECK(again && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  if (in.byte() & 1) {
    round_trip<FileAck>(in.rest());
  } else {
    round_trip<FileHeader>(in.rest());
  }
  return 0;
}
