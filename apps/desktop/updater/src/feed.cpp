/*
 * Maps an update feed entry to and from JSON through one field table, and builds the address the
 * feed is fetched from. Reading and writing share that table, so an entry stored as JSON reads
 * back under the same keys.
 */
#include "wisko_desktop/updater/feed.hpp"

namespace wisko_desktop::updater {

namespace {

constexpr auto kRecord = wisko_base::json::record<FeedEntry>(
    "update feed", wisko_base::json::field("version", &FeedEntry::version),
    wisko_base::json::field("url", &FeedEntry::url),
    wisko_base::json::field("signature", &FeedEntry::signature),
    wisko_base::json::field("notes", &FeedEntry::notes));

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a value that itself contains the placeholder is
  // not expanded again and the loop ends.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

Result<FeedEntry> FeedEntry::from_json(const Json& value) { return kRecord.read(value); }

Json FeedEntry::to_json() const { return kRecord.write(*this); }

std::string feed_url(std::string_view address_template, std::string_view target,
                     std::string_view arch) {
  std::string out(address_template);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  return out;
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

}  // namespace wisko_desktop::updater
