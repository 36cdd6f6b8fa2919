#pragma once
// Strict JSON for every stored and wire record: keys keep the order they are written in,
// duplicate keys and over-deep documents are refused, unsigned fields are range-checked, and
// nothing here throws.

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "wisko_base/error.hpp"

namespace wisko_base::json {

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

// ---- Values ----

// Codec<T>::write(const T&) -> Json and Codec<T>::read(const Json&) -> Result<T> for each kind of
// value a record holds: texts, booleans, integers, lists, and any type with `to_json` and
// `from_json` of its own (a record, an address). A type may offer only one direction.
template <class T>
struct Codec;

template <class T>
concept HasToJson = requires(const T& v) {
  { v.to_json() } -> std::convertible_to<Json>;
};
template <class T>
concept HasFromJson = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
};

template <>
struct Codec<std::string> {
  static Json write(const std::string& v) { return v; }
  static Result<std::string> read(const Json& v) { return as_string(v); }
};

template <>
struct Codec<bool> {
  static Json write(bool v) { return v; }
  static Result<bool> read(const Json& v);
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static Json write(T v) { return v; }
  static Result<T> read(const Json& v) {
    return as_unsigned(v, std::numeric_limits<T>::max()).map([](std::uint64_t u) {
      return static_cast<T>(u);
    });
  }
};

template <>
struct Codec<std::int64_t> {
  static Json write(std::int64_t v) { return v; }
  static Result<std::int64_t> read(const Json& v);
};

// A list: one bad element fails the whole list, with the context "element <i>".
template <class T>
struct Codec<std::vector<T>> {
  static Json write(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(Codec<T>::write(item));
    return out;
  }
  static Result<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return fail("expected a list");
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = Codec<T>::read(value[i]);
      if (!item) return fail(std::move(item.error()).context("element " + std::to_string(i)));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
requires(HasToJson<T> || HasFromJson<T>) struct Codec<T> {
  static Json write(const T& v) requires HasToJson<T> { return v.to_json(); }
  static Result<T> read(const Json& v) requires HasFromJson<T> { return T::from_json(v); }
};

template <class T>
Json write(const T& value) {
  return Codec<T>::write(value);
}
template <class T>
Result<T> read(const Json& value) {
  return Codec<T>::read(value);
}

// ---- Records: each field declared once, read and written from the same list ----
//
//   constexpr auto kUserInfo = json::record<UserInfo>(
//       "UserInfo", json::field("id", &UserInfo::id), json::field("name", &UserInfo::name),
//       json::field("is_admin", &UserInfo::is_admin).defaulted());
//   Json UserInfo::to_json() const { return kUserInfo.write(*this); }
//   Result<UserInfo> UserInfo::from_json(const Json& v) { return kUserInfo.read(v); }
//
// Writing: one object, every field once in the order of the list, an empty optional as null.
// Reading: keys in any order, unknown keys skipped (duplicates are refused by `parse`), fields
// checked in the order of the list, the first failure failing the record:
// - required (the default): a missing key fails with "missing field `<key>`";
// - optional (a `std::optional` member): absent and null both read as empty;
// - defaulted: absent keeps the value the record started with (its member initialisers, or the
//   record given to `read`), but null is refused like any value of the wrong type.
// A value that does not read, or that its check refuses, fails with the context "field `<key>`".
// A non-object fails with "expected struct <name>".

template <class T>
struct OptionalMember : std::false_type {
  using value_type = T;
};
template <class T>
struct OptionalMember<std::optional<T>> : std::true_type {
  using value_type = T;
};

// One field: its key, its member, and how its value is read and written (`C`, by default the
// codec of the member's type, or of T for a `std::optional<T>` member).
template <class R, class M, class C = Codec<typename OptionalMember<M>::value_type>>
struct Field {
  using Value = typename OptionalMember<M>::value_type;
  static constexpr bool kOptional = OptionalMember<M>::value;

  std::string_view key;
  M R::*member;
  bool is_defaulted = false;
  Status (*check_fn)(const Value&) = nullptr;

  constexpr Field defaulted() const {
    Field out = *this;
    out.is_defaulted = true;
    return out;
  }
  // A rule the value read must meet; its error is reported under the field's context.
  constexpr Field check(Status (*fn)(const Value&)) const {
    Field out = *this;
    out.check_fn = fn;
    return out;
  }
};

// `C` replaces the codec of the member's value type, for a value with a form of its own.
template <class C = void, class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
  using Value = typename OptionalMember<M>::value_type;
  using Used = std::conditional_t<std::is_void_v<C>, Codec<Value>, C>;
  return Field<R, M, Used>{key, member};
}

namespace detail {
std::string field_context(std::string_view key);
Error missing_field(std::string_view key);
Error not_a_record(std::string_view name);
}  // namespace detail

template <class R, class... F>
class Record {
 public:
  constexpr Record(std::string_view name, F... fields) : name_(name), fields_(fields...) {}

  Json write(const R& record) const {
    Json out = Json::object();
    std::apply([&](const auto&... f) { (write_field(out, f, record), ...); }, fields_);
    return out;
  }

  // `start` gives the values of defaulted fields that are absent.
  Result<R> read(const Json& value, R start = R{}) const {
    if (!value.is_object()) return tl::unexpected(detail::not_a_record(name_));
    Status ok;
    std::apply([&](const auto&... f) { (void)((ok = read_field(value, f, start)) && ...); },
               fields_);
    if (!ok) return tl::unexpected(std::move(ok).error());
    return start;
  }

 private:
  template <class M, class C>
  static void write_field(Json& out, const Field<R, M, C>& f, const R& record) {
    const M& v = record.*f.member;
    if constexpr (Field<R, M, C>::kOptional) {
      out[std::string(f.key)] = v ? Json(C::write(*v)) : Json(nullptr);
    } else {
      out[std::string(f.key)] = C::write(v);
    }
  }

  template <class M, class C>
  static Status read_field(const Json& object, const Field<R, M, C>& f, R& out) {
    using FieldType = Field<R, M, C>;
    auto it = object.find(f.key);
    if (it == object.end() || (FieldType::kOptional && it->is_null())) {
      if (FieldType::kOptional) {
        out.*f.member = M();
        return {};
      }
      if (f.is_defaulted) return {};
      return tl::unexpected(detail::missing_field(f.key));
    }
    auto value = C::read(*it);
    if (value && f.check_fn) {
      Status checked = f.check_fn(*value);
      if (!checked) value = tl::unexpected(std::move(checked).error());
    }
    if (!value)
      return tl::unexpected(std::move(value).error().context(detail::field_context(f.key)));
    out.*f.member = std::move(*value);
    return {};
  }

  std::string_view name_;
  std::tuple<F...> fields_;
};

template <class R, class... F>
constexpr Record<R, F...> record(std::string_view name, F... fields) {
  return Record<R, F...>(name, fields...);
}

}  // namespace wisko_base::json
