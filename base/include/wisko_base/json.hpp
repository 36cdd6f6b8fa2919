#pragma once
// Strict JSON for every stored and wire record: keys keep the order they are written in,
// duplicate keys and over-deep documents are refused, unsigned fields are range-checked, and
// nothing here throws.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wisko_base/error.hpp"

namespace wisko::json {

using Json = nlohmann::ordered_json;

struct Limits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  std::size_t max_depth = 64;
};

// Parses one document. Fails on syntax, invalid UTF-8, a duplicate key in any object,
// more than `max_depth` nested containers or more than `max_bytes` of text.
Result<Json> parse(std::string_view text, Limits limits = {});

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& value);

// Reads the fields of one JSON object with the checks records need. Absent keys and null are
// the same for optional fields; unknown keys are ignored.
class Fields {
 public:
  // Fails with "expected an object" unless `value` is one.
  static Result<Fields> of(const Json& value);

  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const;  // present and not null

  Result<const Json*> require(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const {
    return unsigned_in_range(key, std::numeric_limits<std::uint64_t>::max());
  }
  Result<std::uint32_t> u32(std::string_view key) const {
    return unsigned_in_range(key, std::numeric_limits<std::uint32_t>::max())
        .map([](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
  }
  Result<std::uint16_t> u16(std::string_view key) const {
    return unsigned_in_range(key, std::numeric_limits<std::uint16_t>::max())
        .map([](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
  }
  Result<std::uint8_t> u8(std::string_view key) const {
    return unsigned_in_range(key, std::numeric_limits<std::uint8_t>::max())
        .map([](std::uint64_t v) { return static_cast<std::uint8_t>(v); });
  }
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  // Present array or object, else an error.
  Result<const Json*> array(std::string_view key) const;
  Result<const Json*> object(std::string_view key) const;

 private:
  explicit Fields(const Json& value) : value_(&value) {}
  Result<std::uint64_t> unsigned_in_range(std::string_view key, std::uint64_t max) const;
  const Json* value_;
};

// A JSON number read as an unsigned value no larger than `max`.
Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max);
Result<std::string> as_string(const Json& value);

}  // namespace wisko::json
