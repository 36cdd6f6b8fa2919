#pragma once
// The update feed: one JSON object per platform at the configured address,
//   {"version": "0.2.27", "url": "https://…/wisko-0.2.27-linux-x86_64",
//    "signature": "<the text of the package's .minisig file>", "notes": "…"}
// where `notes` is optional. The package is the program file itself; its signature's trusted
// comment carries "version:<version>". Plain values; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"

namespace wisko_desktop::updater {

using wisko_base::Result;
using wisko_base::json::Json;

struct FeedEntry {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;

  static Result<FeedEntry> from_json(const Json& value);
  Json to_json() const;
};

// The feed's address: `address_template` with every "{{target}}" and "{{arch}}" filled in.
std::string feed_url(std::string_view address_template, std::string_view target,
                     std::string_view arch);

// The processor architecture this program was built for, as the feed's address names it.
std::string_view build_arch();

}  // namespace wisko_desktop::updater
