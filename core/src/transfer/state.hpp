#pragma once
// The shared record of one transfer, sent or received. Every task of the transfer updates it
// and every view of the transfer is a snapshot of it.
//
// Any thread may call any member at any time. Counters and flags are lock-free atomics; the
// texts, paths and status sit behind short locks that are never held across a wait. Lock order:
// the registry's mutex before any lock in here.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_core/events.hpp"
#include "wisko_core/util.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core::transfer {

// Where a state reads time; tests replace both readings.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;

  static Clock system();
};

inline constexpr std::chrono::milliseconds kSpeedWindow{250};
inline constexpr std::chrono::milliseconds kProgressInterval{300};
inline constexpr std::chrono::milliseconds kPathInterval{500};

class TransferState {
 public:
  static std::shared_ptr<TransferState> create(TransferId id, Direction direction,
                                               wisko_p2p::EndpointId peer, std::string root_name,
                                               std::optional<std::filesystem::path> dest_dir,
                                               Clock clock = Clock::system());

  const TransferId id;
  const Direction direction;
  const wisko_p2p::EndpointId peer;
  const std::uint64_t started_at;  // seconds since the Unix epoch; 0 before it

  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint32_t> total_files{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint32_t> files_done{0};
  std::atomic<std::uint64_t> relayed_bytes{0};      // part of bytes_done moved over a relay
  std::atomic<std::uint64_t> remote_done_bytes{0};  // highest count the receiver confirmed
  std::atomic<bool> remote_seen{false};
  std::atomic<std::uint8_t> path{0};  // PathKind byte
  std::atomic<bool> pending_approval{false};
  std::atomic<bool> rejected{false};  // set together with `rejection`

  // Cancelled once to stop the transfer; never reset.
  const wisko_base::CancellationToken cancel;
  // Cuts a sender's pause short; a signal given while nobody waits ends the next wait.
  const wisko_base::Notify wake;

  std::string root_name() const;
  void set_root_name(std::string name);
  std::optional<std::filesystem::path> dest_dir() const;
  void set_dest_dir(std::optional<std::filesystem::path> dir);
  std::vector<std::filesystem::path> dest_paths() const;
  void set_dest_paths(std::vector<std::filesystem::path> paths);
  // Sending side: the receiver's refusal after acceptance, kept with its reason for whoever
  // decides how the transfer ended, however late it was read. Sets `rejected`.
  void set_rejection(RejectReason reason);
  std::optional<RejectReason> rejection() const;

  // Sending side: the receiver's address as the latest send of these files named it. A receiver
  // that started again listens elsewhere: an attempt under way gives up at once (see
  // `readdressed`) and the next one goes to this address.
  void set_peer_addr(wisko_p2p::EndpointAddr addr);
  std::optional<wisko_p2p::EndpointAddr> peer_addr() const;
  // Completes once `set_peer_addr` was called since the last wait.
  wisko_base::Task<void> readdressed() const { return readdressed_.wait(); }
  // Receiving side: records the files missing at a `Done`. Returns the file missing at the most
  // `Done`s in a row so far (the lowest index of those) and that count; {0, 0} when none is.
  std::pair<std::uint32_t, std::uint32_t> note_missing_at_done(
      const std::vector<std::uint32_t>& missing);

  // Replaces the status, unless it is already terminal: a terminal status is final, so only
  // the first of several competing final updates takes effect (and only its setter reports it).
  // Returns whether the status was set.
  bool set_status(TransferStatus status);
  TransferStatus status() const;
  bool is_terminal() const;

  // Sessions of one transfer may overlap when a peer reconnects: each new session takes the next
  // number, and an older session's status updates are refused once a newer one has begun.
  std::uint64_t begin_session();
  // set_status, only while `session` is still the newest session.
  bool set_status_for_session(std::uint64_t session, TransferStatus status);
  bool is_current_session(std::uint64_t session) const;

  PathKind path_kind() const { return path_kind_from_byte(path.load()); }
  void set_path_kind(PathKind kind) { path.store(static_cast<std::uint8_t>(kind)); }

  // Whether this state was registered for `peer` in `direction`: an entry is reused only by
  // the transfer that owns it.
  bool belongs_to(const wisko_p2p::EndpointId& other, Direction dir) const {
    return peer == other && direction == dir;
  }

  // Lock-free; counts toward relayed_bytes too while the path is a relay.
  void add_bytes(std::uint64_t n);
  // Keeps the highest confirmation and marks that one was seen.
  void set_remote_done(std::uint64_t n);
  // Once the receiver has confirmed, bytes_done shows its count; the speed is smoothed over
  // windows of at least 250 ms and is 0 once terminal.
  TransferSnapshot snapshot() const;

 private:
  TransferState(TransferId id, Direction direction, wisko_p2p::EndpointId peer,
                std::string root_name, std::optional<std::filesystem::path> dest_dir, Clock clock);

  const Clock clock_;

  mutable std::mutex root_name_mutex_;
  std::string root_name_;
  mutable std::mutex dest_dir_mutex_;
  std::optional<std::filesystem::path> dest_dir_;
  mutable std::mutex dest_paths_mutex_;
  std::vector<std::filesystem::path> dest_paths_;
  mutable std::mutex rejection_mutex_;
  std::optional<RejectReason> rejection_;
  std::mutex missing_mutex_;
  std::map<std::uint32_t, std::uint32_t> missing_runs_;  // index -> Dones in a row
  mutable std::mutex status_mutex_;
  TransferStatus status_ = TransferStatus::preparing();
  std::uint64_t session_ = 0;  // under status_mutex_

  struct Sampler {
    std::uint64_t last_sample_bytes = 0;
    std::uint64_t speed_bps = 0;
    std::chrono::steady_clock::time_point last_sample_at;
  };
  mutable std::mutex sampler_mutex_;
  mutable Sampler sampler_;

  mutable std::mutex peer_addr_mutex_;
  std::optional<wisko_p2p::EndpointAddr> peer_addr_;
  const wisko_base::Notify readdressed_;
};

// One network path of a connection as the QUIC layer reports it.
struct NetworkPath {
  wisko_p2p::TransportAddr remote;  // relay, IP socket address, or another transport
  bool selected = false;
};

// What the path watcher needs of a connection. Thread-safe.
class ConnectionPaths {
 public:
  virtual ~ConnectionPaths() = default;
  // In the connection's own order.
  virtual std::vector<NetworkPath> paths() const = 0;
  // Completes when the connection is closed (at once if it already is). Awaited afresh each
  // round and cancelled when another wait wins.
  virtual wisko_base::Task<void> closed() = 0;
};

// Relay for a relay, lan for private, link-local and loopback addresses, direct for other IP
// addresses (IPv4-mapped IPv6 ones included), unknown for any other transport.
PathKind path_kind_of(const wisko_p2p::TransportAddr& remote);
// The selected path's kind when one is marked; else the first kind that is not unknown.
PathKind current_path_kind(const std::vector<NetworkPath>& paths);
inline PathKind current_path_kind(const ConnectionPaths& connection) {
  return current_path_kind(connection.paths());
}

// Offers a progress event every `interval` (the first at once) until the status is terminal;
// a full or closed queue drops the event and the ticker carries on.
void spawn_progress_ticker(boost::asio::any_io_executor executor,
                           std::shared_ptr<TransferState> state, EventSender events,
                           std::chrono::milliseconds interval = kProgressInterval);

// Samples the connection's path kind into `state` every `interval` (the first at once). Ends
// when the transfer is cancelled, the connection closes, or a sample finds the status terminal.
void spawn_path_watcher(boost::asio::any_io_executor executor, std::shared_ptr<TransferState> state,
                        std::shared_ptr<ConnectionPaths> connection,
                        std::chrono::milliseconds interval = kPathInterval);

}  // namespace wisko_core::transfer
