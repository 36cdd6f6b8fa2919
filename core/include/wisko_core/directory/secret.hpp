#pragma once
// The sign-in token. It must never reach a log line, an error text or a crash file, so its type
// prints as "[redacted]" in every formatter and stream; only `reveal()` gives the text, for the
// Authorization header and the keychain. The memory is wiped when the value goes away.
// A plain value; any thread.

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace wisko_core::directory {

class SecretToken {
 public:
  SecretToken() = default;  // empty, until a record read fills it
  explicit SecretToken(std::string value) : value_(std::move(value)) {}
  SecretToken(const SecretToken&) = default;
  SecretToken(SecretToken&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretToken& operator=(const SecretToken& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
    }
    return *this;
  }
  SecretToken& operator=(SecretToken&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~SecretToken() { wipe(); }

  const std::string& reveal() const { return value_; }
  bool operator==(const SecretToken& other) const { return value_ == other.value_; }

 private:
  void wipe() noexcept;
  std::string value_;
};

inline constexpr std::string_view kRedacted = "[redacted]";

inline std::ostream& operator<<(std::ostream& out, const SecretToken&) { return out << kRedacted; }

}  // namespace wisko_core::directory

template <>
struct fmt::formatter<wisko_core::directory::SecretToken> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const wisko_core::directory::SecretToken&, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(wisko_core::directory::kRedacted, ctx);
  }
};
