// The public handles: Endpoint, Connection, streams, address watcher. Each call takes the
// endpoint mutex briefly; waits park on channels bound to the caller's executor.

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "endpoint_state.hpp"

namespace wisko_p2p {

using detail::ConnCore;
using detail::StreamCore;

namespace {

// QUIC carries the idle time-out as milliseconds in a varint (< 2^62); ngtcp2 keeps it in
// nanoseconds in 64 bits, which is the tighter bound.
constexpr std::int64_t kMaxIdleTimeoutMs = static_cast<std::int64_t>(UINT64_MAX / 1'000'000);

tl::unexpected<wisko_base::Error> cancelled() { return wisko_base::fail("cancelled"); }

}  // namespace

// A local close with code 0 and no reason reads plainly as "closed locally", while a peer's close
// shows its code even when it is 0. Code 7 with reason "bye" from the peer gives "closed by peer
// (code 7: bye)".
std::string CloseInfo::text() const {
  auto detail = [&] {
    if (reason.empty()) return fmt::format("code {}", code);
    return fmt::format("code {}: {}", code, reason);
  };
  switch (kind) {
    case Kind::Local:
      return code == 0 && reason.empty() ? "closed locally"
                                         : fmt::format("closed locally ({})", detail());
    case Kind::Application:
      return fmt::format("closed by peer ({})", detail());
    case Kind::IdleTimeout:
      return "idle timeout";
    case Kind::Transport:
      return "transport error: " + reason;
  }
  return "closed";
}

// ---------------------------------------------------------------------------------------------
// Streams

SendStream::SendStream(SendStream&&) noexcept = default;
// The old stream is reset unless finish or reset already ran, and before the moves, since reset
// works through the old conn_ and stream_. The self-check keeps a self-move from resetting a live
// stream.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    if (stream_ && !stream_->fin_requested) reset(0);
    conn_ = std::move(o.conn_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}
// A stream dropped without finish is reset, so the peer does not mistake a cut-off transfer for a
// complete one. A moved-from handle has no stream and does nothing.
SendStream::~SendStream() {
  if (stream_ && !stream_->fin_requested) reset(0);
}

// Each round reserves window space under the mutex, copies a chunk with the mutex released, then
// queues it under the mutex again. Success means that the bytes are queued, not that they are
// acknowledged. On failure, earlier chunks may already have been queued.
Task<Status> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!stream_) co_return wisko_base::fail("no stream");
  auto c = conn_->conn;
  auto s = stream_;
  auto& mu = c->ep->mu;
  // A configured window of 0 becomes 1; otherwise unacked >= window would hold from the start and
  // no write could proceed.
  const std::uint64_t window = std::max<std::uint64_t>(c->ep->config.transport.send_window, 1);
  std::size_t done = 0;
  while (done < data.size()) {
    std::optional<std::string> err;
    std::size_t n = 0;
    std::vector<std::uint8_t> chunk;
    // The predicate tests and reserves in one step under the mutex, so two writers cannot claim
    // the same window space. The error comes first, so a writer held up by a full window still
    // ends when the stream is reset or the connection closes.
    bool ok = co_await c->write_waiters.wait_until(mu, [&] {
      if ((err = c->send_error(*s))) return true;
      if (c->unacked >= window) {
        c->window_wait = true;
        return false;
      }
      if (s->written - s->sent >= ConnCore::kMaxUnsent) {
        s->unsent_wait = true;
        return false;
      }
      // With a window of 100000, 90000 bytes unacknowledged and 50000 left to write, n is 10000,
      // or kChunkSize if that is smaller. The subtraction cannot wrap, because unacked >= window
      // was ruled out above.
      n = static_cast<std::size_t>(
          std::min<std::uint64_t>({data.size() - done, window - c->unacked, ConnCore::kChunkSize}));
      c->unacked += n;  // reserved until the copy below is queued
      if (!c->spare.empty()) {
        chunk = std::move(c->spare.back());
        c->spare.pop_back();
      }
      return true;
    });
    if (!ok) co_return cancelled();
    if (err) co_return wisko_base::fail(*err);
    // The one copy of the data on the send side: it stays here until acknowledged.
    chunk.assign(data.begin() + done, data.begin() + done + n);
    bool idle = false, watch = false;
    {
      std::lock_guard lock(mu);
      // The stream may have been reset, finished or closed while the mutex was free for the copy.
      // The reserved n bytes are not part of written yet, so release_send cannot have returned
      // them; they are given back here.
      if (auto e = c->send_error(*s)) {
        c->unacked -= std::min<std::uint64_t>(c->unacked, n);
        co_return wisko_base::fail(*e);
      }
      // The path monitor sleeps through an idle direct path; with data to deliver it watches
      // the path again.
      watch = std::exchange(c->direct_idle, false);
      // With bytes of this stream still unsent, the send loop comes back for the new ones by
      // itself (it stopped for congestion, pacing or flow control, each of which wakes it): a
      // kick would only cost a wake of its thread.
      idle = s->sent == s->written;
      s->chunks.push_back({s->written, std::move(chunk)});
      s->written += n;
      c->enqueue(s);
    }
    if (idle) c->ep->kick(c);
    if (watch) c->ep->wake_monitor();
    done += n;
  }
  co_return Status{};
}

