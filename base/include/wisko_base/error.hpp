#pragma once
// Failures as values: one error with a chain of short context texts, outermost first, and a
// kind for the few failures a caller must tell apart from the rest. A user sees only
// `message()`; a log line may carry `chain()`.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace wisko_base {

class Error {
 public:
  // What a caller may act on; contexts added later keep it. Everything else is Other.
  enum class Kind : std::uint8_t {
    Other,
    Cancelled,       // stopped on request
    PeerBusy,        // the peer turned us away for now
    VersionRefused,  // the peer does not speak the protocol version offered
    LocalIo,         // this machine's disk failed
    BadSetting,      // a configured value cannot be used
    Permanent,       // trying again cannot help
  };

  explicit Error(std::string text) { texts_.push_back(std::move(text)); }
  Error(Kind kind, std::string text) : kind_(kind) { texts_.push_back(std::move(text)); }

  Kind kind() const { return kind_; }
  // The same error, classified as `kind`.
  Error& with_kind(Kind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& with_kind(Kind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Adds an outer context ("reading frame length") in front of what is there.
  Error& context(std::string outer) & {
    texts_.insert(texts_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    texts_.insert(texts_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost text: what a user sees.
  const std::string& message() const { return texts_.front(); }
  // The innermost text: the original cause.
  const std::string& root_cause() const { return texts_.back(); }
  // Every text, outermost first, each followed by ": " and the next.
  std::string chain() const {
    std::string out;
    for (const auto& t : texts_) {
      if (!out.empty()) out += ": ";
      out += t;
    }
    return out;
  }
  const std::vector<std::string>& texts() const { return texts_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> texts_;  // never empty
  Kind kind_ = Kind::Other;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected(Error(std::move(text)));
}
inline tl::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return tl::unexpected(Error(kind, std::move(text)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected(std::move(e)); }

// Returns `r` with `outer` added to its error, if any.
template <class T>
tl::expected<T, Error> with_context(tl::expected<T, Error> r, std::string outer) {
  if (!r) r.error().context(std::move(outer));
  return r;
}

namespace detail {
template <class T>
T take_value(tl::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void take_value(tl::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace wisko_base

// Propagation: evaluates a Result; on error returns it (with an optional context) from the
// enclosing function, else yields the value. GNU statement expressions, supported by g++ and clang.
#define WISKO_TRY(expr)                                                          \
  ({                                                                             \
    auto&& wisko_try_r_ = (expr);                                                \
    if (!wisko_try_r_) return ::tl::unexpected(std::move(wisko_try_r_).error()); \
    ::wisko_base::detail::take_value(std::move(wisko_try_r_));                   \
  })
#define WISKO_TRY_CTX(expr, ctx)                                                              \
  ({                                                                                          \
    auto&& wisko_try_r_ = (expr);                                                             \
    if (!wisko_try_r_) return ::tl::unexpected(std::move(wisko_try_r_).error().context(ctx)); \
    ::wisko_base::detail::take_value(std::move(wisko_try_r_));                                \
  })
// The same inside a coroutine. An awaited result goes into a named local first, then in here:
// `auto r = co_await op(); auto v = WISKO_CO_TRY(std::move(r));`. g++ 12 cannot compile a
// `co_await` inside a statement expression: it stops with an internal compiler error.
#define WISKO_CO_TRY(expr)                                                          \
  ({                                                                                \
    auto&& wisko_try_r_ = (expr);                                                   \
    if (!wisko_try_r_) co_return ::tl::unexpected(std::move(wisko_try_r_).error()); \
    ::wisko_base::detail::take_value(std::move(wisko_try_r_));                      \
  })
#define WISKO_CO_TRY_CTX(expr, ctx)                                                              \
  ({                                                                                             \
    auto&& wisko_try_r_ = (expr);                                                                \
    if (!wisko_try_r_) co_return ::tl::unexpected(std::move(wisko_try_r_).error().context(ctx)); \
    ::wisko_base::detail::take_value(std::move(wisko_try_r_));                                   \
  })
