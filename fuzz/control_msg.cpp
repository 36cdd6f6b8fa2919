// The sender's control messages as a receiver reads them: an offer with its manifest, or done.
// What decodes encodes back to a value that decodes the same, in no more bytes than it came in,
// and the manifest check gives what a plain check with sets of every path gives.

#include <string_view>
#include <unordered_set>

#include "fuzz_support.hpp"
#include "protocol.hpp"
#include "transfer/partial.hpp"
#include "transfer/recv.hpp"
#include "wisko_core/util.hpp"

using namespace wisko_core;

namespace {

// The check written the plain way: every folder any path implies in one set, every file in
// another.
std::string plain_check(const Manifest& m) {
  if (m.files.empty() && m.dirs.empty()) return "empty transfer";
  auto unsafe = [](const std::string& path) {
    return !is_safe_relative(path) || transfer::is_reserved_name(transfer::top_level_name(path));
  };
  for (const auto& f : m.files)
    if (unsafe(f.path)) return "unsafe path in manifest: " + f.path;
  for (const auto& d : m.dirs)
    if (unsafe(d)) return "unsafe path in manifest: " + d;
  std::unordered_set<std::string_view> folders, files;
  auto add_parents = [&](std::string_view path, bool self) {
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
    if (self) folders.insert(path);
  };
  for (const auto& d : m.dirs) add_parents(d, true);
  for (const auto& f : m.files) add_parents(f.path, false);
  for (const auto& f : m.files)
    if (!files.insert(f.path).second || folders.contains(f.path))
      return "duplicate path in manifest: " + f.path;
  std::uint64_t sum = 0;
  for (const auto& f : m.files)
    if (__builtin_add_overflow(sum, f.size, &sum)) return "invalid manifest";
  return sum == m.total_bytes ? "" : "invalid manifest";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = decode_message<ControlMsg>({data, size});
  if (!msg) return 0;
  auto encoded = encode_message(*msg);
  WISKO_FUZZ_CHECK(encoded.size() <= size);
  auto again = decode_message<ControlMsg>(encoded);
  WISKO_FUZZ_CHECK(again && *again == *msg);
  WISKO_FUZZ_CHECK(encode_message(*again) == encoded);
  if (const auto* offer = std::get_if<ControlMsg::Offer>(&msg->value)) {
    auto checked = transfer::validate_manifest(offer->manifest);
    WISKO_FUZZ_CHECK((checked ? "" : checked.error().message()) == plain_check(offer->manifest));
    std::array<std::uint8_t, 32> sender{}, receiver{};
    receiver.fill(1);
    (void)derive_transfer_id(sender, receiver, offer->manifest);
  }
  return 0;
}
