// Percent-coding: the first byte picks a dropped file URI, a link's query read as form data, or
// a text to write as a path segment and as a file URI. What is read writes back to the same text.

#include "wisko_base/percent.hpp"

#include <string>

#include "fuzz_support.hpp"

namespace percent = wisko_base::percent;

namespace {

bool only_unreserved_or_escapes(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  std::uint8_t kind = in.byte();
  auto text = in.rest_text();
  switch (kind % 3) {
    case 0: {
      auto path = percent::path_from_file_uri(text);
      if (!path) break;
      WISKO_FUZZ_CHECK(path->starts_with('/'));
      WISKO_FUZZ_CHECK(path->find('\0') == std::string::npos);
      WISKO_FUZZ_CHECK(percent::path_from_file_uri(percent::file_uri(*path)) == *path);
      break;
    }
    case 1: {
      if (auto value = percent::form_value(text)) {
        WISKO_FUZZ_CHECK(percent::form_value(percent::encode_component(*value)) == *value);
      }
      if (auto pairs = percent::form_pairs(text)) {
        std::size_t parts = 1;
        for (char c : text) parts += c == '&';
        WISKO_FUZZ_CHECK(pairs->size() <= parts);
      }
      break;
    }
    default: {
      auto segment = percent::encode_component(text);
      WISKO_FUZZ_CHECK(only_unreserved_or_escapes(segment));
      WISKO_FUZZ_CHECK(percent::form_value(segment) == std::string(text));
      std::string path = "/";
      path += text;
      auto uri = percent::file_uri(path);
      auto back = percent::path_from_file_uri(uri);
      if (text.find('\0') == std::string_view::npos) {
        WISKO_FUZZ_CHECK(back && *back == path);
      } else {
        WISKO_FUZZ_CHECK(!back);
      }
      break;
    }
  }
  return 0;
}