Task<Status> SendStream::finish() {
  if (!stream_) co_return wisko_base::fail("no stream");
  auto c = conn_->conn;
  {
    std::lock_guard lock(c->ep->mu);
    if (auto e = c->send_error(*stream_)) co_return wisko_base::fail(*e);
    stream_->fin_requested = true;
    c->enqueue(stream_);
  }
  c->ep->kick(c);
  co_return Status{};
}

void SendStream::reset(std::uint64_t code) {
  if (!stream_) return;
  auto c = conn_->conn;
  {
    std::lock_guard lock(c->ep->mu);
    if (stream_->reset_sent || stream_->fin_acked) return;
    // This must come before reset_sent is set: release_send returns at once on a reset stream, and
    // its bytes would stay counted in unacked.
    c->release_send(*stream_);
    c->wake_senders();  // its bytes no longer count against the send window
    stream_->reset_sent = true;
    // Makes the destructor and the move assignment skip a second reset. send_error tests
    // reset_sent first, so later writes still report a reset rather than a finish.
    stream_->fin_requested = true;
    if (c->q && stream_->open_in_quic)
      ngtcp2_conn_shutdown_stream_write(c->q.get(), stream_->id, code);
  }
  c->ep->kick(c);
}

std::int64_t SendStream::id() const { return stream_ ? stream_->id : -1; }

RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    stop(0);
    conn_ = std::move(o.conn_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}
RecvStream::~RecvStream() { stop(0); }

// Asks the peer to stop sending and drops the unread bytes, returning credit for those not yet
// credited: with 5000 buffered and 1000 precredited, 4000 go back to the connection window. Data
// arriving afterwards is discarded by cb_recv_stream_data, which checks stop_sent.
void RecvStream::stop(std::uint64_t code) {
  if (!stream_) return;
  auto c = conn_->conn;
  auto& s = *stream_;
  {
    std::lock_guard lock(c->ep->mu);
    bool at_end = s.fin_received && s.rbuf_bytes == 0;
    if (s.stop_sent || at_end || s.reset_by_peer || !s.open_in_quic || !c->q) return;
    s.stop_sent = true;
    ngtcp2_conn_shutdown_stream_read(c->q.get(), s.id, code);
    // Buffered bytes nobody will read still count against the connection window.
    if (s.rbuf_bytes > s.precredited)
      ngtcp2_conn_extend_max_offset(c->q.get(), s.rbuf_bytes - s.precredited);
    s.rbuf.clear();
    s.rbuf_bytes = s.precredited = 0;
    s.rbuf_front_pos = 0;
  }
  c->ep->kick(c);
}

