#include "relay_server.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "stun_limiter.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/relay_protocol.hpp"
#include "wisko_p2p/stun.hpp"
#include "wisko_p2p/udp.hpp"

namespace wisko_p2p::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using wisko_base::fail;
using namespace asio::experimental::awaitable_operators;

const wisko_base::log::Logger kLog("wisko_p2p::relay");

std::string endpoint_text(const tcp::endpoint& e) {
  return socket_addr_text(SocketAddr(e.address(), e.port()));
}

constexpr int kStunDatagramsPerWake = 64;

// What the per-address bound of connections still to prove their key counts by: an IPv4 address,
// or an IPv6 /64 (what one host or home network gets).
using AddressKey = std::array<std::uint8_t, 16>;

AddressKey address_key(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return v6.to_bytes();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return bytes;
}

}  // namespace

struct Session;

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ServerOptions o)
      : io(io),
        options(std::move(o)),
        accept_strand(asio::make_strand(io)),
        acceptor(accept_strand),
        stun_socket(accept_strand),
        refusal_timer(accept_strand),
        accept_pause(accept_strand) {}

  asio::io_context& io;
  const ServerOptions options;
  Strand accept_strand;
  tcp::acceptor acceptor;             // on `accept_strand`
  asio::ip::udp::socket stun_socket;  // on `accept_strand`; open when the server answers STUN
  std::optional<asio::ip::udp::endpoint> stun_bound;  // set before the server starts
  std::optional<ssl::context> tls;

  std::mutex mu;  // guards the maps, `unproven` and `stopped`
  std::unordered_map<EndpointId::Bytes, std::shared_ptr<Session>, IdBytesHash> by_id;
  std::map<Session*, std::weak_ptr<Session>> sessions;
  // Connections that have not proven a key: how many, and how many from each address.
  std::size_t unproven = 0;
  std::map<AddressKey, std::size_t> unproven_from;
  bool stopped = false;

  std::atomic<std::uint64_t> auth_failures{0}, delivered{0}, dropped{0};

  // Refused connections, told as a count per interval while they keep coming.
  std::mutex refusal_mu;        // guards what follows
  bool refusal_window = false;  // a refusal was logged, and the interval since is not over
  std::uint64_t refusals_untold = 0;
  std::string last_refusal;
  asio::steady_timer refusal_timer;  // on `accept_strand`
  asio::steady_timer accept_pause;   // on `accept_strand`: the wait after a failed accept

  Task<void> accept_loop();
  Task<void> stun_loop();
  // Under `mu`: gives back the connection's place in the pool of unproven ones, once.
  void leave_unproven(Session& s);
  void refused(const std::string& who, const std::string& why);
  Task<void> tell_refusals();
  std::shared_ptr<Session> find(const EndpointId::Bytes& id) {
    std::lock_guard lock(mu);
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
};

