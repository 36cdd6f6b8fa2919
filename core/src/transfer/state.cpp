/*
 * Keeps the shared record of a transfer and runs two coroutines against it. Tasks write counters,
 * status, texts and addresses through the setters, and snapshot() copies them out, updating the
 * speed average on the way. The ticker turns snapshots into progress events, while the path
 * watcher stores the connection's path kind, which add_bytes() reads to decide whether bytes count
 * as relayed. Both coroutines own a reference to the state and stop at the first tick that finds
 * the status terminal. Fields are guarded separately, so a snapshot is not one atomic cut across
 * them.
 */
#include "transfer/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cmath>
#include <limits>

#include "wisko_core/util.hpp"

namespace wisko_core::transfer {

namespace asio = boost::asio;
using namespace std::chrono;

Clock Clock::system() {
  return Clock{[] { return steady_clock::now(); }, [] { return system_clock::now(); }};
}

namespace {

// The clamp comes before the cast because a negative count would wrap to a huge unsigned value.
std::uint64_t unix_seconds(system_clock::time_point t) {
  auto s = duration_cast<seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Native path bytes need not be UTF-8. Ill-formed parts are replaced, so the result is for showing
// and may not lead back to the same file.
std::string display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Converting a double outside the target's range is undefined behaviour, so both ends are handled
// before the cast.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  // The bound is 2^64, which a double holds exactly; the largest uint64 itself would round up to
  // it.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::shared_ptr<TransferState> TransferState::create(TransferId id, Direction direction,
                                                     wisko_p2p::EndpointId peer,
                                                     std::string root_name,
                                                     std::optional<std::filesystem::path> dest_dir,
                                                     Clock clock) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TransferState>(new TransferState(id, direction, peer, std::move(root_name),
                                                          std::move(dest_dir), std::move(clock)));
}

// Members initialise in declaration order: started_at reads the `clock` parameter before clock_
// moves from it. Declaring clock_ ahead of started_at would break this.
TransferState::TransferState(TransferId id, Direction direction, wisko_p2p::EndpointId peer,
                             std::string root_name, std::optional<std::filesystem::path> dest_dir,
                             Clock clock)
    : id(id),
      direction(direction),
      peer(peer),
      started_at(unix_seconds(clock.wall())),
      clock_(std::move(clock)),
      root_name_(std::move(root_name)),
      dest_dir_(std::move(dest_dir)) {
  // The first speed window starts here with 0 bytes, so bytes moved before the first snapshot
  // count toward the first sample.
  sampler_.last_sample_at = clock_.monotonic();
}

std::string TransferState::root_name() const {
  std::lock_guard lock(root_name_mutex_);
  return root_name_;
}

void TransferState::set_root_name(std::string name) {
  std::lock_guard lock(root_name_mutex_);
  root_name_ = std::move(name);
}

std::optional<std::filesystem::path> TransferState::dest_dir() const {
  std::lock_guard lock(dest_dir_mutex_);
  return dest_dir_;
}

void TransferState::set_dest_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(dest_dir_mutex_);
  dest_dir_ = std::move(dir);
}

std::vector<std::filesystem::path> TransferState::dest_paths() const {
  std::lock_guard lock(dest_paths_mutex_);
  return dest_paths_;
}

void TransferState::set_dest_paths(std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(dest_paths_mutex_);
  dest_paths_ = std::move(paths);
}

void TransferState::set_peer_addr(wisko_p2p::EndpointAddr addr) {
  {
    std::lock_guard lock(peer_addr_mutex_);
    peer_addr_ = std::move(addr);
  }
  // Signalled after the address is stored and the lock released, so a woken task reads this
  // address or a later one.
  readdressed_.notify_one();
}

std::optional<wisko_p2p::EndpointAddr> TransferState::peer_addr() const {
  std::lock_guard lock(peer_addr_mutex_);
  return peer_addr_;
}

void TransferState::set_rejection(RejectReason reason) {
  {
    std::lock_guard lock(rejection_mutex_);
    rejection_ = std::move(reason);
  }
  // Set last, so whoever sees `rejected` true also finds a reason in rejection().
  rejected = true;
}

std::optional<RejectReason> TransferState::rejection() const {
  std::lock_guard lock(rejection_mutex_);
  return rejection_;
}