// Returns as soon as some bytes are there, so short counts are normal; 0 for a non-empty buffer
// means the end of the stream. Bytes are either copied out of rbuf or placed straight into the
// buffer by cb_recv_stream_data while the read is parked, so the buffer must stay valid until the
// read ends.
Task<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> buffer) {
  if (!stream_) co_return wisko_base::fail("no stream");
  if (buffer.empty()) co_return std::size_t{0};
  auto c = conn_->conn;
  auto s = stream_;
  auto& mu = c->ep->mu;
  std::optional<std::string> err;
  std::size_t got = 0;
  bool credited = false;
  // While parked, the stream points at `buffer`. A wait that ends without taking what arrived
  // (cancelled, or this frame destroyed while parked because its io_context went away) hands the
  // bytes already placed in it back to the stream, in front, and unparks it: data arriving
  // later must never be copied into a buffer whose reader is gone. Called with `mu` held.
  bool parked = false;
  // Say 1500 bytes arrive for a parked 1000-byte buffer: 1000 land in it and 500 in rbuf. If the
  // wait is then cancelled, rbuf_bytes becomes 1500 and precredited 1000, and a later read of 1200
  // grants new credit for just 200.
  auto unpark = [&] {
    parked = false;
    if (!s->read_waiting || s->read_buf.data() != buffer.data()) return;
    if (s->read_filled > 0) {
      s->rbuf.emplace_front(buffer.begin(), buffer.begin() + s->read_filled);
      if (s->rbuf_front_pos != 0) {
        // The old front was partly read; the new element precedes its unread part.
        auto old = std::move(s->rbuf[1]);
        s->rbuf[1].assign(old.begin() + s->rbuf_front_pos, old.end());
        s->rbuf_front_pos = 0;
      }
      s->rbuf_bytes += s->read_filled;
      s->precredited += s->read_filled;
    }
    s->read_waiting = false;
    s->read_buf = {};
    s->read_filled = 0;
  };
  // Locals are destroyed in reverse order, so this guard runs while s, mu and unpark still exist.
  auto destroyed_while_parked = wisko_base::on_exit([&] {
    if (!parked) return;
    std::lock_guard lock(mu);
    unpark();
  });
  bool ok = co_await s->read_waiters.wait_until(mu, [&] {
    parked = false;
    if (s->read_waiting) {
      // Woken: take what arrived straight into the buffer (its credit was returned then).
      if (s->read_filled > 0) {
        got = s->read_filled;
        s->read_waiting = false;
        s->read_buf = {};
        s->read_filled = 0;
        return true;
      }
    }
    // Buffered bytes come before the end and before errors, so data that arrived ahead of a FIN or
    // a connection close is still handed out.
    if (s->rbuf_bytes > 0) {
      s->read_waiting = false;
      while (got < buffer.size() && !s->rbuf.empty()) {
        auto& front = s->rbuf.front();
        std::size_t n = std::min(buffer.size() - got, front.size() - s->rbuf_front_pos);
        std::memcpy(buffer.data() + got, front.data() + s->rbuf_front_pos, n);
        got += n;
        s->rbuf_front_pos += n;
        if (s->rbuf_front_pos == front.size()) {
          c->recycle(std::move(front));
          s->rbuf.pop_front();
          s->rbuf_front_pos = 0;
        }
      }
      s->rbuf_bytes -= got;
      c->consumed(*s, got);
      credited = true;
      return true;
    }
    // Tested before recv_error: a stream that ended normally may since have closed in QUIC, and
    // that has to read as the end, not as "stream closed".
    if (s->fin_received) {
      s->read_waiting = false;
      return true;
    }
    if ((err = c->recv_error(*s))) {
      s->read_waiting = false;
      return true;
    }
    s->read_buf = buffer;
    s->read_filled = 0;
    s->read_waiting = true;
    parked = true;
    return false;
  });
  if (!ok) {
    std::lock_guard lock(mu);
    unpark();
    co_return cancelled();
  }
  // Bytes placed directly were credited on arrival, so the kick is needed just when consumed has
  // raised the limits here.
  if (got > 0) {
    if (credited) c->ep->kick(c);
    co_return got;
  }
  if (err) co_return wisko_base::fail(*err);
  co_return std::size_t{0};
}

// Fills the whole buffer or fails. Bytes read before a failure are gone from the stream and cannot
// be read again.
Task<Status> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await read(buffer.subspan(done));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0)
      co_return wisko_base::fail(
          fmt::format("stream ended after {} of {} bytes", done, buffer.size()));
    done += *n;
  }
  co_return Status{};
}

std::int64_t RecvStream::id() const { return stream_ ? stream_->id : -1; }

// ---------------------------------------------------------------------------------------------
// Connection