// One client connection. Its coroutines run on its strand, but for the writer, which has a
// strand of its own: what goes to the client (the other side's acknowledgements, when it sends
// in bulk) does not wait behind the reading of what the client sends, nor the other way round.
// `enqueue` and `shut` may be called from any thread.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<Server::Impl> s, Strand st, tcp::endpoint remote)
      : srv(std::move(s)),
        strand(std::move(st)),
        write_strand(asio::make_strand(srv->io)),
        remote(remote) {}

  std::shared_ptr<Server::Impl> srv;
  Strand strand;
  Strand write_strand;
  tcp::endpoint remote;
  std::unique_ptr<Stream> stream;
  // Made once the key is proven: until then only the ClientAuth frame is read, into a buffer of
  // its size.
  std::optional<FrameReader> frames;
  EndpointId::Bytes id{};
  AddressKey from = address_key(remote.address());
  bool unproven = true;  // under the server's `mu`: holds a place in the pool of unproven ones
  std::string label;     // for log lines: the short id once proven, else the address

  std::mutex mu;  // guards `pending` and `closing`
  std::vector<std::uint8_t> pending;
  bool closing = false;
  wisko_base::Notify wake;

  Clock::time_point last_seen = Clock::now();  // strand only

  // Queues a frame for this client; false when it is closing or its queue is full.
  bool enqueue(FrameType type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    bool first;
    {
      std::lock_guard lock(mu);
      if (closing ||
          pending.size() + kHeaderSize + a.size() + b.size() > srv->options.max_queued_bytes) {
        return false;
      }
      first = pending.empty();
      append_frame(pending, type, a, b);
    }
    // The writer takes all that is queued at once: only the first frame needs to wake it.
    if (first) wake.notify_one();
    return true;
  }

  // Queues ready-made frames (`count` of them) for this client: all when they fit, else those
  // that fit, in order, the rest dropped as UDP would drop them. Returns how many were queued.
  // `framed` may be swapped with an empty queue instead of copied.
  std::size_t enqueue_frames(std::vector<std::uint8_t>& framed, std::size_t count) {
    if (count == 0) return 0;
    bool first;
    {
      std::lock_guard lock(mu);
      if (closing) return 0;
      std::size_t limit = srv->options.max_queued_bytes;
      std::size_t room = limit > pending.size() ? limit - pending.size() : 0;
      std::size_t n = framed.size();
      if (n > room) {  // not all fit, so the loop ends inside `framed`
        n = 0;
        count = 0;
        while (n + kHeaderSize + frame_body_length(framed.data() + n) <= room) {
          n += kHeaderSize + frame_body_length(framed.data() + n);
          ++count;
        }
        if (n == 0) return 0;
      }
      first = pending.empty();
      if (first && n == framed.size()) {
        pending.swap(framed);  // handed over without a copy
      } else {
        pending.insert(pending.end(), framed.begin(),
                       framed.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    if (first) wake.notify_one();
    return count;
  }

  void shut() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_one();
    // Not closed here: the writer may be using the socket on its own strand.
    asio::post(strand, [self = shared_from_this()] {
      if (self->stream) self->stream->shutdown();
    });
  }

  Task<void> run(tcp::socket socket);
  Task<Status> authenticate();
  Task<Status> reader();
  Task<void> write(Finish& done);
  Task<Status> writer();
  Task<void> watchdog();
  Task<void> refuse(std::string_view reason);
};

Task<void> Session::refuse(std::string_view reason) {
  std::vector<std::uint8_t> out;
  append_frame(out, FrameType::AuthFailed,
               {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
  (void)co_await with_timeout(stream->write_all(out), std::chrono::seconds(2), "refusal");
}

Task<Status> Session::authenticate() {
  if (auto r1 = co_await stream->handshake(); !r1) co_return fail(std::move(r1).error());
  std::array<std::uint8_t, 1 + kNonceSize> hello{};
  hello[0] = kVersion;
  randombytes_buf(hello.data() + 1, kNonceSize);
  std::vector<std::uint8_t> out;
  append_frame(out, FrameType::ServerHello, hello);
  if (auto r2 = co_await stream->write_all(out); !r2) {
    co_return fail(std::move(r2).error());
  }

  // Exactly a ClientAuth frame's bytes, its header first: anything else ends the connection
  // before more is read, and nothing read ahead waits in a buffer.
  std::array<std::uint8_t, kHeaderSize + kIdSize + kSignatureSize> frame;
  std::size_t got = 0;
  while (got < frame.size()) {
    std::size_t want = got < kHeaderSize ? kHeaderSize - got : frame.size() - got;
    auto n = co_await stream->read_some(std::span(frame).subspan(got, want));
    if (!n) co_return fail(std::move(n).error());
    got += *n;
    if (got == kHeaderSize && (frame[0] != static_cast<std::uint8_t>(FrameType::ClientAuth) ||
                               frame_body_length(frame.data()) != kIdSize + kSignatureSize)) {
      co_return fail("expected an authentication frame");
    }
  }
  auto body = std::span(frame).subspan(kHeaderSize);
  auto claimed = EndpointId::from_bytes(id_bytes(body));
  SecretKey::Signature sig;
  std::copy_n(body.begin() + kIdSize, kSignatureSize, sig.begin());
  if (!claimed || !verify_signature(*claimed, auth_message({hello.data() + 1, kNonceSize}), sig)) {
    co_return fail("bad signature");
  }
  id = claimed->bytes();
  label = claimed->short_hex();
  co_return Status{};
}

Task<void> Session::run(tcp::socket socket) {
  label = endpoint_text(remote);
  if (srv->tls) {
    auto tls = make_tls_server_stream(std::move(socket), srv->tls->native_handle());
    if (!tls) {
      srv->refused(label, tls.error().chain());
      co_return;
    }
    stream = std::move(*tls);
  } else {
    stream = make_plain_stream(std::move(socket));
  }
  bool shut_early;
  {
    std::lock_guard lock(mu);
    shut_early = closing;
  }
  if (shut_early) co_return;
  auto authed = co_await with_timeout(authenticate(), srv->options.auth_timeout, "authentication");
  if (!authed) {
    {
      std::lock_guard lock(srv->mu);
      srv->leave_unproven(*this);
    }
    srv->auth_failures++;
    srv->refused(label, authed.error().chain());
    co_await refuse("authentication failed");
    stream->close();
    co_return;
  }

  std::shared_ptr<Session> replaced;
  bool full;
  {
    std::lock_guard lock(srv->mu);
    srv->leave_unproven(*this);
    // After stop() nothing is added: the map would hold the session, and through it the server.
    if (srv->stopped) {
      stream->close();
      co_return;
    }
    // A client that connects again takes its own slot over.
    full = srv->by_id.size() >= srv->options.max_clients && !srv->by_id.contains(id);
    if (!full) replaced = std::exchange(srv->by_id[id], shared_from_this());
  }
  if (full) {
    srv->refused(label, "the relay is full");
    co_await refuse("the relay is full");
    stream->close();
    co_return;
  }
  frames.emplace();
  stream->widen();
  if (replaced) {
    kLog.info("relay client {} connected again from {}; the older connection is closed", label,
              endpoint_text(remote));
    replaced->shut();
  } else {
    kLog.info("relay client {} connected from {}", label, endpoint_text(remote));
  }
  std::vector<std::uint8_t> ok;
  append_frame(ok, FrameType::AuthOk, {});
  if (co_await stream->write_all(ok)) {
    last_seen = Clock::now();
    Finish wrote;
    asio::co_spawn(write_strand, write(wrote), asio::detached);
    std::exception_ptr failed;
    try {
      auto ended = co_await (reader() || wrote.wait() || watchdog());
      if (ended.index() == 0 && !std::get<0>(ended)) {
        kLog.debug("relay client {}: {}", label, std::get<0>(ended).error().chain());
      } else if (ended.index() == 2) {
        kLog.info("relay client {} silent too long", label);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    // The writer is asked to end and waited for before the stream goes.
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_one();
    stream->shutdown();
    co_await wrote.wait();
    if (failed) std::rethrow_exception(failed);
  }
  stream->close();
  {
    std::lock_guard lock(srv->mu);
    auto it = srv->by_id.find(id);
    if (it != srv->by_id.end() && it->second.get() == this) srv->by_id.erase(it);
  }
  kLog.info("relay client {} gone", label);
}

Task<Status> Session::reader() {
  const auto& o = srv->options;
  double tokens = static_cast<double>(o.rate_burst_bytes);
  auto refilled = Clock::now();
  asio::steady_timer pause(strand);
  // The datagrams of one read for one destination go to its queue together: one look-up, one
  // lock and one wake per run. Destinations are looked up afresh after every read, so that a
  // client that reconnects or leaves is seen.
  std::shared_ptr<Session> target;
  std::optional<EndpointId::Bytes> target_id;
  std::vector<std::uint8_t> run;
  std::size_t run_count = 0;
  auto deliver = [&] {
    std::size_t queued = target ? target->enqueue_frames(run, run_count) : 0;
    srv->delivered += queued;
    srv->dropped += run_count - queued;
    run.clear();
    run_count = 0;
  };
  for (;;) {
    std::size_t taken = 0, read_bytes = 0;
    Status bad;
    // A Recv frame is as long as the Send frame it comes from: one allocation at most per read.
    run.reserve(frames->buffered());
    for (;;) {
      auto frame_r = frames->take();
      if (!frame_r) {
        bad = fail(std::move(frame_r).error());
        break;
      }
      if (!*frame_r) break;
      auto frame = **frame_r;
      ++taken;
      if (frame.type == FrameType::Send) {
        if (frame.body.size() < kIdSize) {
          bad = fail("short datagram frame");
          break;
        }
        auto to = id_bytes(frame.body);
        if (to != target_id) {
          deliver();
          target = srv->find(to);
          target_id = to;
        }
        append_frame(run, FrameType::Recv, id, frame.body.subspan(kIdSize));
        ++run_count;
        read_bytes += frame.body.size();
      } else if (frame.type == FrameType::Ping && frame.body.size() == kPingSize) {
        enqueue(FrameType::Pong, frame.body, {});
      } else {
        bad = fail(frame.type == FrameType::Ping
                       ? std::string("bad ping")
                       : "unexpected frame " + std::to_string(static_cast<int>(frame.type)));
        break;
      }
    }
    deliver();  // what came before a bad frame still goes
    target.reset();
    target_id.reset();
    if (!bad) co_return bad;
    if (taken > 0) last_seen = Clock::now();
    if (read_bytes > 0 && o.rate_bytes_per_sec > 0) {
      auto now = Clock::now();
      tokens = std::min<double>(static_cast<double>(o.rate_burst_bytes),
                                tokens + std::chrono::duration<double>(now - refilled).count() *
                                             static_cast<double>(o.rate_bytes_per_sec));
      refilled = now;
      tokens -= static_cast<double>(read_bytes);
      if (tokens < 0) {
        // Over the rate: stop reading until the deficit is earned back, so the client's TCP
        // connection backs up rather than this server's memory.
        pause.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(-tokens / static_cast<double>(o.rate_bytes_per_sec))));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (auto r = co_await frames->fill(*stream); !r) co_return fail(std::move(r).error());
  }
}

Task<void> Session::write(Finish& done) {
  Status result;
  try {
    result = co_await writer();
  } catch (const std::exception& e) {
    result = fail(std::string("relay writer: ") + e.what());
  }
  done.set(std::move(result));
}

// Ends once the session is closing, or with the failed write.
Task<Status> Session::writer() {
  std::vector<std::uint8_t> out;
  for (;;) {
    co_await wake.wait();
    {
      std::lock_guard lock(mu);
      if (closing) co_return Status{};
      out.swap(pending);
    }
    if (out.empty()) continue;
    if (auto r = co_await stream->write_all(out); !r) co_return r;
    out.clear();
  }
}

Task<void> Session::watchdog() {
  asio::steady_timer timer(strand);
  for (;;) {
    auto deadline = last_seen + srv->options.idle_timeout;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  // A failed accept (out of descriptors, of memory) leaves the connection queued, so an accept at
  // once would fail again: the loop pauses, longer while the failures last, and tells them as a
  // count per interval.
  constexpr auto kFirstPause = std::chrono::milliseconds(100);
  constexpr auto kLongestPause = std::chrono::milliseconds(1000);
  auto pause = kFirstPause;
  std::uint64_t failures_untold = 0;
  std::string last_failure;
  Clock::time_point told_at{};
  auto tell_failures = [&](Clock::time_point now) {
    kLog.warn("relay accept failed {} more time{} in {:.1f} s, the last: {}", failures_untold,
              failures_untold == 1 ? "" : "s", std::chrono::duration<double>(now - told_at).count(),
              last_failure);
    failures_untold = 0;
    told_at = now;
  };
  for (;;) {
    Strand strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      auto now = Clock::now();
      if (pause == kFirstPause && now - told_at >= options.refusal_log_every) {
        kLog.warn("relay accept failed: {}; trying again after a pause", ec.message());
        told_at = now;
      } else {
        ++failures_untold;
        last_failure = ec.message();
        if (now - told_at >= options.refusal_log_every) tell_failures(now);
      }
      accept_pause.expires_after(pause);
      auto [pec] = co_await accept_pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pec || !acceptor.is_open()) co_return;
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (pause != kFirstPause) {
      if (failures_untold > 0) tell_failures(Clock::now());
      kLog.info("relay accepting again");
      pause = kFirstPause;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    auto session = std::make_shared<Session>(self, strand, remote);
    // Only the pool of unproven connections is checked here; a full relay refuses a client once
    // it has proven its key (it may be taking its own slot over).
    const char* full = nullptr;
    {
      std::lock_guard lock(mu);
      if (stopped) co_return;
      auto& from = unproven_from[session->from];
      if (from >= options.max_unproven_per_address) {
        full = "too many connections from its address are still to prove their key";
      } else if (unproven >= options.max_unproven) {
        full = "too many connections are still to prove their key";
      } else {
        ++from;
        ++unproven;
        sessions[session.get()] = session;
      }
      if (from == 0) unproven_from.erase(session->from);
    }
    if (full) {
      refused(endpoint_text(remote), full);
      continue;  // the socket closes as it goes out of scope
    }
    asio::co_spawn(
        strand,
        [session, s = std::move(socket)]() mutable -> Task<void> {
          try {
            co_await session->run(std::move(s));
          } catch (const std::exception& e) {
            kLog.error("relay client {}: {}", session->label, e.what());
            if (session->stream) session->stream->close();
          }
          auto& server = *session->srv;
          {
            std::lock_guard lock(server.mu);
            auto it = server.by_id.find(session->id);
            if (it != server.by_id.end() && it->second == session) server.by_id.erase(it);
          }
          std::lock_guard lock(server.mu);
          server.leave_unproven(*session);
          server.sessions.erase(session.get());
        },
        asio::detached);
  }
}

void Server::Impl::leave_unproven(Session& s) {
  if (!std::exchange(s.unproven, false)) return;
  --unproven;
  auto it = unproven_from.find(s.from);
  if (--it->second == 0) unproven_from.erase(it);
}

// Not under `mu`.
void Server::Impl::refused(const std::string& who, const std::string& why) {
  kLog.debug("relay client {} refused: {}", who, why);
  {
    std::lock_guard lock(mu);
    if (stopped) return;  // the stop ends sessions still proving their key
  }
  {
    std::lock_guard lock(refusal_mu);
    if (refusal_window) {
      ++refusals_untold;
      last_refusal = who + ": " + why;
      return;
    }
    refusal_window = true;
  }
  kLog.warn("relay client {} refused: {}", who, why);
  asio::co_spawn(accept_strand, tell_refusals(), asio::detached);
}

Task<void> Server::Impl::tell_refusals() {
  auto self = shared_from_this();
  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(mu);
      stopping = stopped;
    }
    // The stop cancels a wait under way; one that starts after it is not begun.
    boost::system::error_code ec = asio::error::operation_aborted;
    if (!stopping) {
      refusal_timer.expires_after(options.refusal_log_every);
      std::tie(ec) = co_await refusal_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::uint64_t n;
    std::string last;
    {
      std::lock_guard lock(refusal_mu);
      n = std::exchange(refusals_untold, 0);
      last = std::move(last_refusal);
      last_refusal.clear();
      // A quiet interval ends the window: the next refusal is told at once again. The stop
      // (which cancels the timer) tells what is left.
      if (n == 0 || ec) refusal_window = false;
    }
    if (n > 0) {
      kLog.warn("relay refused {} more connection{} in {} s, the last {}", n, n == 1 ? "" : "s",
                std::chrono::duration<double>(options.refusal_log_every).count(), last);
    }
    if (n == 0 || ec) co_return;
  }
}

// Datagrams are read without waiting, a batch per wake: an answer is a single small send, and
// STUN clients retransmit what a full socket buffer drops.
Task<void> Server::Impl::stun_loop() {
  auto self = shared_from_this();
  // One byte more than a STUN datagram may have: a longer one reads as cut, and is not answered.
  std::vector<std::uint8_t> buf(stun::kMaxDatagram + 1);
  const int fd = stun_socket.native_handle();
  // On a socket bound to a wildcard address the system would pick the source of an answer by
  // its route, which on a host with several addresses need not be the address the request came
  // to; the requester accepts only an answer from the address it asked.
  detail::UdpSender sender(fd, false);
  StunLimiter limiter;
  for (;;) {
    auto [ec] = co_await stun_socket.async_wait(asio::ip::udp::socket::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !stun_socket.is_open()) co_return;
    for (int i = 0; i < kStunDatagramsPerWake; ++i) {
      sockaddr_storage from{}, to{};
      socklen_t fromlen = sizeof from;
      std::memcpy(&to, stun_bound->data(), stun_bound->size());
      std::size_t segment = 0;
      // Fails when nothing is left, and on an ICMP error reported on the socket.
      long n = detail::receive_datagram(fd, buf.data(), buf.size(), from, fromlen, to, segment);
      if (n < 0) break;
      if (static_cast<std::size_t>(n) > stun::kMaxDatagram || fromlen > sizeof(sockaddr_in6))
        continue;
      SocketAddr source;
      std::memcpy(source.data(), &from, fromlen);
      source.resize(fromlen);
      if (source.port() == 0) continue;
      auto reply = stun::answer({buf.data(), static_cast<std::size_t>(n)}, source);
      if (!reply || !limiter.allow(source, Clock::now())) continue;
      std::size_t sent = 0;
      sender.send(source.data(), static_cast<socklen_t>(source.size()),
                  reinterpret_cast<const sockaddr*>(&to), reply->data(), reply->size(), 0, sent);
    }
  }
}

wisko_base::Result<std::unique_ptr<Server>> Server::start(asio::io_context& io,
                                                          ServerOptions options) {
  if (sodium_init() < 0) return fail("no secure random source");
  bool with_tls = !options.tls_cert_file.empty() || !options.tls_key_file.empty();
  if (with_tls && (options.tls_cert_file.empty() || options.tls_key_file.empty())) {
    return fail("a TLS certificate needs its key, and a key its certificate");
  }
  if (!with_tls && !options.listen.address().is_loopback()) {
    return fail("plain TCP only on a loopback address: give --tls-cert and --tls-key");
  }
  auto impl = std::make_shared<Impl>(io, std::move(options));
  const auto& o = impl->options;
  boost::system::error_code ec;
  if (with_tls) {
    impl->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl->tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use,
                    ec);
    if (!ec) ctx.use_certificate_chain_file(o.tls_cert_file.string(), ec);
    if (ec) return fail("TLS certificate " + o.tls_cert_file.string() + ": " + ec.message());
    ctx.use_private_key_file(o.tls_key_file.string(), ssl::context::pem, ec);
    if (ec) return fail("TLS key " + o.tls_key_file.string() + ": " + ec.message());
  }
  auto& acc = impl->acceptor;
  acc.open(o.listen.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(o.listen, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listening on " + endpoint_text(o.listen) + ": " + ec.message());
  if (o.stun) {
    auto& udp = impl->stun_socket;
    udp.open(o.stun->protocol(), ec);
    if (!ec) udp.bind(*o.stun, ec);
    if (!ec) udp.non_blocking(true, ec);
    if (!ec) {
      int one = 1;
      bool v6 = o.stun->address().is_v6();
      // IPv4 requests to a dual-stack socket report their address as IPv6 does, mapped.
      if (::setsockopt(udp.native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                       v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &one, sizeof one) != 0)
        ec.assign(errno, boost::system::system_category());
    }
    if (ec) {
      return fail("STUN on UDP " + socket_addr_text(SocketAddr(o.stun->address(), o.stun->port())) +
                  ": " + ec.message());
    }
    impl->stun_bound = udp.local_endpoint(ec);
  }
  kLog.info("relay listening on {} ({})", endpoint_text(acc.local_endpoint(ec)),
            with_tls ? "TLS" : "plain TCP");
  if (auto stun = impl->stun_bound)
    kLog.info("STUN on UDP {}", socket_addr_text(SocketAddr(stun->address(), stun->port())));
  asio::co_spawn(impl->accept_strand, impl->accept_loop(), asio::detached);
  if (o.stun) asio::co_spawn(impl->accept_strand, impl->stun_loop(), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

std::optional<asio::ip::udp::endpoint> Server::stun_endpoint() const { return impl_->stun_bound; }

bool Server::tls() const { return impl_->tls.has_value(); }

ServerStats Server::stats() const {
  ServerStats s;
  {
    std::lock_guard lock(impl_->mu);
    s.clients = impl_->by_id.size();
    s.unproven = impl_->unproven;
  }
  s.auth_failures = impl_->auth_failures;
  s.delivered = impl_->delivered;
  s.dropped = impl_->dropped;
  return s;
}

void Server::stop() {
  std::vector<std::shared_ptr<Session>> all;
  // Each session holds the server: the map's references go now, or a session whose coroutine
  // never ends (its io_context stopped first) keeps both alive for good.
  decltype(impl_->by_id) proven;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    proven.swap(impl_->by_id);
    for (auto& [p, weak] : impl_->sessions) {
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
  }
  proven.clear();
  for (auto& s : all) s->shut();
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(impl_->accept_strand, [impl = impl_, closed = std::move(closed)]() mutable {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->stun_socket.close(ec);
    impl->refusal_timer.cancel();
    impl->accept_pause.cancel();
    closed.set_value();
  });
  // Outside the io threads, the port is free once this returns (a restart binds it again).
  if (!impl_->io.get_executor().running_in_this_thread()) done.wait();
}

}  // namespace wisko_p2p::relay
