// The strict JSON reader under every stored and wire record; the first byte sets the depth
// limit. What parses dumps to a text that parses to the same value and dumps the same again; the
// field readers never fail hard on any member.

#include "wisko_base/json.hpp"

#include <string>

#include "fuzz_support.hpp"

namespace json = wisko_base::json;

namespace {

void read_fields(const json::Json& value) {
  auto fields = json::Fields::of(value);
  if (!fields) return;
  for (const auto& [key, member] : value.items()) {
    (void)fields->string(key);
    (void)fields->optional_string(key);
    (void)fields->boolean(key);
    (void)fields->optional_boolean(key);
    (void)fields->i64(key);
    (void)fields->u64(key);
    (void)fields->u32(key);
    (void)fields->u16(key);
    (void)fields->u8(key);
    (void)fields->optional_u64(key);
    (void)fields->array(key);
    if (auto inner = fields->object(key)) read_fields(**inner);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  json::Limits limits;
  limits.max_depth = in.byte() % 70;
  auto value = json::parse(in.rest_text(), limits);
  if (!value) return 0;
  std::string text = json::dump(*value);
  auto again = json::parse(text, limits);
  WISKO_FUZZ_CHECK(again && *again == *value);
  WISKO_FUZZ_CHECK(json::dump(*again) == text);
  read_fields(*value);
  return 0;
}
