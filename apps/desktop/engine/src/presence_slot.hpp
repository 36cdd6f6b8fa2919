#pragma once
// The directory's presence link as the engine runs it: the running link's cancellation token and
// its generation. Each start or stop bumps the generation, so that the up and down events of a
// link that is no longer the current one change nothing; the generation of the link that last
// reported itself connected tells whether a fresh link has connected yet. Any thread; its mutex
// is taken after the settings and cache locks. Implemented in engine_presence.cpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "wisko_base/async.hpp"

namespace wisko_desktop::engine {

class PresenceSlot {
 public:
  // Cancels the running link and has `spawn` start the next one with its generation and its
  // token, under the lock (two starts never cross); returns that generation.
  std::uint64_t replace(
      const std::function<void(std::uint64_t, const wisko_base::CancellationToken&)>& spawn);
  // Cancels the running link; none runs after.
  void stop();
  // Whether events of the link of that generation still count.
  bool is_current(std::uint64_t generation) const;
  // The link of that generation reported itself connected (call under the cache lock).
  void mark_connected(std::uint64_t generation);
  // The link of that generation is the current one and has not connected.
  bool still_connecting(std::uint64_t generation) const;

 private:
  mutable std::mutex mutex_;
  std::optional<wisko_base::CancellationToken> cancel_;
  // Under no lock: read by every event of every link.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> connected_{0};
};

}  // namespace wisko_desktop::engine
