/*
 * Turns the text of one directory event into a typed `DirectoryEvent`, from an object with a
 * `type` member or an array that starts with the tag. The parse runs first and fills a `Scan` with
 * the duplicate keys that the finished JSON value can no longer show. The tag then selects an
 * index in `kVariants`, and `read_fields` builds the matching alternative through a `FieldSource`,
 * which consults both the value and the scan.
 */
#include "wisko_core/directory/events.hpp"

#include <array>
#include <set>
#include <vector>

namespace wisko_core::directory {
namespace {

using wisko_base::fail;
using wisko_base::json::Json;

struct Variant {
  std::string_view tag;
  std::size_t fields;  // how many fields the array form carries after the tag
};

// In the order of DirectoryEvent::Value.
constexpr std::array<Variant, 9> kVariants = {{
    {"connected", 0},
    {"disconnected", 0},
    {"presence", 3},
    {"contact_request", 2},
    {"contact_updated", 2},
    {"devices_changed", 0},
    {"limits_changed", 0},
    {"notice", 1},
    {"knock", 4},
}};

// Duplicate keys are errors only where a record is read: among the event's own members and inside
// the `UserInfo` it carries. Anywhere else (inside ignored members) they are ignored like the
// members themselves, so the parser only records where they occur.
struct Scan {
  // Looked up by name in `FieldSource::find` and for `type`, so a repeated member that no variant
  // reads does not reject the event.
  std::set<std::string> top_duplicates;
  // Labels of the event's members (their key, or "#<index>" in the array form) whose own object
  // holds a duplicate key.
  std::set<std::string> member_duplicates;
  // Once set, the callback drops whatever follows, and the parse ends in an error rather than a
  // value with parts missing.
  bool too_deep = false;
};

// One container still open during the parse; `elements` counts the children begun so far, which
// gives the next child its array index.
struct Frame {
  bool object = false;
  std::set<std::string> keys;
  std::string last_key;
  std::size_t elements = 0;
  std::string label;  // for members of the event itself
};

Result<Json> parse_scanned(std::string_view text, Scan& scan) {
  if (text.size() > kMaxEventBytes) return fail("event text too large");
  // The parser would skip a byte-order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark");
  std::vector<Frame> stack;
  auto open = [&](bool object) {
    Frame frame;
    frame.object = object;
    // Must run before the count below: in `["contact_request", {...}]` the tag has made `elements`
    // 1, so the object is labelled "#1". In the object form the key event has just stored the name
    // in `last_key`.
    if (stack.size() == 1) {
      Frame& top = stack.front();
      frame.label = top.object ? top.last_key : "#" + std::to_string(top.elements);
    }
    if (!stack.empty()) ++stack.back().elements;
    stack.push_back(std::move(frame));
  };
  auto callback = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
    using E = nlohmann::detail::parse_event_t;
    if (scan.too_deep) return false;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // `depth` counts the containers already open, 0 for the outermost, so `kMaxEventDepth`
        // nested levels are accepted and the next is refused.
        if (static_cast<std::size_t>(depth) >= kMaxEventDepth) {
          scan.too_deep = true;
          return false;
        }
        open(event == E::object_start);
        return true;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        return true;
      case E::key: {
        if (stack.empty()) return true;
        Frame& frame = stack.back();
        auto key = parsed.get<std::string>();
        // The finished value holds one entry per key, so repeats must be caught here. With one
        // frame open the key is the event's own; with two, as in `{"from":{"a":1,"a":2}}`, the
        // label "from" is recorded. Deeper repeats are ignored.
        if (!frame.keys.insert(key).second) {
          if (stack.size() == 1) {
            scan.top_duplicates.insert(key);
          } else if (stack.size() == 2) {
            scan.member_duplicates.insert(frame.label);
          }
        }
        frame.last_key = std::move(key);
        return true;
      }
      // Fires for scalars; containers are counted in `open` instead.
      case E::value:
        if (!stack.empty()) ++stack.back().elements;
        return true;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (scan.too_deep) return fail("JSON nested too deeply");
    return value;
  } catch (const nlohmann::json::exception& e) {
    if (scan.too_deep) return fail("JSON nested too deeply");
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

// The index returned is also the case number in `read_fields`, so reordering `kVariants` means
// renumbering the cases.
Result<std::size_t> variant_of(const Json& tag) {
  if (!tag.is_string()) return fail("event type is not a string");
  const auto& text = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    if (kVariants[i].tag == text) return i;
  }
  return fail("unknown event type");
}

// The fields of one event, found by name (object form) or by position (array form).
class FieldSource {
 public:
  FieldSource(const Json& value, const Scan& scan) : value_(value), scan_(scan) {}

