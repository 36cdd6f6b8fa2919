#pragma once
// Internal state of the endpoint. One mutex per endpoint guards every connection and stream of
// it, including all ngtcp2 calls; it is never held across a wait. The endpoint's own loops (one
// receive loop per socket, one send loop per connection) run on a strand of the executor.
//
// Lock order: a lock may be taken while holding those to its left, never those to its right.
//   EndpointCore::mu -> EndpointCore::relay_mu -> a RelayClient's own locks (inside its methods;
//   it calls no handler while holding one)
//   WatchState::mu -> EndpointCore::relay_mu (the address is computed under it)
// Relay client handlers (on_relay_datagrams, relay_state_changed) run with no lock held and take
// `mu` and `relay_mu` themselves. RelayClient::stop() may wait for a handler under way, so it is
// called with neither held.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tls.hpp"
#include "wisko_base/async.hpp"
#include "wisko_p2p/discovery.hpp"
#include "wisko_p2p/endpoint.hpp"
#include "wisko_p2p/relay_client.hpp"
#include "wisko_p2p/stun.hpp"
#include "wisko_p2p/udp.hpp"

namespace wisko_p2p::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// The certificate check for every session of an endpoint.
int verify_peer_function(gnutls_session_t session);

using wisko_base::WaitList;

// Helpers shared by the endpoint's source files.
std::string cid_key(const std::uint8_t* data, std::size_t len);
SocketAddr to_socket_addr(const sockaddr* sa);
void copy_sockaddr(ngtcp2_sockaddr_union& dst, const SocketAddr& a);
// The ngtcp2 callbacks of a server's or a client's connections.
ngtcp2_callbacks make_callbacks(bool server);

enum class CloseBy { Application, Transport, TlsAlert, LibraryError };
// The contents of a CONNECTION_CLOSE frame: an application's `code` and `reason`, a transport
// error `code`, the TLS alert `code` that ended the handshake, or the transport error that
// ngtcp2's error `code` stands for.
ngtcp2_connection_close_error close_error(CloseBy by, std::int64_t code,
                                          std::string_view reason = {});

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct EndpointCore;
struct ConnCore;

struct StreamCore {
  struct Chunk {
    std::uint64_t start;
    std::vector<std::uint8_t> data;
  };
  std::int64_t id = -1;
  bool local = false;
  bool open_in_quic = true;  // ngtcp2 still has the stream
  bool announced = false;    // ngtcp2 reported the peer's stream as opened

  // Send side: written data stays here until the peer acknowledges it.
  std::deque<Chunk> chunks;
  std::size_t cursor = 0;  // index of the chunk holding `sent`
  std::uint64_t written = 0, sent = 0, acked = 0;
  bool fin_requested = false, fin_sent = false, fin_with_data = false, fin_acked = false;
  bool queued = false, blocked = false, reset_sent = false;
  bool stopped_by_peer = false;  // the peer sent STOP_SENDING
  bool unsent_wait = false;      // its writer waits for written data to be packetised

  // Receive side: arriving data is appended to blocks of kChunkSize bytes, so that a packet
  // costs no allocation.
  std::deque<std::vector<std::uint8_t>> rbuf;
  std::size_t rbuf_front_pos = 0;
  std::uint64_t rbuf_bytes = 0;
  std::uint64_t precredited = 0;  // buffered bytes whose flow-control credit was already returned
  bool fin_received = false, stop_sent = false;
  std::optional<std::uint64_t> reset_by_peer;
  // A reader parked with its buffer: arriving data is copied straight into it.
  std::span<std::uint8_t> read_buf;
  std::size_t read_filled = 0;
  bool read_waiting = false;
  bool read_wake_queued = false;  // in the endpoint's `readable` list
  WaitList read_waiters;

  bool sendable() const {
    return open_in_quic && !reset_sent && !stopped_by_peer && !blocked &&
           (sent < written || (fin_requested && !fin_sent));
  }
  bool send_settled() const {
    return reset_sent || stopped_by_peer || !open_in_quic ||
           (acked == written && (!fin_requested || fin_acked));
  }
};

