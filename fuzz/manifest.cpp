// A manifest as an offer carries it, and the receiver's check of it. What decodes encodes back
// to the same value; a manifest that passes the check places every item below the receive
// folder, each path part one plain name.

#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "protocol.hpp"
#include "transfer/partial.hpp"
#include "transfer/recv.hpp"

using namespace wisko_core;

namespace {

void check_placed(const std::string& path) {
  auto parts = transfer::resolve_parts({}, path);
  WISKO_FUZZ_CHECK(!parts.empty());
  for (const auto& part : parts) {
    WISKO_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    WISKO_FUZZ_CHECK(part.find('/') == std::string::npos && part.find('\0') == std::string::npos);
  }
  WISKO_FUZZ_CHECK(!transfer::is_reserved_name(parts.front()));
  const std::filesystem::path dest = "/receive";
  auto placed = transfer::resolve(dest, {}, path).lexically_normal();
  auto rel = placed.lexically_relative(dest);
  WISKO_FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = decode_message<Manifest>({data, size});
  if (!manifest) return 0;
  auto encoded = encode_message(*manifest);
  WISKO_FUZZ_CHECK(encoded.size() <= size);
  auto again = decode_message<Manifest>(encoded);
  WISKO_FUZZ_CHECK(again && *again == *manifest);
  if (!transfer::validate_manifest(*manifest)) return 0;
  for (const auto& f : manifest->files) check_placed(f.path);
  for (const auto& d : manifest->dirs) check_placed(d);
  return 0;
}
