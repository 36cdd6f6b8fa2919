/*
 * Turns the list of received items into JSON text and back, and adds entries to it. Reading and
 * writing go through one field table, so both directions agree on the keys. Only add_receipt keeps
 * the list newest first, with one entry per path and at most kMaxReceipts entries; parsing takes a
 * stored list as it comes.
 */
#include "wisko_desktop/engine/receipts.hpp"

#include <algorithm>
#include <utility>

namespace wisko_desktop::engine {

using wisko_base::fail;

namespace {

namespace json = wisko_base::json;

constexpr auto kReceivedItem = json::record<ReceivedItem>(
    "ReceivedItem", json::field("path", &ReceivedItem::path),
    json::field("paths", &ReceivedItem::paths).defaulted(),
    json::field("root_name", &ReceivedItem::root_name), json::field("from", &ReceivedItem::from),
    json::field("at", &ReceivedItem::at), json::field("bytes", &ReceivedItem::bytes),
    json::field("files", &ReceivedItem::files));

}  // namespace

Json ReceivedItem::to_json() const { return kReceivedItem.write(*this); }

Result<ReceivedItem> ReceivedItem::from_json(const Json& value) {
  return kReceivedItem.read(value);
}

Result<std::vector<ReceivedItem>> parse_receipts(std::string_view text) {
  auto doc = WISKO_TRY(wisko_base::json::parse(text));
  if (!doc.is_array()) return fail("expected a list");
  std::vector<ReceivedItem> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto item = ReceivedItem::from_json(doc[i]);
    // One bad element fails the whole list. The index counts from zero, so a bad second entry is
    // named "element 1".
    if (!item) return fail(std::move(item.error()).context("element " + std::to_string(i)));
    out.push_back(std::move(*item));
  }
  return out;
}

std::string receipts_to_text(const std::vector<ReceivedItem>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return wisko_base::json::dump(list);
}

void add_receipt(std::vector<ReceivedItem>& items, ReceivedItem item) {
  std::erase_if(items, [&](const ReceivedItem& old) { return old.path == item.path; });
  items.insert(items.begin(), std::move(item));
  // The new entry was put in front, so the cut drops the entries at the back, those added longest
  // ago.
  if (items.size() > kMaxReceipts) items.resize(kMaxReceipts);
}

}  // namespace wisko_desktop::engine