// Room for the packets of one send turn, grown as the turns grow. Never zeroed: ngtcp2 writes
// every byte sent, and zeroing the whole 1 MB on a connection's first packet cost fresh pages
// that delayed its handshake by milliseconds.
class TxBuffer {
 public:
  // Room for at least `n` bytes: a buffer that grows at least doubles, though past `cap` only
  // to `n`. Earlier contents are not kept.
  std::uint8_t* room(std::size_t n, std::size_t cap) {
    if (n > size_) {
      size_ = std::min(std::max(n, size_ * 2), std::max(n, cap));
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    }
    return bytes_.get();
  }
  std::uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Paces what a connection sends at its congestion controller's rate. This ngtcp2's own pacer
// starts each wait from the moment the send loop got to run, so every late wake-up is lost for
// good: at a few hundred MB/s, wake-ups some tens of microseconds late cost a large part of the
// rate, and BBR, which paces at about the rate it measured, then measures that lower rate and
// settles far below the path's. This one keeps the schedule: a turn that comes late makes up
// what it missed, up to one more send quantum.
class Pacer {
 public:
  // Bytes that may go at `now`, at `rate` bytes per nanosecond (UINT64_MAX without a rate):
  // nothing until a whole `quantum` may go, so that bursts fill segmentation offload batches.
  std::uint64_t allowance(ngtcp2_tstamp now, double rate, std::uint64_t quantum);
  void sent(std::uint64_t bytes) { credit_ -= static_cast<double>(bytes); }
  // When `quantum` bytes may go again.
  ngtcp2_tstamp next(double rate, std::uint64_t quantum) const;

 private:
  double credit_ = 0;  // bytes; below zero after a burst that overran the allowance
  ngtcp2_tstamp last_ = 0;
  bool started_ = false;
};

// A bound on the bytes in flight of about 1.15 bandwidth-delay products plus a few packets. This
// ngtcp2's BBR lets up to twice the product be in flight (three times while its startup lasts,
// which now and then is the whole transfer), which fills a shallow bottleneck's queue (the round
// trip doubles) and crowds out a TCP flow beside it. The bandwidth is the highest delivery rate
// of the last ten round trips. The few packets over the product are the same for every flow
// whatever its rate, so flows that share a bottleneck drift towards equal shares rather than
// keep the split they started with. No bound before the first round trip and delivery samples,
// nor while the startup runs (BBR pacing at 2.89 times the delivery rate, and the rate still
// growing by a quarter a round). A delivery rate is taken as at most twice the highest rate the
// connection sent at over those rounds: after a move to a new path this ngtcp2 now and then
// reports hundreds of GB/s for seconds, which would lift the bound to hundreds of MB.
class InflightCap {
 public:
  // From the connection's statistics; `ts` is now, `sent` the bytes the connection has sent (0
  // when not known: delivery rates are then taken as they are).
  void update(const ngtcp2_conn_stat& st, ngtcp2_tstamp ts, std::uint64_t sent = 0);
  // UINT64_MAX while there is no bound.
  std::uint64_t limit() const { return limit_; }

 private:
  static constexpr std::size_t kRounds = 10;
  std::uint64_t delivered_max_[kRounds] = {};  // per round: the delivery rate's highest
  std::size_t round_ = 0;
  ngtcp2_tstamp round_end_ = 0;
  std::uint64_t full_bw_ = 0;  // the startup's delivery rate when it last grew by a quarter
  int flat_rounds_ = 0;        // rounds since
  bool past_startup_ = false;
  std::uint64_t limit_ = UINT64_MAX;
  // The rate sent at in each of the last rounds; kept over a congestion state reset, since what
  // was sent still bounds what the new path can deliver.
  struct SendRates {
    std::uint64_t per_round[kRounds] = {};  // bytes per second
    std::size_t at = 0;
    std::uint64_t mark = 0;  // `sent` when the round began
    ngtcp2_tstamp mark_ts = 0;
  } sent_;
};

struct DialGroup {
  WaitList waiters;
  std::vector<std::shared_ptr<ConnCore>> attempts;
  std::shared_ptr<ConnCore> winner;
};

struct ConnNgtcp2Free {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(std::shared_ptr<EndpointCore> e, bool is_server, std::size_t sock);

  std::shared_ptr<EndpointCore> ep;
  const bool server;
  const std::size_t socket_index;
  ngtcp2_crypto_conn_ref ref{};
  std::unique_ptr<ngtcp2_conn, ConnNgtcp2Free> q;
  Session tls;
  ngtcp2_sockaddr_union local_sa{}, remote_sa{};
  ngtcp2_path path{};
  SocketAddr remote;

  std::string alpn;
  std::optional<EndpointId> expected_peer;  // the dialled id (client)
  std::optional<EndpointId> peer;           // the key proven in the handshake
  std::string verify_error;
  std::vector<std::string> cids;

