#pragma once
// What a caller may set of the node's transfers (NodeConfig::send, NodeConfig::recv): pauses,
// time limits and limits. Plain values; any thread. The machinery they steer is core's own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace wisko_core {

// The version an `Offer` carries; a sender refused for its version steps down to the lowest.
inline constexpr std::uint16_t kProtocolVersion = 4;
inline constexpr std::uint16_t kLowestProtocolVersion = 1;

// Largest frame body a reader accepts (64 MiB).
inline constexpr std::uint32_t kMaxFrameLen = 67'108'864;

}  // namespace wisko_core

namespace wisko_core::transfer {

struct SendOptions {
  // The pause after `attempt` consecutive failures: pauses[0] while attempt < 6, [1] below 21,
  // [2] below 41, [3] from 41 on.
  std::array<std::chrono::milliseconds, 4> pauses{
      std::chrono::milliseconds{2'000}, std::chrono::milliseconds{5'000},
      std::chrono::milliseconds{15'000}, std::chrono::milliseconds{30'000}};
  // Consecutive failures that end the transfer once exceeded.
  std::uint32_t max_attempts = 20'000;
  // "peer busy" refusals that end the transfer once exceeded.
  std::uint32_t max_busy = 120;
  // How long a failed session waits for the receiver's last reply (a refusal that explains why
  // the connection went) before it decides the failure was an interruption.
  std::chrono::milliseconds last_reply_grace{500};
  // Counts every file byte written to a file stream, across transfers; may be empty.
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent;
  // Counts every file whose bytes were all written to its stream, across transfers; a file
  // resumed at its end (only its digest checked) is not counted. May be empty.
  std::shared_ptr<std::atomic<std::uint64_t>> files_sent;
};

// How often the sidecar is written while files are verified. Rewriting it after every file costs
// a whole record per file, which for many small files grows with the square of their number; so
// a verified file is written out with the next save that is due: once `every` has passed since
// the last save, once the files verified since then add up to `bytes`, and at the end of every
// session. A crash loses only the record of files verified since the last save; their full
// length on disk makes the next session resume them at their end, where their digest is checked
// again without sending their bytes.
struct SidecarSaves {
  std::chrono::milliseconds every{250};
  std::uint64_t bytes = 64ull << 20;
};

struct RecvOptions {
  // A transfer whose sender has not come back this long after an interruption fails.
  std::chrono::milliseconds reconnect_watchdog{std::chrono::seconds(600)};
  // How often the byte count is reported to the sender (protocol version 3 on).
  std::chrono::milliseconds progress_interval{400};
  // After the final acknowledgement, how long to wait for the sender to close.
  std::chrono::milliseconds done_linger{std::chrono::seconds(5)};
  // A sender offering a transfer that completed this recently lost the final acknowledgement:
  // it is confirmed as done without receiving it again.
  std::chrono::milliseconds completed_grace{std::chrono::seconds(600)};
  // How long a new session of a transfer waits for the session it replaces to let go.
  std::chrono::milliseconds takeover_wait{std::chrono::seconds(5)};
  // Connections whose offer has not been decided yet, beyond which new ones are refused as
  // busy before anything of their offer is read.
  std::size_t max_undecided = 32;
  // Bytes of offer frames decoded at once before the authorizer has answered: a decoded offer
  // takes many times its frame in memory, and its sender may be anyone. An offer beyond this
  // waits for its turn; one offer of any size always fits when no other is decoded.
  std::size_t max_offer_bytes = kMaxFrameLen;
  // The newest protocol version this receiver speaks. Below the current one it stands for a
  // receiver of an older build, which refuses newer offers as unsupported.
  std::uint16_t highest_version = kProtocolVersion;
  // When verified files are written to the sidecar.
  SidecarSaves sidecar_saves;
  // A file found missing at this many `Done`s in a row ends the transfer: the sender thinks it
  // sent the file, so sending it again would only repeat the failure.
  std::uint32_t max_missing_at_done = 3;
};

}  // namespace wisko_core::transfer
