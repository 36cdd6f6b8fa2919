// One text pushed by the directory over the presence link, in the object form or the array form.
// Reading is strict and the same text always reads the same.

#include "fuzz_support.hpp"
#include "wisko_core/directory/events.hpp"

using namespace wisko_core::directory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  auto event = parse_directory_event(in.rest_text());
  auto again = parse_directory_event(in.rest_text());
  WISKO_FUZZ_CHECK(event.has_value() == again.has_value());
  if (event) WISKO_FUZZ_CHECK(*event == *again);
  return 0;
}
