/*
 * Strict reading of JSON, with failures returned as `Result` errors instead of exceptions. `parse`
 * turns text into a `Json`, refusing oversized, too deeply nested or duplicate-key documents.
 * `Fields` then looks keys up in one object, and its typed getters check the stored type without
 * converting, naming the field in the error. The optional getters go through `has` first and then
 * reuse the plain ones, so a value of the wrong type is an error there too.
 */
#include "wisko_base/json.hpp"

#include <set>
#include <vector>

namespace wisko_base::json {
namespace {

std::string key_text(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out.push_back('`');
  out.append(key);
  out.push_back('`');
  return out;
}

}  // namespace

namespace detail {
std::string field_context(std::string_view key) { return "field " + key_text(key); }
Error missing_field(std::string_view key) { return Error("missing field " + key_text(key)); }
Error not_a_record(std::string_view name) { return Error("expected struct " + std::string(name)); }
}  // namespace detail

Result<bool> Codec<bool>::read(const Json& v) {
  if (!v.is_boolean()) return fail("expected a boolean");
  return v.get<bool>();
}

Result<std::int64_t> Codec<std::int64_t>::read(const Json& v) {
  // The library's `is_number_integer` is also true for unsigned numbers, and the parser stores
  // non-negative integers as unsigned. So -5 returns here, while 5 goes through the range check
  // below; 9223372036854775808, one above the maximum, is out of range, and 5.0 is a float and
  // refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return fail("number out of range");
  }
  return fail("expected an integer");
}

Result<Json> parse(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes) return fail("JSON document too large");
  // Track the keys of every open object to refuse duplicates, which the parser itself would keep
  // silently (last one wins), and count depth to refuse documents built to exhaust the stack.
  std::vector<std::set<std::string>> open_keys;
  // The first problem found. Returning false from the callback only discards a value and parsing
  // goes on, so the refusal has to be remembered here.
  std::optional<std::string> problem;
  auto callback = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
    using E = nlohmann::detail::parse_event_t;
    if (problem) return false;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The outermost container is reported with depth 0, so with `max_depth` 2 the text [[1]]
        // passes and [[[1]]] is refused at its third bracket.
        if (static_cast<std::size_t>(depth) >= limits.max_depth) {
          problem = "JSON nested too deeply";
          return false;
        }
        if (event == E::object_start) open_keys.emplace_back();
        // Arrays need no key set, but keep the stack aligned with objects only.
        return true;
      case E::object_end:
        // Objects alone push a set, so array ends must not pop one; `back()` is thus the innermost
        // open object, even from inside an array.
        if (!open_keys.empty()) open_keys.pop_back();
        return true;
      case E::key: {
        auto key = parsed.get<std::string>();
        // `insert` reports false for a key already present. {"a":1,"a":2} is refused, while
        // {"a":{"a":1}} passes because the inner object has a set of its own. Keys arrive with
        // their escapes decoded, so two spellings of one key count as duplicates.
        if (!open_keys.empty() && !open_keys.back().insert(key).second) {
          problem = "duplicate key " + key_text(key);
          return false;
        }
        return true;
      }
      default:
        return true;
    }
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    // A discarded value does not make the parser throw, so without this check a document with
    // parts left out would be returned as if complete.
    if (problem) return fail(*problem);
    return value;
  } catch (const nlohmann::json::exception& e) {
    // A syntax error further on must not hide the problem that was found first.
    if (problem) return fail(*problem);
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

std::string dump(const Json& value) {
  // Indent -1 writes a single line, and non-ASCII text stays unescaped. With `replace`, invalid
  // UTF-8 in a string becomes U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Fields> Fields::of(const Json& value) {
  if (!value.is_object()) return fail("expected an object");
  return Fields(value);
}

const Json* Fields::find(std::string_view key) const {
  auto it = value_->find(key);
  // Points into the document and is no copy, so what `find`, `require`, `array` and `object`
  // return must not be used after the document is changed or destroyed.
  return it == value_->end() ? nullptr : &*it;
}

// A null counts as absent, so the optional getters return an empty value for both a missing key
// and an explicit null. `require` accepts a null, and the type check after it then fails.
bool Fields::has(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null();
}

Result<const Json*> Fields::require(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail("missing field " + key_text(key));
  return v;
}

Result<std::string> as_string(const Json& value) {
  if (!value.is_string()) return fail("expected a string");
  return value.get<std::string>();
}

Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max) {
  std::uint64_t v = 0;
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    auto s = value.get<std::int64_t>();
    if (s < 0) return fail("expected an unsigned number");
    v = static_cast<std::uint64_t>(s);
  } else {
    return fail("expected an unsigned number");
  }
  // `max` is inclusive: with 65535, the value 65535 passes and 65536 is out of range.
  if (v > max) return fail("number out of range");
  return v;
}

Result<std::string> Fields::string(std::string_view key) const {
  const Json* v = WISKO_TRY(require(key));
  return with_context(as_string(*v), "field " + key_text(key));
}

Result<std::optional<std::string>> Fields::optional_string(std::string_view key) const {
  if (!has(key)) return std::optional<std::string>{};
  // `has` already found the key with a value, so an error from `string` here means the wrong type,
  // and `map` passes it on unchanged.
  return string(key).map([](std::string s) { return std::optional<std::string>(std::move(s)); });
}

Result<bool> Fields::boolean(std::string_view key) const {
  const Json* v = WISKO_TRY(require(key));
  if (!v->is_boolean()) return fail("field " + key_text(key) + ": expected a boolean");
  return v->get<bool>();
}

Result<std::optional<bool>> Fields::optional_boolean(std::string_view key) const {
  if (!has(key)) return std::optional<bool>{};
  return boolean(key).map([](bool b) { return std::optional<bool>(b); });
}

Result<std::int64_t> Fields::i64(std::string_view key) const {
  const Json* v = WISKO_TRY(require(key));
  // The same signed and unsigned split as in the `Codec` for this type, with the field's name
  // added to the errors.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return fail("field " + key_text(key) + ": number out of range");
  }
  return fail("field " + key_text(key) + ": expected an integer");
}

Result<std::uint64_t> Fields::unsigned_in_range(std::string_view key, std::uint64_t max) const {
  const Json* v = WISKO_TRY(require(key));
  return with_context(as_unsigned(*v, max), "field " + key_text(key));
}

Result<std::optional<std::uint64_t>> Fields::optional_u64(std::string_view key) const {
  if (!has(key)) return std::optional<std::uint64_t>{};
  return u64(key).map([](std::uint64_t v) { return std::optional<std::uint64_t>(v); });
}

Result<const Json*> Fields::array(std::string_view key) const {
  const Json* v = WISKO_TRY(require(key));
  if (!v->is_array()) return fail("field " + key_text(key) + ": expected an array");
  return v;
}

Result<const Json*> Fields::object(std::string_view key) const {
  const Json* v = WISKO_TRY(require(key));
  if (!v->is_object()) return fail("field " + key_text(key) + ": expected an object");
  return v;
}

}  // namespace wisko_base::json