EndpointId Connection::remote_id() const {
  std::lock_guard lock(handle_->conn->ep->mu);
  return handle_->conn->peer.value_or(EndpointId{});
}

std::string Connection::alpn() const {
  std::lock_guard lock(handle_->conn->ep->mu);
  return handle_->conn->alpn;
}

Task<Result<BiStream>> Connection::open_bi() {
  auto c = handle_->conn;
  std::shared_ptr<StreamCore> s;
  std::optional<std::string> err;
  bool ok = co_await c->stream_waiters.wait_until(c->ep->mu, [&] {
    // Tested before the ngtcp2 call, because terminate sets close_info and then drops q.
    if (c->close_info) {
      err = c->close_info->text();
      return true;
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->q.get(), &id, nullptr);
    // At the peer's stream limit the task sleeps until cb_extend_max_local_streams_bidi wakes
    // stream_waiters, and the open is tried again.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;
    if (rv != 0) {
      err = ngtcp2_strerror(rv);
      return true;
    }
    s = c->add_stream(id, true);
    return true;
  });
  if (!ok) co_return cancelled();
  if (err) co_return wisko_base::fail(*err);
  co_return detail::ConnCore::bi(handle_, s);
}

Task<Result<BiStream>> Connection::accept_bi() {
  auto c = handle_->conn;
  std::shared_ptr<StreamCore> s;
  std::optional<std::string> err;
  bool ok = co_await c->stream_waiters.wait_until(c->ep->mu, [&] {
    // Peer streams are handed out in id order, 4 apart: a server accepts 0, 4, 8, a client 1, 5,
    // 9. Looking here before close_info lets streams that arrived before the close still be
    // accepted.
    if (auto it = c->streams.find(c->next_accept); it != c->streams.end()) {
      s = it->second;
      c->next_accept += 4;
      // cb_stream_close leaves a stream in the map if it closed before being accepted, so the
      // entry is removed here. The caller's handle keeps the stream itself alive.
      if (!s->open_in_quic) c->streams.erase(it);
      return true;
    }
    if (c->close_info) {
      err = c->close_info->text();
      return true;
    }
    return false;
  });
  if (!ok) co_return cancelled();
  if (err) co_return wisko_base::fail(*err);
  co_return detail::ConnCore::bi(handle_, s);
}

Task<void> Connection::close(std::uint64_t code, std::string reason) {
  auto c = handle_->conn;
  co_await c->ep->close_conn(c, code, std::move(reason));
}

Task<CloseInfo> Connection::closed() const {
  auto c = handle_->conn;
  // The result of the wait is ignored: if it is cancelled first, the caller gets a default
  // CloseInfo.
  co_await c->closed_waiters.wait_until(c->ep->mu, [&] { return c->close_info.has_value(); });
  std::lock_guard lock(c->ep->mu);
  co_return c->close_info.value_or(CloseInfo{});
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(handle_->conn->ep->mu);
  return handle_->conn->close_info;
}

std::vector<PathInfo> Connection::paths() const {
  auto& c = *handle_->conn;
  auto& ep = *c.ep;
  std::lock_guard lock(ep.mu);
  SocketAddr remote = c.remote;
  bool on_relay = false;
  if (c.q) {
    const ngtcp2_path* p = ngtcp2_conn_get_path(c.q.get());
    if (p && p->remote.addr) {
      if (p->remote.addr->sa_family == AF_INET || p->remote.addr->sa_family == AF_INET6)
        std::memcpy(remote.data(), p->remote.addr, p->remote.addrlen);
    }
    c.remote = remote;
    on_relay = ep.is_relay_addr(remote.data());
  }
  // The relay path, selected while packets go through it; the direct one after a move.
  std::optional<RelayUrl> relay;
  // relay_mu is taken while ep.mu is held; code that needs both must keep this order to avoid a
  // deadlock.
  if (c.relay_route >= 0) {
    std::lock_guard rlock(ep.relay_mu);
    if (auto it = ep.relay_routes.find(c.relay_route); it != ep.relay_routes.end())
      relay = it->second.url;
  }
  std::vector<PathInfo> out;
  // While packets go through the relay, the list holds the relay path alone, selected. After a
  // move it holds the direct path, selected, followed by the relay unselected if its route is
  // still known.
  if (!on_relay) out.push_back(PathInfo{remote, true});
  if (relay) out.push_back(PathInfo{*relay, on_relay});
  return out;
}

