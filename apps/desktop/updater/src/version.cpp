/*
 * Parses semantic versions strictly and orders them by precedence. parse() cuts off the build
 * part, then the pre-release, and reads the three numbers from what is left. The comparison relies
 * on its rules, above all that numeric identifiers have no leading zeros.
 */
#include "wisko_desktop/updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace wisko_desktop::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // Overflow gives nothing too: 18446744073709551616, one above the largest 64-bit value, is
  // reported as out of range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    // Empty pieces are kept, so "1..2" gives three and an empty text gives one; the callers refuse
    // an empty piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // More digits mean a larger number, so values too long for 64 bits still compare correctly: 9
    // is below 10 by length, and 10 is below 11 by text.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  // The plus is sought before the dash because a build part may hold dashes: in "1.0.0+a-b" there
  // is no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // "0" and "0a" pass but "01" does not; in the build part above, "01" is allowed.
      if (!identifier(id) || (all_digits(id) && id.size() > 1 && id.front() == '0'))
        return std::nullopt;
      v.pre_.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major_ = *major;
  v.minor_ = *minor;
  v.patch_ = *patch;
  return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major_ <=> other.major_; c != 0) return c;
  if (auto c = minor_ <=> other.minor_; c != 0) return c;
  if (auto c = patch_ <=> other.patch_; c != 0) return c;
  // A release ranks above its pre-releases.
  if (pre_.empty() != other.pre_.empty()) {
    return pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // The first identifier that differs decides. When none does, the longer list ranks higher:
  // "rc.1" is above "rc".
  for (std::size_t i = 0; i < pre_.size() && i < other.pre_.size(); ++i) {
    if (auto c = compare_identifier(pre_[i], other.pre_[i]); c != 0) return c;
  }
  return pre_.size() <=> other.pre_.size();
}

}  // namespace wisko_desktop::updater
