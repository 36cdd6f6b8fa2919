#pragma once
// When a connection tries a failed direct path again: pure functions of a path's failures and
// the time (nanoseconds on the endpoint's clock), so the schedule is testable without a clock.
// `Paths` is a map from an address to a record with `failures` and `retry_at`.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wisko_p2p::detail {

// The pause after a path's failure when it failed `failures` times before: the pauses by that
// count, the last one repeating; with none configured, five seconds.
inline std::chrono::milliseconds direct_retry_pause(
    std::span<const std::chrono::milliseconds> pauses, std::size_t failures) {
  if (pauses.empty()) return std::chrono::seconds(5);
  return pauses[std::min(failures, pauses.size() - 1)];
}

// Counts a failure of `target` at `now` and sets when it may be tried again; returns the pause.
template <class Paths, class Addr>
std::chrono::milliseconds direct_path_failed(Paths& paths, const Addr& target,
                                             std::span<const std::chrono::milliseconds> pauses,
                                             std::uint64_t now) {
  auto& f = paths[target];
  auto pause = direct_retry_pause(pauses, f.failures);
  ++f.failures;
  f.retry_at = now + static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count());
  return pause;
}

// Whether `a` is still in its pause at `now`; once the pause is over it may be tried again.
template <class Paths, class Addr>
bool direct_path_waits(const Paths& paths, const Addr& a, std::uint64_t now) {
  auto it = paths.find(a);
  return it != paths.end() && now < it->second.retry_at;
}

// The next probe round: at `next`, or sooner when a failed path's pause ends before it.
template <class Paths>
std::uint64_t next_direct_try(const Paths& paths, std::uint64_t next, std::uint64_t now) {
  for (const auto& [a, f] : paths) {
    if (f.retry_at > now) next = std::min(next, f.retry_at);
  }
  return next;
}

// A network change: paths that failed on the old network may work on the new one, so every
// path starts again from the first pause. Returns whether any pause was forgotten.
template <class Paths>
bool forget_direct_failures(Paths& paths) {
  bool any = !paths.empty();
  paths.clear();
  return any;
}

}  // namespace wisko_p2p::detail
