#pragma once
// Semantic versions ("0.2.26", "1.0.0-rc.1+build.5") compared by their precedence: the numbers,
// then a pre-release (lower than the release itself), identifier by identifier; build metadata
// plays no part. A plain value; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wisko_desktop::updater {

class Version {
 public:
  // Nothing unless `text` is a whole semantic version: three numbers without leading zeros,
  // an optional "-" pre-release and an optional "+" build, each of dot-separated identifiers of
  // letters, digits and '-'.
  static std::optional<Version> parse(std::string_view text);

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> pre_;
};

}  // namespace wisko_desktop::updater