  // Relays: the relay path this connection may use (a key of the endpoint's relay routes, or
  // -1), direct addresses of the peer to try, and when each kind of path last delivered.
  int relay_route = -1;
  ngtcp2_tstamp next_probe = 0, last_direct_rx = 0, last_advert = 0;
  bool monitored = false;  // the path monitor has taken it up
  // A client's direct path, watched for silence (under mu): when it last carried stream data
  // (written and unacknowledged, or received) and since when without a pause, since when the
  // monitor has seen packets in flight on it (0: none), and whether the monitor sleeps through
  // to the next keep-alive, so that a write or arriving data wakes it. `stream_rx` counts the
  // stream bytes received, `stream_rx_seen` what the monitor saw of it.
  ngtcp2_tstamp last_busy = 0, busy_since = 0, in_flight_since = 0;
  std::uint64_t stream_rx = 0, stream_rx_seen = 0;
  ngtcp2_duration keep_alive = 0;  // the period the monitor set last
  bool direct_idle = false;
  bool validating = false, was_on_relay = false;
  // Direct paths are probed outside QUIC (a failed path validation costs the connection its
  // congestion window): the nonce of the latest round and the addresses it went to, the only
  // ones whose answer counts.
  std::uint64_t probe_nonce = 0;
  std::vector<SocketAddr> probed;
  int probe_rounds = 0;          // since the connection was last put on the relay
  bool told_relay_only = false;  // said in the log that no direct path answered
  // The direct address QUIC validates before the connection moves there.
  std::optional<SocketAddr> direct_target;
  // Direct addresses whose path failed (fell silent, or did not validate): each is tried again
  // only after a pause that grows with its failures. Forgotten on a network change.
  struct FailedPath {
    std::size_t failures = 0;
    ngtcp2_tstamp retry_at = 0;
  };
  std::map<SocketAddr, FailedPath> failed_paths;
  std::atomic<std::uint64_t> bytes_relayed{0};

  // A client's direct path: the address the system sends from towards the peer, and whether the
  // validation of a move after a network change is pending or has failed.
  std::optional<asio::ip::address> source;
  bool rebinding = false, path_lost = false;

  bool hs_confirmed = false;
  bool established = false;
  std::optional<CloseInfo> close_info;
  std::shared_ptr<DialGroup> dial;
  // What the endpoint counts this connection under, until it ends (see EndpointCore's counts):
  // a stranger's handshake still under way (over UDP from a source prefix, or relayed from a
  // sender's key), the relay route and the peer it uses, and whether the path monitor tends it.
  bool half_open_udp = false;
  std::string half_open_prefix;
  std::optional<EndpointId> half_open_sender;
  int counted_route = -1;
  std::optional<EndpointId> counted_peer;
  bool tended = false;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> send_queue;
  std::int64_t next_accept;   // the next peer-opened stream to hand out
  std::int64_t next_remote;   // the lowest peer stream id we have no state for
  std::uint64_t unacked = 0;  // bytes written and not yet acknowledged (incl. reserved)
  // Writers wait on `write_waiters` and are woken once there is room for a good part of a chunk
  // or half of kMaxUnsent, not on every acknowledgement: each wake is a hop to another thread.
  // `send_waiters` is for closing, which waits for everything to be acknowledged.
  WaitList send_waiters, write_waiters, stream_waiters, closed_waiters;
  bool window_wait = false;  // a writer waits for the send window

  // The send loop sleeps on `wake`, which kicks and the timer fill. The timer is re-armed only
  // when the next deadline moves earlier: an early wake costs one loop turn, a re-arm costs a
  // system call, and the loss-detection deadline moves later with nearly every packet sent.
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point timer_at = std::chrono::steady_clock::time_point::max();
  std::uint64_t timer_gen = 0;
  asio::experimental::channel<void(boost::system::error_code)> wake;
  std::atomic<bool> kick_pending{false};
  TxBuffer txbuf;
  Pacer pacer;
  InflightCap inflight_cap;
  std::atomic<std::uint64_t> bytes_sent{0}, bytes_received{0};
  // Buffers of acknowledged chunks and of read receive blocks, reused: fresh large allocations
  // cost page faults on every write.
  std::vector<std::vector<std::uint8_t>> spare;

