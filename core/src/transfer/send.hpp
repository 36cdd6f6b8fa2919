#pragma once
// The sending side of a transfer: `run_send` carries one outgoing transfer from the first
// connection attempt to its end, offering the manifest on a control stream and sending the files
// the receiver does not hold yet, one QUIC stream per file, each with its whole-file BLAKE3
// digest.
//
// `run_send` and the session it runs are coroutines for any executor of a multi-threaded
// io_context; they share only thread-safe values (the TransferState, tokens, one-shots and a
// mutex-guarded job queue). File reads and hashing run on the blocking executor, never on the
// network's.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "protocol.hpp"
#include "transfer/state.hpp"
#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_core/events.hpp"
#include "wisko_core/transfer_options.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_core::transfer {

// Bytes read, hashed and written per step of a file.
inline constexpr std::size_t kPieceSize = 262'144;

// The pause before the next attempt after `attempt` failures.
std::chrono::milliseconds backoff_pause(const SendOptions& options, std::uint32_t attempt);

// Where sending of one file starts.
struct FileJob {
  std::uint64_t offset = 0;
  std::uint32_t index = 0;
  bool retried = false;
};

// The work left after an acceptance: jobs in manifest order, and the counters as the receiver's
// resume list says (complete files whole, the others up to their offset).
struct FileJobs {
  std::deque<FileJob> jobs;
  std::uint64_t bytes_done = 0;
  std::uint32_t files_done = 0;
};

// Entries with an index beyond the files are ignored, a later entry for an index wins, and an
// offset beyond the file's size starts that file again from 0.
FileJobs plan_file_jobs(const Manifest& manifest, const std::vector<ResumeEntry>& resume);

// min(max(jobs, 1), max(parallel, 1)).
std::size_t worker_count(std::size_t jobs, std::uint64_t parallel);

// Everything one outgoing transfer needs; moved into `run_send`.
struct OutgoingTransfer {
  std::shared_ptr<wisko_p2p::Endpoint> endpoint;
  std::shared_ptr<TransferState> state;
  EventSender events;
  wisko_p2p::EndpointAddr to;
  std::uint64_t parallel_files = 4;
  std::shared_ptr<const SourceManifest> manifest;
  // Keeps the pool behind `blocking` while the session runs, which may outlast the node.
  std::shared_ptr<void> blocking_owner;
  boost::asio::any_io_executor blocking;
  SendOptions options;
};

// Runs until the transfer is Completed, Failed or Cancelled, then emits its one final event.
wisko_base::Task<void> run_send(OutgoingTransfer outgoing);

// Waits `pause`; true when the state's wake signal cut it short, false when it elapsed or the
// transfer was cancelled.
wisko_base::Task<bool> sleep_backoff(TransferState& state, std::chrono::milliseconds pause);

// Sets Failed with `reason` and sends TransferFailed, waiting for room in the queue.
wisko_base::Task<void> fail_transfer(TransferState& state, const EventSender& events,
                                     std::string reason);

// The path watcher's view of a connection; holds a handle of it.
std::shared_ptr<ConnectionPaths> connection_paths(wisko_p2p::Connection connection);

}  // namespace wisko_core::transfer