std::pair<std::uint32_t, std::uint32_t> TransferState::note_missing_at_done(
    const std::vector<std::uint32_t>& missing) {
  std::lock_guard lock(missing_mutex_);
  std::map<std::uint32_t, std::uint32_t> runs;
  // Only indexes in this list carry over, so a file that arrived starts again from 0. Lists {3,5},
  // {5}, {3,5} give file 5 a run of 3 and file 3 a run of 1. A duplicate index counts once,
  // because the old count is read from the previous map.
  for (auto index : missing) runs[index] = missing_runs_[index] + 1;
  missing_runs_ = std::move(runs);
  std::pair<std::uint32_t, std::uint32_t> longest{0, 0};
  // The map runs in ascending order and the comparison is strict, so the lowest index wins a tie.
  for (const auto& [index, times] : missing_runs_)
    if (times > longest.second) longest = {index, times};
  return longest;
}

bool TransferState::set_status(TransferStatus status) {
  std::lock_guard lock(status_mutex_);
  // Checked under the same lock as the write, so two competing final updates cannot both pass.
  if (status_.is_terminal()) return false;
  status_ = std::move(status);
  return true;
}

TransferStatus TransferState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

bool TransferState::is_terminal() const {
  std::lock_guard lock(status_mutex_);
  return status_.is_terminal();
}

// Shares status_mutex_ with the status updates, so an older session's update either lands before
// the new number or is refused. Numbers start at 1.
std::uint64_t TransferState::begin_session() {
  std::lock_guard lock(status_mutex_);
  return ++session_;
}

bool TransferState::set_status_for_session(std::uint64_t session, TransferStatus status) {
  std::lock_guard lock(status_mutex_);
  if (session != session_ || status_.is_terminal()) return false;
  status_ = std::move(status);
  return true;
}

bool TransferState::is_current_session(std::uint64_t session) const {
  std::lock_guard lock(status_mutex_);
  return session == session_;
}

// The path kind is the one last stored, so bytes moved just after a path change may count toward
// the previous kind until the watcher samples again.
void TransferState::add_bytes(std::uint64_t n) {
  bytes_done.fetch_add(n, std::memory_order_relaxed);
  if (path_kind() == PathKind::Relay) relayed_bytes.fetch_add(n, std::memory_order_relaxed);
}

void TransferState::set_remote_done(std::uint64_t n) {
  auto seen = remote_done_bytes.load();
  // A failed exchange reloads `seen`, and the loop ends once the stored count is at least n. With
  // 500 stored, a late 300 changes nothing.
  while (n > seen && !remote_done_bytes.compare_exchange_weak(seen, n)) {
  }
  // Raised after the count, so a snapshot that sees the flag also sees this confirmation or a
  // higher one. A confirmation of 0 raises it too.
  remote_seen.store(true);
}

TransferSnapshot TransferState::snapshot() const {
  const std::uint64_t shown = remote_seen.load() ? remote_done_bytes.load() : bytes_done.load();
  std::uint64_t speed;
  {
    std::lock_guard sampler_lock(sampler_mutex_);
    auto now = clock_.monotonic();
    auto elapsed = now - sampler_.last_sample_at;
    if (elapsed >= kSpeedWindow) {
      // The shown count can fall when the receiver's count replaces the local one, say from 900 to
      // 600. The delta is then 0 instead of wrapping.
      std::uint64_t delta =
          shown >= sampler_.last_sample_bytes ? shown - sampler_.last_sample_bytes : 0;
      auto ns = duration_cast<nanoseconds>(elapsed).count();
      double secs =
          static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
      std::uint64_t sample = saturating_u64(static_cast<double>(delta) / secs);
      // Weights the old speed 60% and the new sample 40%: 1000 and 2000 give 1400. While the
      // average is 0 the sample is taken whole, so the speed does not climb slowly from nothing.
      sampler_.speed_bps =
          sampler_.speed_bps == 0 ? sample : (sampler_.speed_bps * 6 + sample * 4) / 10;
      sampler_.last_sample_bytes = shown;
      sampler_.last_sample_at = now;
    }
    // Takes status_mutex_ while sampler_mutex_ is held; code holding the status lock must not take
    // the sampler lock.
    speed = is_terminal() ? 0 : sampler_.speed_bps;
  }

  TransferSnapshot s;
  s.id = wisko_base::hex::encode(id);
  s.direction = direction;
  s.peer = peer.to_hex();
  s.total_bytes = total_bytes.load();
  s.total_files = total_files.load();
  s.bytes_done = shown;
  s.files_done = files_done.load();
  s.relayed_bytes = relayed_bytes.load();
  s.path = path_kind();
  s.speed_bps = speed;
  s.started_at = started_at;
  s.pending_approval = pending_approval.load();
  {
    std::lock_guard lock(root_name_mutex_);
    s.root_name = root_name_;
  }
  s.status = status();
  std::lock_guard dir_lock(dest_dir_mutex_);
  std::lock_guard paths_lock(dest_paths_mutex_);
  if (dest_dir_) s.dest_dir = display(*dest_dir_);
  for (const auto& p : dest_paths_) s.dest_paths.push_back(display(p));
  return s;
}

