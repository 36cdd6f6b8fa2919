#include "wisko_desktop/receipts.hpp"

#include <algorithm>
#include <utility>

namespace wisko_desktop {

using wisko::fail;
using wisko::json::Fields;

Json ReceivedItem::to_json() const {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  Json out = Json::object();
  out["path"] = path;
  out["paths"] = std::move(list);
  out["root_name"] = root_name;
  out["from"] = from;
  out["at"] = at;
  out["bytes"] = bytes;
  out["files"] = files;
  return out;
}

Result<ReceivedItem> ReceivedItem::from_json(const Json& value) {
  auto f = WISKO_TRY(Fields::of(value));
  ReceivedItem item;
  item.path = WISKO_TRY(f.string("path"));
  if (const Json* list = f.find("paths")) {
    if (!list->is_array()) return fail("field `paths`: expected a list");
    for (const auto& p : *list) {
      if (!p.is_string()) return fail("field `paths`: expected texts");
      item.paths.push_back(p.get<std::string>());
    }
  }
  item.root_name = WISKO_TRY(f.string("root_name"));
  item.from = WISKO_TRY(f.string("from"));
  item.at = WISKO_TRY(f.u64("at"));
  item.bytes = WISKO_TRY(f.u64("bytes"));
  item.files = WISKO_TRY(f.u32("files"));
  return item;
}

Result<std::vector<ReceivedItem>> parse_receipts(std::string_view text) {
  auto doc = WISKO_TRY(wisko::json::parse(text));
  if (!doc.is_array()) return fail("expected a list");
  std::vector<ReceivedItem> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto item = ReceivedItem::from_json(doc[i]);
    if (!item) return fail(std::move(item.error()).context("element " + std::to_string(i)));
    out.push_back(std::move(*item));
  }
  return out;
}

std::string receipts_to_text(const std::vector<ReceivedItem>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return wisko::json::dump(list);
}

void add_receipt(std::vector<ReceivedItem>& items, ReceivedItem item) {
  std::erase_if(items, [&](const ReceivedItem& old) { return old.path == item.path; });
  items.insert(items.begin(), std::move(item));
  if (items.size() > kMaxReceipts) items.resize(kMaxReceipts);
}

}  // namespace wisko_desktop