  Result<const Json*> find(std::string_view key, std::size_t position, bool optional) const {
    // Skips the tag: position 2 of a presence is element 3. There is no bounds check, since
    // `parse_directory_event` has already matched the array's length to the variant.
    if (value_.is_array()) return &value_[position + 1];
    if (scan_.top_duplicates.contains(std::string(key))) {
      return fail("duplicate field `" + std::string(key) + "`");
    }
    auto it = value_.find(key);
    if (it == value_.end()) {
      if (optional) return nullptr;
      return fail("missing field `" + std::string(key) + "`");
    }
    return &*it;
  }

  Result<std::string> text(std::string_view key, std::size_t position) const {
    const Json* v = WISKO_TRY(find(key, position, false));
    return with_context(wisko_base::json::as_string(*v), "field `" + std::string(key) + "`");
  }

  Result<bool> boolean(std::string_view key, std::size_t position) const {
    const Json* v = WISKO_TRY(find(key, position, false));
    if (!v->is_boolean()) return fail("field `" + std::string(key) + "`: expected a boolean");
    return v->get<bool>();
  }

  Result<std::uint64_t> u64(std::string_view key, std::size_t position) const {
    const Json* v = WISKO_TRY(find(key, position, false));
    return with_context(wisko_base::json::as_unsigned(*v, UINT64_MAX),
                        "field `" + std::string(key) + "`");
  }

  // An absent member and an explicit null both give an empty optional; the array form has no
  // absent case, so it must carry the null.
  Result<std::optional<std::string>> optional_text(std::string_view key,
                                                   std::size_t position) const {
    const Json* v = WISKO_TRY(find(key, position, true));
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto text = WISKO_TRY_CTX(wisko_base::json::as_string(*v), "field `" + std::string(key) + "`");
    return std::optional<std::string>(std::move(text));
  }

  Result<UserInfo> user(std::string_view key, std::size_t position) const {
    const Json* v = WISKO_TRY(find(key, position, false));
    // Must be spelled as `open` spells it: `from` at position 0 is "#1" in the array form and
    // "from" in the object form.
    std::string label = value_.is_array() ? "#" + std::to_string(position + 1) : std::string(key);
    if (scan_.member_duplicates.contains(label)) {
      return fail("field `" + std::string(key) + "`: duplicate key");
    }
    return with_context(UserInfo::from_json(*v), "field `" + std::string(key) + "`");
  }

 private:
  const Json& value_;
  const Scan& scan_;
};

// Positions count fields after the tag and must cover what `kVariants` declares, as 0 to 3 do for
// the 4 of a knock. Fields are read in order and the first failure is returned.
Result<DirectoryEvent> read_fields(std::size_t variant, const FieldSource& f) {
  using E = DirectoryEvent;
  switch (variant) {
    case 0:
      return E{E::Connected{}};
    case 1:
      return E{E::Disconnected{}};
    case 2: {
      E::Presence p;
      p.user_id = WISKO_TRY(f.text("user_id", 0));
      p.device_id = WISKO_TRY(f.text("device_id", 1));
      p.online = WISKO_TRY(f.boolean("online", 2));
      return E{std::move(p)};
    }
    case 3: {
      E::ContactRequest r;
      r.from = WISKO_TRY(f.user("from", 0));
      r.note = WISKO_TRY(f.optional_text("note", 1));
      return E{std::move(r)};
    }
    case 4: {
      E::ContactUpdated u;
      u.user_id = WISKO_TRY(f.text("user_id", 0));
      u.status = WISKO_TRY(f.text("status", 1));
      return E{std::move(u)};
    }
    case 5:
      return E{E::DevicesChanged{}};
    case 6:
      return E{E::LimitsChanged{}};
    case 7:
      return E{E::Notice{WISKO_TRY(f.text("text", 0))}};
    case 8: {
      E::Knock k;
      k.from_device = WISKO_TRY(f.text("from_device", 0));
      k.from_user = WISKO_TRY(f.text("from_user", 1));
      k.root_name = WISKO_TRY(f.text("root_name", 2));
      k.total_bytes = WISKO_TRY(f.u64("total_bytes", 3));
      return E{std::move(k)};
    }
  }
  return fail("unknown event type");
}

}  // namespace

Result<DirectoryEvent> parse_directory_event(std::string_view text) {
  Scan scan;
  Json value = WISKO_TRY(parse_scanned(text, scan));
  std::size_t variant = 0;
  if (value.is_object()) {
    // Checked before the lookup, which would see just one of the repeated tags.
    if (scan.top_duplicates.contains("type")) return fail("duplicate field `type`");
    auto tag = value.find("type");
    if (tag == value.end()) return fail("missing field `type`");
    variant = WISKO_TRY(variant_of(*tag));
  } else if (value.is_array()) {
    if (value.empty()) return fail("empty event array");
    variant = WISKO_TRY(variant_of(value[0]));
    // The count includes the tag: a presence needs 4 elements, and a contact request needs 3 even
    // when its note is null.
    if (value.size() != kVariants[variant].fields + 1) {
      return fail("event array has the wrong number of elements");
    }
  } else {
    return fail("an event is an object");
  }
  return read_fields(variant, FieldSource(value, scan));
}

}  // namespace wisko_core::directory
