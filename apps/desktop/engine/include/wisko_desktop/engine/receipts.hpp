#pragma once
// What this device has received, newest first, and its file receipts.json: one compact JSON
// array of seven-key objects in list order. Plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"

namespace wisko_desktop::engine {

using wisko_base::Result;
using wisko_base::json::Json;

// A recording keeps at most this many; a file may hold more until the next recording.
inline constexpr std::size_t kMaxReceipts = 60;

struct ReceivedItem {
  std::string path;                // the first of `paths`
  std::vector<std::string> paths;  // the received top-level items (or the destination folder)
  std::string root_name;
  std::string from;      // who sent it, as shown
  std::uint64_t at = 0;  // Unix seconds
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;

  Json to_json() const;
  // `paths` may be missing (then empty); the other six keys are required.
  static Result<ReceivedItem> from_json(const Json& value);
  bool operator==(const ReceivedItem&) const = default;
};

// The whole list; one bad element, a duplicate key or text after the array fails it all.
Result<std::vector<ReceivedItem>> parse_receipts(std::string_view text);
std::string receipts_to_text(const std::vector<ReceivedItem>& items);

// Puts `item` first, drops older entries with the same `path`, and keeps the first 60.
void add_receipt(std::vector<ReceivedItem>& items, ReceivedItem item);

}  // namespace wisko_desktop::engine