  std::shared_ptr<StreamCore> add_stream(std::int64_t id, bool local);
  StreamCore* find_stream(std::int64_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  // An empty buffer with room for kChunkSize bytes, from the spares when there is one.
  std::vector<std::uint8_t> take_buffer() {
    std::vector<std::uint8_t> b;
    if (spare.empty()) {
      b.reserve(kChunkSize);
    } else {
      b = std::move(spare.back());
      spare.pop_back();
      b.clear();
    }
    return b;
  }
  void recycle(std::vector<std::uint8_t>&& buf) {
    if (spare.size() < 256 && buf.capacity() >= kChunkSize) spare.push_back(std::move(buf));
  }
  // Written data is cut into chunks of this size, below malloc's mmap threshold.
  static constexpr std::size_t kChunkSize = 64 * 1024;
  // A stream's writer waits while this much is written but not yet packetised, so that data is
  // still in cache when it is encrypted.
  static constexpr std::uint64_t kMaxUnsent = 2 << 20;
  // Wakes writers and closers after a change that may end their wait for any reason.
  void wake_senders() {
    send_waiters.wake_all();
    write_waiters.wake_all();
  }
  // After `sent` of `s` grew.
  void packetised(StreamCore& s) {
    if (s.unsent_wait && s.written - s.sent <= kMaxUnsent / 2) {
      s.unsent_wait = false;
      write_waiters.wake_all();
    }
  }
  // After `unacked` shrank; `window` is the endpoint's send window.
  void window_opened(std::uint64_t window) {
    if (window_wait && unacked + std::min<std::uint64_t>(kChunkSize, window) <= window) {
      window_wait = false;
      write_waiters.wake_all();
    }
  }
  // Creates state for peer stream `id` and every lower one of the peer's not yet seen.
  void ensure_remote_stream(std::int64_t id);
  void enqueue(const std::shared_ptr<StreamCore>& s);
  void release_send(StreamCore& s);
  bool all_settled() const;
  std::optional<std::string> send_error(const StreamCore& s) const;
  std::optional<std::string> recv_error(const StreamCore& s) const;
  // Returns flow-control credit for `n` bytes the application took from stream `s`.
  void consumed(StreamCore& s, std::uint64_t n);

  static BiStream bi(const std::shared_ptr<ConnHandle>& h, const std::shared_ptr<StreamCore>& s) {
    BiStream b;
    b.send.conn_ = b.recv.conn_ = h;
    b.send.stream_ = b.recv.stream_ = s;
    return b;
  }
};

// The value every connection and stream handle shares; its release closes the connection.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : conn(std::move(c)) {}
  ~ConnHandle();
  std::shared_ptr<ConnCore> conn;
};

struct WatchState {
  std::mutex mu;
  EndpointAddr value;
  std::uint64_t version = 1;
  bool stopped = false;
  WaitList waiters;
};

struct TxBatch {
  std::size_t offset = 0, len = 0, segment = 0, count = 0;
  bool closed = false;
  ngtcp2_sockaddr_union to{};
  socklen_t tolen = 0;
  ngtcp2_sockaddr_union from{};  // the path's local address: the packets' source
};

// Where a relay path leads: ngtcp2 sees each (relay, peer) pair as a peer address of its own, a
// synthetic IPv6 address inside a unique-local /48 chosen at random by each endpoint, and all
// relay paths share one synthetic local address.
struct RelayRoute {
  RelayUrl url;
  EndpointId peer;
  std::shared_ptr<RelayClient> client;
  ngtcp2_sockaddr_union addr{};
};

// The most direct addresses of one peer that are probed or dialled.
inline constexpr std::size_t kMaxTargets = 8;

// What decides where probes and dials may go.
struct TargetRules {
  bool v6 = false;                     // the endpoint has an IPv6 socket
  std::vector<asio::ip::address> own;  // this host's interface addresses
  std::array<std::uint8_t, 6> relay_prefix{};
  bool record = false;  // the list is an address record being dialled, not an advert
};
// The addresses of a peer's record or advert that probes and dials may go to: none that is
// unspecified, multicast, broadcast, a relay path's or of a family without a socket; loopback
// only to a peer on this host, that is when the list also names a non-loopback address of this
// host (or, for a record, names loopback addresses only: one made for this host); each once, at
// most kMaxTargets, in the list's order.
std::vector<SocketAddr> choose_targets(std::span<const SocketAddr> addrs, const TargetRules& rules);

inline constexpr std::size_t kRelaySocket = static_cast<std::size_t>(-1);
// The length of the connection ids this endpoint issues.
inline constexpr std::size_t kCidLen = 16;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  struct Socket {
    explicit Socket(asio::ip::udp::socket s) : sock(std::move(s)) {}
    asio::ip::udp::socket sock;
    UdpOptions options;
    std::unique_ptr<UdpSender> sender;
    SendBatch answers;  // answers to probes read in this wake, sent at its end (under mu)
    SocketAddr local;   // the bound (wildcard) address
    bool v6 = false;
  };

  EndpointCore(asio::any_io_executor ex, EndpointConfig cfg);
  // The endpoint a connection belongs to; tests look at its state through it.
  static std::shared_ptr<EndpointCore> of(const Connection& c) { return c.handle_->conn->ep; }