PathKind path_kind_of(const wisko_p2p::TransportAddr& remote) {
  if (std::holds_alternative<wisko_p2p::RelayUrl>(remote)) return PathKind::Relay;
  const auto* sock = std::get_if<wisko_p2p::SocketAddr>(&remote);
  if (!sock) return PathKind::Unknown;
  auto ip = sock->address();
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    // Masking with 0xF0 matches second bytes 16 to 31: 172.20 gives 16 and is lan, 172.32 gives 32
    // and is direct.
    bool lan = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254) || b[0] == 127;
    return lan ? PathKind::Lan : PathKind::Direct;
  }
  auto v6 = ip.to_v6();
  auto b = v6.to_bytes();
  // The masks cover fc00::/7 (first byte FC or FD) and fe80::/10.
  bool lan = v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
  return lan ? PathKind::Lan : PathKind::Direct;
}

PathKind current_path_kind(const std::vector<NetworkPath>& paths) {
  for (const auto& p : paths) {
    // A selected path decides even when its kind is unknown; the fallback below is for lists with
    // no selection.
    if (p.selected) return path_kind_of(p.remote);
  }
  for (const auto& p : paths) {
    auto kind = path_kind_of(p.remote);
    if (kind != PathKind::Unknown) return kind;
  }
  return PathKind::Unknown;
}

namespace {

// A fixed-rate schedule whose first tick is due at once; a late tick does not cause a burst.
class Interval {
 public:
  Interval(asio::any_io_executor ex, milliseconds period)
      : timer_(std::move(ex)), period_(period), next_(steady_clock::now()) {}

  // True on a tick, false when the wait was cancelled.
  wisko_base::Task<bool> tick() {
    timer_.expires_at(next_);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    auto now = steady_clock::now();
    next_ += period_;
    // With a 300 ms period, a tick due at 0 and handled at 1000 moves the next to 1300, skipping
    // the missed ones. Handled at 100, the next stays at 300.
    if (next_ < now) next_ = now + period_;
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  milliseconds period_;
  steady_clock::time_point next_;
};

wisko_base::Task<void> run_progress_ticker(std::shared_ptr<TransferState> state, EventSender events,
                                           milliseconds interval) {
  Interval ticks(co_await asio::this_coro::executor, interval);
  while (co_await ticks.tick()) {
    // Checked before the snapshot, so the ticker does not announce the end itself. Cancelling the
    // transfer does not stop it while the status is not terminal.
    if (state->is_terminal()) co_return;
    events.offer(Event::TransferProgress{state->snapshot()});
  }
}

wisko_base::Task<void> run_path_watcher(std::shared_ptr<TransferState> state,
                                        std::shared_ptr<ConnectionPaths> connection,
                                        milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  Interval ticks(co_await asio::this_coro::executor, interval);
  for (;;) {
    auto woke = co_await (state->cancel.wait() || ticks.tick() || connection->closed());
    // Index 1 is the tick; cancellation (0), closing (2) or a cancelled timer ends the watcher.
    if (woke.index() != 1 || !std::get<1>(woke)) co_return;
    state->set_path_kind(current_path_kind(*connection));
    if (state->is_terminal()) co_return;
  }
}

}  // namespace

void spawn_progress_ticker(asio::any_io_executor executor, std::shared_ptr<TransferState> state,
                           EventSender events, milliseconds interval) {
  // The coroutine takes its parameters by value, so its frame owns them after this function
  // returns.
  asio::co_spawn(executor, run_progress_ticker(std::move(state), std::move(events), interval),
                 asio::detached);
}

void spawn_path_watcher(asio::any_io_executor executor, std::shared_ptr<TransferState> state,
                        std::shared_ptr<ConnectionPaths> connection, milliseconds interval) {
  // Its racing waits keep their cancellation state on one strand, whatever threads run
  // `executor`.
  asio::co_spawn(asio::make_strand(executor),
                 run_path_watcher(std::move(state), std::move(connection), interval),
                 asio::detached);
}

}  // namespace wisko_core::transfer
