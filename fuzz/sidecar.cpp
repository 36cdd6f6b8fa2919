// The resume record a receiver reads back from its partial area, where anything may have been
// planted. What decodes encodes to a text that decodes the same; the fit check against a manifest
// never fails hard.

#include "fuzz_support.hpp"
#include "transfer/partial.hpp"

using namespace wisko_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  auto sidecar = transfer::Sidecar::decode(in.rest_text());
  if (!sidecar) return 0;
  auto text = sidecar->encode();
  auto again = transfer::Sidecar::decode(text);
  WISKO_FUZZ_CHECK(again && *again == *sidecar);
  const Manifest manifest{"a.txt",
                          {{"a.txt", 3, {}}, {"Photos/b.jpg", 5, {}}, {"Photos/c/d", 0, {}}},
                          {"Photos", "Photos/c", "Empty"},
                          8};
  (void)sidecar->fits(manifest);
  return 0;
}