  asio::any_io_executor base;
  Strand strand;
  EndpointConfig config;
  EndpointId id;
  Credentials cred;
  std::array<std::uint8_t, 32> reset_secret{};

  std::mutex mu;
  std::vector<std::unique_ptr<Socket>> sockets;
  // Source addresses towards peers, looked up in the namespace the endpoint was bound in
  // (under mu).
  RouteProbe routes;
  bool big_loopback = false;  // the loopback interface takes large datagrams
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid;
  std::set<std::shared_ptr<ConnCore>> conns;
  // Connections a stranger opens cost little until the stranger proves its address. Server-side
  // connections whose handshake is under way are counted: over UDP in total and by source prefix
  // (/24, /56), through relays by the sender's key (the relay proved it; a relayed source is a
  // route address, which changes between attempts). Past a few of them a UDP Initial without a
  // valid token gets a stateless Retry, made with `retry_secret`, and no state. Counts of the
  // connections that use each relay route and peer, and the set the path monitor tends, stand
  // in for walks over every connection when one starts or ends (all under mu).
  //
  // Each half-open connection costs some 100 KiB until it completes or its deadline ends it. A
  // few peers dialling at once finish within a round trip or two, so past kRetryAbove an Initial
  // without a token is answered with a Retry, which costs a real peer one round trip and an
  // attacker with a forged source everything. A source prefix (one home or office behind one
  // NAT) holds up to kMaxHalfOpenPerPrefix: a peer dials every address of a record at once (up
  // to kMaxTargets), and several devices behind one NAT may do so together. All sources
  // together hold up to kMaxHalfOpen, some 25 MiB. Over a bound an Initial is dropped (or,
  // without a token, retried). Through relays a sender's key holds up to kMaxRelayedPerSender:
  // one peer's attempts through each relay of a record, and a few connects of its own at once.
  static constexpr std::size_t kRetryAbove = 16;
  static constexpr std::size_t kMaxHalfOpenPerPrefix = 32;
  static constexpr std::size_t kMaxHalfOpen = 256;
  static constexpr std::size_t kMaxRelayedPerSender = 16;
  struct HalfOpen {
    std::size_t udp = 0;
    std::uint64_t retries = 0;  // Retry packets sent
    std::unordered_map<std::string, std::size_t> by_prefix;
    std::map<EndpointId, std::size_t> by_sender;
  } half_open;
  std::array<std::uint8_t, 32> retry_secret{};
  std::unordered_map<int, std::size_t> route_users;
  std::map<EndpointId, std::size_t> peer_users;
  // What `forget_unused_peers` looks at: routes and peers whose last connection ended, and the
  // routes made since it last looked (keys from `routes_seen` up to `next_route`).
  std::vector<int> unused_routes;
  std::vector<EndpointId> unused_peers;
  int routes_seen = 0;
  std::set<std::shared_ptr<ConnCore>> tended;
  // The source prefix a UDP half-open connection from `a` counts under.
  static std::string source_prefix(const SocketAddr& a);
  // Whether an Initial from `from` may make a connection; answers with a Retry instead when it
  // should come again with a token. `odcid` is set from a valid token.
  bool admit_initial(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                     const ngtcp2_pkt_hd& hd, std::size_t len, std::optional<ngtcp2_cid>& odcid);
  void send_retry(const ngtcp2_addr& local, const SocketAddr& to, const ngtcp2_pkt_hd& hd,
                  std::size_t len);
  // Counts `c`, just made for an admitted Initial, as half-open.
  void count_half_open(ConnCore& c);
  // `c`'s handshake completed or it ended.
  void end_half_open(ConnCore& c);
  // `c` uses relay route `route` (>= 0) from now on, to fall back on or as its path.
  void use_route(ConnCore& c, int route);
  void use_peer(ConnCore& c, const EndpointId& peer);
  // `c` joins what the path monitor tends: a client with a relay route, a server with one once
  // its handshake completed.
  void tend(ConnCore& c);
  // Forgets `c`'s counts as it ends.
  void uncount(ConnCore& c);
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  bool closed = false;
  // Streams that received data while their reader waits; woken once per batch of datagrams, so
  // that the reader does not contend for `mu` while the batch is still being read.
  std::vector<std::shared_ptr<StreamCore>> readable;
  void wake_readers() {
    for (auto& s : readable) {
      s->read_wake_queued = false;
      s->read_waiters.wake_all();
    }
    readable.clear();
  }
  std::shared_ptr<WatchState> watch = std::make_shared<WatchState>();
  std::shared_ptr<LocalDiscovery> discovery;  // under `mu`; copied out before use
  std::shared_ptr<LocalDiscovery> current_discovery() {
    std::lock_guard lock(mu);
    return discovery;
  }

