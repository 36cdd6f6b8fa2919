// Texts the node parses from settings, the environment, stored files and peers' names: the first
// byte picks the log filter, hexadecimal text, a transfer id, the digits of a stored key, UTF-8
// checks, manifest path rules or a file's display name.

#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "transfer/partial.hpp"
#include "wisko_base/hex.hpp"
#include "wisko_base/log.hpp"
#include "wisko_core/util.hpp"

using namespace wisko_core;

namespace {

// Changes only ASCII letters, whatever the locale, to match the lower-case digits `hex::encode`
// writes.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  std::uint8_t kind = in.byte();
  auto text = in.rest_text();
  // Kinds 6 and 7 both reach the default case, and higher bytes wrap, so 8 is the log filter
  // again.
  switch (kind % 8) {
    case 0: {
      auto filter = wisko_base::log::Filter::parse(text);
      if (!filter) break;
      for (auto target : {"wisko_core", "wisko_core::directory", "wisko_p2p::relay", "", "x"})
        (void)filter->level_for(target);
      (void)filter->level_for(text);
      break;
    }
    case 1: {
      auto bytes = wisko_base::hex::decode(text);
      // Decoding accepts both cases but encoding writes lower case: "00ff7F" comes back as
      // "00ff7f".
      if (bytes) WISKO_FUZZ_CHECK(wisko_base::hex::encode(*bytes) == lower(text));
      break;
    }
    case 2: {
      auto id = parse_hex16(text);
      if (!id) break;
      WISKO_FUZZ_CHECK(wisko_base::hex::encode(*id).size() == 32);
      // Compares ids rather than texts, so it holds whatever spelling of the id was accepted.
      WISKO_FUZZ_CHECK(parse_hex16(wisko_base::hex::encode(*id)) == id);
      break;
    }
    case 3: {
      // The result is ignored; the call only has to cope with a text of any length against a fixed
      // 32-byte output.
      std::array<std::uint8_t, 32> seed{};
      (void)decode_hex_pairs(text, seed);
      break;
    }
    case 4: {
      auto lossy = utf8_lossy(text);
      WISKO_FUZZ_CHECK(is_valid_utf8(lossy));
      // Replacement may touch only invalid text; valid text has to come through unchanged.
      if (is_valid_utf8(text)) WISKO_FUZZ_CHECK(lossy == text);
      break;
    }
    case 5: {
      // Checked one way only: an accepted path must have these properties, but a refused one may
      // have them too.
      if (is_safe_relative(text)) {
        WISKO_FUZZ_CHECK(!text.empty() && text.front() != '/' && text.find('\0') == text.npos);
        WISKO_FUZZ_CHECK(!transfer::top_level_name(text).empty());
      }
      std::string name(text);
      auto [stem, ext] = transfer::split_extension(name);
      // Splitting must lose nothing, whether or not there is an extension.
      WISKO_FUZZ_CHECK(stem + ext == name);
      (void)transfer::is_reserved_name(text);
      break;
    }
    default: {
      // Even a path with no last component, such as "/", or one that is not UTF-8 must give a name
      // that can be shown.
      auto name = file_name_of(std::filesystem::path(std::string(text)));
      WISKO_FUZZ_CHECK(!name.empty() && is_valid_utf8(name));
      break;
    }
  }
  return 0;
}
