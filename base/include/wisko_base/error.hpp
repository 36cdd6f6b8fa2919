#pragma once
// Failures as values: one error with a chain of short context texts, outermost first.
// A user sees only `message()`; a log line may carry `chain()`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace wisko {

class Error {
 public:
  explicit Error(std::string text) { texts_.push_back(std::move(text)); }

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
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error(std::move(text))); }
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

}  // namespace wisko

// Propagation: evaluates a Result; on error returns it (with an optional context) from the
// enclosing function, else yields the value. GNU statement expressions, supported by g++ and clang.
#define WISKO_TRY(expr)                                                        \
  ({                                                                           \
    auto&& wisko_try_r_ = (expr);                                              \
    if (!wisko_try_r_) return ::tl::unexpected(std::move(wisko_try_r_).error()); \
    ::wisko::detail::take_value(std::move(wisko_try_r_));                                           \
  })
#define WISKO_TRY_CTX(expr, ctx)                                               \
  ({                                                                           \
    auto&& wisko_try_r_ = (expr);                                              \
    if (!wisko_try_r_)                                                         \
      return ::tl::unexpected(std::move(wisko_try_r_).error().context(ctx));   \
    ::wisko::detail::take_value(std::move(wisko_try_r_));                                           \
  })
// The same inside a coroutine.
#define WISKO_CO_TRY(expr)                                                        \
  ({                                                                              \
    auto&& wisko_try_r_ = (expr);                                                 \
    if (!wisko_try_r_) co_return ::tl::unexpected(std::move(wisko_try_r_).error()); \
    ::wisko::detail::take_value(std::move(wisko_try_r_));                                              \
  })
#define WISKO_CO_TRY_CTX(expr, ctx)                                               \
  ({                                                                              \
    auto&& wisko_try_r_ = (expr);                                                 \
    if (!wisko_try_r_)                                                            \
      co_return ::tl::unexpected(std::move(wisko_try_r_).error().context(ctx));   \
    ::wisko::detail::take_value(std::move(wisko_try_r_));                                              \
  })