  // Relays. `relay_mu` guards what follows it and is taken after `mu`, never before.
  std::array<std::uint8_t, 6> relay_prefix{};
  ngtcp2_sockaddr_union relay_local{};
  mutable std::mutex relay_mu;
  std::map<std::string, std::shared_ptr<RelayClient>> relay_clients;  // by URL text
  std::optional<RelayUrl> home_relay;
  std::optional<std::chrono::steady_clock::time_point> home_lost_at;  // home not connected since
  // By key; the synthetic address's suffix is the key plus one. A route and a peer's addresses
  // go when no connection uses them.
  std::map<int, RelayRoute> relay_routes;
  int next_route = 0;
  // Direct addresses of peers, from their adverts and the records dialled, and when an advert
  // of the peer last made probes.
  struct PeerAddrs {
    std::vector<SocketAddr> addrs;
    ngtcp2_tstamp advert_probes = 0;
  };
  std::map<EndpointId, PeerAddrs> peer_addrs;
  // Probes. Each datagram costs a few hashed look-ups whatever strangers send: a flood of
  // probes from fresh sources grows nothing and walks nothing.
  //
  // Answers to a source are counted, so that a forged source gets no stream of them (an answer
  // is no larger than its probe). A peer's address, learnt through the relay from the peer or
  // its record, is what a stranger cannot know: a probe from one is counted apart from
  // strangers', in `known_sources`, so that their flood cannot crowd it out.
  struct Replies {
    ngtcp2_tstamp since = 0;
    int count = 0;
    // Whether one more answer may go at `now`; counts it.
    bool take(ngtcp2_tstamp now, int per_second);
  };
  // Every address of `peer_addrs`, with the peers that list it (under relay_mu). It may name a
  // peer that no longer does, which each use checks: peers are forgotten without it, and it is
  // built again from `peer_addrs` once such names pile up.
  struct KnownSource {
    std::vector<EndpointId> peers;
    Replies replies;
  };
  std::unordered_map<SocketAddr, KnownSource> known_sources;
  // Strangers' answers, counted in a table of fixed size that no flood grows: buckets of a few
  // entries, chosen by a hash keyed at random so that forged sources cannot aim at one. An entry
  // whose second is over goes to the next source of its bucket; a source whose bucket is full
  // of sources counted within the second gets no answer (under mu).
  class StrangerReplies {
   public:
    static constexpr std::size_t kBuckets = 4096, kWays = 4;
    bool take(const SocketAddr& from, ngtcp2_tstamp now, int per_second);
    // Entries counted within the second before `now` (tests).
    std::size_t counted(ngtcp2_tstamp now) const;

   private:
    struct Entry {
      ngtcp2_tstamp since = 0;
      std::uint32_t tag = 0, count = 0;  // no source while `count` is 0
    };
    std::unique_ptr<Entry[]> table_;  // made at the first stranger's probe
    std::array<std::uint8_t, 16> key_{};
  };
  StrangerReplies stranger_replies;
  // Client connections whose round of probes awaits its answer, by the round's nonce, and by
  // peer for the peer's own probes, which make a round probe their source at once (under mu).
  // An answered round's entry goes at once; those of connections gone or rounds replaced, when
  // met or when they pile up.
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnCore>> rounds_by_nonce;
  std::unordered_map<EndpointId, std::vector<std::weak_ptr<ConnCore>>> rounds_by_peer;
  std::size_t rounds_swept = 0;  // the size of both at the last sweep
  // `c`, a client, starts a round of probes with nonce `nonce` (under mu).
  void start_round(ConnCore& c, std::uint64_t nonce);
  // The peers whose known addresses include `from`, and whether an answer to it may go now
  // (counted); nullopt when `from` is no peer's address (under relay_mu).
  std::optional<std::pair<std::vector<EndpointId>, bool>> known_source(const SocketAddr& from,
                                                                       ngtcp2_tstamp now);
  // Outside addresses: the Binding requests of the round under way (none between rounds), and
  // what the last round's answers reported (part of the address record).
  std::vector<stun::Query> stun_queries;
  std::vector<SocketAddr> mapped_addrs;

  // On the strand: the next round of Binding requests waits on the timer; a network change cuts
  // the wait short, or, when it comes during a round, has another round follow at once.
  asio::steady_timer stun_timer{strand};
  bool stun_due = false;
  // On the strand: the path monitor's sleep.
  asio::steady_timer monitor_timer{strand};