ConnectionStats Connection::stats() const {
  auto& c = *handle_->conn;
  ConnectionStats st;
  st.bytes_sent = c.bytes_sent.load();
  st.bytes_received = c.bytes_received.load();
  st.bytes_relayed = c.bytes_relayed.load();
  std::lock_guard lock(c.ep->mu);
  if (c.q) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(c.q.get(), &cs);
    // ngtcp2 keeps the round-trip time in nanoseconds: 25000000 becomes 25000 microseconds. After
    // a close q is gone and the field keeps its default.
    st.smoothed_rtt = std::chrono::microseconds(cs.smoothed_rtt / 1000);
  }
  return st;
}

// ---------------------------------------------------------------------------------------------
// Address watcher

AddrWatcher::AddrWatcher(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  // Starting at the current version makes next report later changes, not the address already
  // available from get.
  seen_ = state_->version;
}

EndpointAddr AddrWatcher::get() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

// Changes that pile up between calls are merged: if the version went from 3 to 6, one call returns
// the newest value. An empty result means that the watch stopped or the wait was cancelled. The
// watcher must outlive the task, which updates seen_.
Task<std::optional<EndpointAddr>> AddrWatcher::next() {
  auto st = state_;
  std::optional<EndpointAddr> out;
  bool ok = co_await st->waiters.wait_until(st->mu, [&] {
    if (st->stopped) return true;
    if (st->version == seen_) return false;
    seen_ = st->version;
    out = st->value;
    return true;
  });
  if (!ok) co_return std::nullopt;
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// Endpoint

Result<std::shared_ptr<Endpoint>> Endpoint::bind(boost::asio::any_io_executor executor,
                                                 EndpointConfig config) {
  // This refers into config, which is moved into the core below, so it must not be used after
  // that.
  const auto& t = config.transport;
  if (t.idle_timeout.count() < 0 || t.idle_timeout.count() > kMaxIdleTimeoutMs)
    return wisko_base::fail(wisko_base::Error::Kind::BadSetting, "idle timeout out of range");
  if (config.alpns.empty()) return wisko_base::fail("no protocol name");
  auto core = std::make_shared<detail::EndpointCore>(executor, std::move(config));
  auto cred = detail::make_credentials(core->config.secret_key, detail::verify_peer_function);
  if (!cred) return tl::unexpected(cred.error().context("TLS identity"));
  core->cred = std::move(*cred);
  if (auto st = core->open_sockets(); !st) return tl::unexpected(st.error());
  {
    std::lock_guard lock(core->watch->mu);
    core->watch->value = core->compute_addr();
  }
  // The address is stored before the start, so addr has a value as soon as bind returns.
  core->start();
  return std::shared_ptr<Endpoint>(new Endpoint(core));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
// close also calls stop, so stop has to tolerate being called twice.
Endpoint::~Endpoint() { core_->stop(); }

EndpointId Endpoint::id() const { return core_->id; }

EndpointAddr Endpoint::addr() const {
  std::lock_guard lock(core_->watch->mu);
  return core_->watch->value;
}

AddrWatcher Endpoint::watch_addr() const { return AddrWatcher(core_->watch); }

Task<void> Endpoint::network_change() {
  core_->migrate_clients();
  core_->publish_addr();
  core_->refresh_mapping();
  // There may be no discovery service, in which case nothing is republished.
  if (auto d = core_->current_discovery()) d->republish(core_->sockets[0]->local.port());
  co_return;
}

const RelayChoice& Endpoint::relays() const { return core_->config.relays; }

std::uint16_t Endpoint::port() const { return core_->sockets[0]->local.port(); }

void Endpoint::set_handler(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  std::lock_guard lock(core_->mu);
  // A handler already registered under the same name is replaced.
  core_->handlers[std::move(alpn)] = std::move(handler);
}

Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  // The local copy keeps the core alive if the Endpoint is destroyed while the dial is suspended.
  auto core = core_;
  co_return co_await core->connect(std::move(addr), std::move(alpn));
}

void Endpoint::close() { core_->stop(); }

}  // namespace wisko_p2p