  // The relay map the configuration asks for.
  std::vector<RelayUrl> relay_map() const;
  void start_relays();
  void stop_relays();
  std::shared_ptr<RelayClient> relay_client(const RelayUrl& url);  // under relay_mu
  // The synthetic address of the path to `peer` through `url`, made on first use (under mu).
  int relay_route_for(const RelayUrl& url, const EndpointId& peer);
  // Forgets the relay routes and peer addresses no connection uses (under mu).
  void forget_unused_peers();
  // The rules for this endpoint's targets among `addrs`.
  TargetRules target_rules(bool record, std::span<const SocketAddr> addrs) const;
  // Adds `addrs` (chosen targets) to what is known of `peer`'s, newest first (under relay_mu).
  void learn_addrs(const EndpointId& peer, std::span<const SocketAddr> addrs);
  // The client and peer of route `route`.
  std::pair<std::shared_ptr<RelayClient>, EndpointId> relay_target(int route);
  // The route `addr` names, or -1 when it is no relay path of this endpoint.
  int route_of(const sockaddr* addr, socklen_t len) const;
  bool is_relay_addr(const sockaddr* addr) const;
  void on_relay_datagrams(const RelayUrl& url, std::span<const RelayClient::Datagram> batch);
  void on_relay_message(const EndpointId& from, std::span<const std::uint8_t> payload);
  // Sends packets of `segment` bytes (0: one packet) to `to`, a relay path; false when `to` is
  // not one.
  bool send_relayed(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                    std::size_t segment, ConnCore* c);
  // The same from a send loop: while the relay's queue is full it waits, as a UDP sender waits
  // for room in the socket buffer, rather than lose packets.
  Task<void> send_relayed_waiting(const ngtcp2_sockaddr_union& to, const std::uint8_t* data,
                                  std::size_t len, std::size_t segment, ConnCore& c);
  // Sends packets to `to` over the UDP socket of its family, from the local address `from` when
  // given, or through its relay.
  void send_now(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                ConnCore* c, const sockaddr* from = nullptr);
  void relay_state_changed(const RelayUrl& url, RelayClient::State state);
  // A home relay down for a while gives way: every relay of the map is tried again and the
  // first to answer becomes home.
  void tend_home_relay();
  std::vector<std::shared_ptr<RelayClient>> make_home(const RelayUrl& url);  // under relay_mu
  void publish_addr();
  // Asks the STUN port of every relay host of the map, from the socket of each family, which
  // address its packets come from; again every few minutes and after `refresh_mapping`.
  Task<void> stun_loop();
  // One round; true when some server answered.
  Task<bool> stun_round();
  Task<std::vector<SocketAddr>> stun_servers();
  // Any thread: the next round starts now (after a network change).
  void refresh_mapping();
  // A STUN message arrived on socket `sock` from `from` (under mu).
  void on_stun(std::size_t sock, const sockaddr* from, std::span<const std::uint8_t> msg);
  // Per connection with a relay path: advertise our direct addresses to the peer, try the
  // peer's direct addresses, fall back to the relay when the direct path falls silent. It wakes
  // only while some connection needs it, and the home relay's failover.
  Task<void> path_monitor();
  // True when `c`'s send loop has something new to send.
  bool tend_paths(ConnCore& c, ngtcp2_tstamp now);
  // How long the monitor may leave `c` alone.
  std::chrono::nanoseconds next_tend(const ConnCore& c, ngtcp2_tstamp now) const;
  // Any thread: the path monitor looks again now (a new connection, a network change, the home
  // relay lost, the endpoint closed).
  void wake_monitor();
  // Whether a datagram is one of the endpoints' own messages rather than a QUIC packet (under
  // mu).
  bool is_path_message(const std::uint8_t* data, std::size_t len) const;
  // A probe or its answer arrived straight from `from` at the local address `to` (under mu); a
  // connection that moves to a direct path joins `touched`.
  void on_path_probe(const sockaddr* from, socklen_t fromlen, const ngtcp2_addr& to,
                     std::span<const std::uint8_t> msg,
                     std::vector<std::shared_ptr<ConnCore>>& touched);
  // Moves client connection `c` from its relay path to `target`, an address that answered its
  // probe, once QUIC has validated the path (under mu).
  void move_direct(ConnCore& c, const SocketAddr& target, ngtcp2_tstamp now);
  // The direct path of `c` to `target` failed, `why`: it rests for a pause that grows with its
  // failures (under mu).
  void direct_failed(ConnCore& c, const SocketAddr& target, ngtcp2_tstamp now,
                     std::string_view why);
  // The address socket `sock` is bound to (the relay paths' synthetic one for kRelaySocket).
  ngtcp2_addr local_addr(std::size_t sock);
  // The local address of a client's direct path to `to`: the address the system sends from
  // towards it, on the socket's port; the bound address when there is no route.
  SocketAddr client_local(const SocketAddr& to, std::optional<asio::ip::address> source);

  Status open_sockets();
  // After a network change: every client connection on a direct path whose source address
  // changed moves to a path from the new address, and QUIC validates it; a connection that
  // cannot move is closed, so that its user connects again.
  void migrate_clients();
  // Closes `c` after its move to a new path failed (under mu).
  void close_lost_path(ConnCore& c);
  void start();
  EndpointAddr compute_addr() const;
  void stop();

  // Under `mu`.
  Result<std::shared_ptr<ConnCore>> new_client(const SocketAddr& to, const EndpointId& expected,
                                               const std::string& alpn);
  // A connection of socket `sock` on the path from `local` to `remote`, with its QUIC and TLS
  // state, known by its connection ids (under mu). A server's answers the client's first packet
  // `initial`; a client's (no `initial`) asks for protocol `alpn`.
  // `odcid`: the client's first destination id, from the token of its Initial after a Retry.
  Result<std::shared_ptr<ConnCore>> new_conn(std::size_t sock, const ngtcp2_addr& local,
                                             const SocketAddr& remote, const ngtcp2_pkt_hd* initial,
                                             const std::string& alpn,
                                             const ngtcp2_cid* odcid = nullptr);
  // `local`: the address the datagram came to; an unspecified one when it is not known.
  void on_datagram(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                   socklen_t fromlen, const std::uint8_t* data, std::size_t len,
                   std::vector<std::shared_ptr<ConnCore>>& touched,
                   std::vector<std::function<void()>>& deferred);
  // `on_datagram` without waking readers; `wake_readers` follows.
  void read_datagram(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                     socklen_t fromlen, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts,
                     std::vector<std::shared_ptr<ConnCore>>& touched,
                     std::vector<std::function<void()>>& deferred);
  void accept_initial(std::size_t sock, const ngtcp2_addr& local, const sockaddr* from,
                      const std::uint8_t* data, std::size_t len,
                      std::vector<std::shared_ptr<ConnCore>>& touched,
                      std::vector<std::function<void()>>& deferred);
  void after_read(const std::shared_ptr<ConnCore>& c, std::vector<std::function<void()>>& deferred);
  void on_read_error(ConnCore& c, int rv);
  void on_fatal(ConnCore& c, int rv);
  // Ends the connection: sends `ccerr` (if given) as CONNECTION_CLOSE, records `info`, wakes
  // every waiter and forgets the connection.
  void terminate(ConnCore& c, CloseInfo info,
                 const std::optional<ngtcp2_connection_close_error>& ccerr);
  // Packets due now, in batches by destination; `more` when a burst's worth was written and
  // more may follow, `expiry` when the send loop must wake next.
  int write_packets(ConnCore& c, ngtcp2_tstamp ts, std::vector<TxBatch>& out, bool& more,
                    ngtcp2_tstamp& expiry);
  // Without `stream_data`, only what ngtcp2 has of its own (acknowledgements, control frames,
  // repairs).
  ngtcp2_ssize write_one(ConnCore& c, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                         std::uint8_t* dest, std::size_t destlen, ngtcp2_tstamp ts,
                         bool stream_data);
  void register_cid(ConnCore& c, const ngtcp2_cid& cid);
  // `local`: the peer is this host, reached through the loopback interface.
  void fill_settings(ngtcp2_settings& s, ngtcp2_tstamp ts, bool local) const;
  void fill_params(ngtcp2_transport_params& p) const;
  Status finish_setup(ConnCore& c);

  // Any thread.
  void kick(const std::shared_ptr<ConnCore>& c);
  void spawn_send_loop(const std::shared_ptr<ConnCore>& c);
  // On the strand: makes sure the send loop wakes no later than `expiry`.
  void arm_timer(const std::shared_ptr<ConnCore>& c, ngtcp2_tstamp expiry);
  Task<void> send_loop(std::shared_ptr<ConnCore> c);
  Task<void> send_batches(std::shared_ptr<ConnCore> c, std::vector<TxBatch>& batches);
  Task<void> recv_loop(std::size_t sock);
  Task<void> close_conn(std::shared_ptr<ConnCore> c, std::uint64_t code, std::string reason);
  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn);
  void route(std::shared_ptr<ConnCore> c);
};

}  // namespace wisko_p2p::detail
