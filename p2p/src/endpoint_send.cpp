// Sending: waking a connection's send loop, its timer, writing packets in batches by
// destination for segmentation offload, and the streams' turns within a packet.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "endpoint_state.hpp"
#include "wisko_base/log.hpp"

namespace wisko_p2p::detail {

namespace {

const wisko_base::log::Logger kLog("wisko_p2p::endpoint");

constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr ngtcp2_duration kShortWait = 20 * NGTCP2_MICROSECONDS;

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

}  // namespace

void EndpointCore::kick(const std::shared_ptr<ConnCore>& c) {
  if (c->kick_pending.exchange(true)) return;
  if (strand.running_in_this_thread()) {
    c->wake.try_send(boost::system::error_code{});
    return;
  }
  asio::post(strand, [c]() { c->wake.try_send(boost::system::error_code{}); });
}

void EndpointCore::spawn_send_loop(const std::shared_ptr<ConnCore>& c) {
  auto self = shared_from_this();
  c->kick_pending = true;
  asio::post(strand, [self, c]() {
    c->wake.try_send(boost::system::error_code{});
    asio::co_spawn(self->strand, self->send_loop(c), asio::detached);
  });
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnCore>& c, ngtcp2_tstamp expiry) {
  // Pacing asks for waits of a few microseconds after most bursts; another turn through the
  // strand is cheaper than a timer for those.
  if (expiry != UINT64_MAX && expiry <= now_ts() + kShortWait) {
    c->wake.try_send(boost::system::error_code{});
    return;
  }
  auto at = to_time_point(expiry);
  if (c->timer_at <= at) return;
  c->timer_at = at;
  c->timer.expires_at(at);
  std::weak_ptr<ConnCore> weak = c;
  c->timer.async_wait([weak, gen = ++c->timer_gen](boost::system::error_code ec) {
    auto c = weak.lock();
    if (ec || !c || gen != c->timer_gen) return;
    c->timer_at = std::chrono::steady_clock::time_point::max();
    c->wake.try_send(boost::system::error_code{});
  });
}

Task<void> EndpointCore::send_loop(std::shared_ptr<ConnCore> c) {
  std::vector<TxBatch> batches;
  auto stop_timer = wisko_base::on_exit([&c] {
    ++c->timer_gen;
    c->timer.cancel();
  });
  for (;;) {
    // Every kick posts one wake; a wake left over from a turn that already did the work only
    // costs an empty turn.
    auto [ec] = co_await c->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    c->kick_pending.store(false);
    ngtcp2_tstamp expiry = UINT64_MAX;
    for (;;) {
      batches.clear();
      bool more = false;
      {
        std::lock_guard lock(mu);
        if (!c->q) co_return;
        auto ts = now_ts();
        if (ngtcp2_conn_get_expiry(c->q.get()) <= ts) {
          int rv = ngtcp2_conn_handle_expiry(c->q.get(), ts);
          if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            terminate(*c, CloseInfo{CloseInfo::Kind::IdleTimeout, 0, {}}, std::nullopt);
            co_return;
          }
          if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            terminate(*c, CloseInfo{CloseInfo::Kind::Transport, 0, "handshake timed out"},
                      std::nullopt);
            co_return;
          }
          if (rv != 0) {
            on_fatal(*c, rv);
            co_return;
          }
          if (c->path_lost) {
            close_lost_path(*c);
            co_return;
          }
        }
        int rv = write_packets(*c, ts, batches, more, expiry);
        if (rv != 0) {
          on_fatal(*c, rv);
          co_return;
        }
      }
      if (!batches.empty()) co_await send_batches(c, batches);
      if (!more || expiry > now_ts()) break;
    }
    arm_timer(c, expiry);
  }
}

Task<void> EndpointCore::send_batches(std::shared_ptr<ConnCore> c, std::vector<TxBatch>& batches) {
  for (auto& b : batches) {
    if (is_relay_addr(&b.to.sa)) {
      co_await send_relayed_waiting(b.to, c->txbuf.data() + b.offset, b.len, b.segment, *c);
      c->bytes_sent += b.len;
      continue;
    }
    auto& s = *sockets[b.to.sa.sa_family == AF_INET6 && sockets.size() > 1 ? 1 : 0];
    std::size_t done = 0;
    while (done < b.len) {
      std::size_t sent = 0;
      int e = s.sender->send(&b.to.sa, b.tolen, &b.from.sa, c->txbuf.data() + b.offset + done,
                             b.len - done, b.segment, sent);
      done += sent;
      if (e == 0) break;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        kLog.debug("send to {} failed: {}", socket_addr_text(c->remote), std::strerror(e));
        break;
      }
      auto [ec] = co_await s.sock.async_wait(asio::ip::udp::socket::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    c->bytes_sent += b.len;
  }
}

std::uint64_t Pacer::allowance(ngtcp2_tstamp now, double rate, std::uint64_t quantum) {
  if (!(rate > 0)) return UINT64_MAX;
  const double cap = 2.0 * static_cast<double>(quantum);
  if (!started_) {
    credit_ = cap;
    started_ = true;
  } else if (now > last_) {
    credit_ = std::min(cap, credit_ + static_cast<double>(now - last_) * rate);
  }
  last_ = std::max(last_, now);
  return credit_ >= static_cast<double>(quantum) ? static_cast<std::uint64_t>(credit_) : 0;
}

ngtcp2_tstamp Pacer::next(double rate, std::uint64_t quantum) const {
  const double missing = static_cast<double>(quantum) - credit_;
  if (!(rate > 0) || missing <= 0) return last_;
  return last_ + static_cast<ngtcp2_tstamp>(missing / rate) + 1;
}

void InflightCap::update(const ngtcp2_conn_stat& st, ngtcp2_tstamp ts, std::uint64_t sent) {
  if (st.min_rtt == UINT64_MAX || st.min_rtt == 0) {
    // No round trip yet, or the path's congestion state was reset.
    SendRates kept = sent_;
    *this = InflightCap{};
    sent_ = kept;
    return;
  }
  if (ts >= round_end_) {
    if (sent_.mark_ts != 0 && ts > sent_.mark_ts && sent >= sent_.mark) {
      sent_.per_round[sent_.at] =
          static_cast<std::uint64_t>(static_cast<double>(sent - sent_.mark) * NGTCP2_SECONDS /
                                     static_cast<double>(ts - sent_.mark_ts));
      sent_.at = (sent_.at + 1) % kRounds;
    }
    sent_.mark = sent;
    sent_.mark_ts = ts;
    // A round ends: the startup is over once three rounds in a row have not raised the delivery
    // rate by a quarter, whatever the controller says of itself (BBR's own check does not always
    // end it).
    const std::uint64_t last = delivered_max_[round_];
    if (!past_startup_ && last > 0) {
      if (last >= full_bw_ + full_bw_ / 4) {
        full_bw_ = last;
        flat_rounds_ = 0;
      } else if (++flat_rounds_ >= 3) {
        past_startup_ = true;
      }
    }
    round_ = (round_ + 1) % kRounds;
    delivered_max_[round_] = 0;
    round_end_ = ts + std::max(st.smoothed_rtt, st.min_rtt);
  }
  // What a round trip delivers was sent within the rounds before it.
  const std::uint64_t sent_rate = *std::max_element(sent_.per_round, sent_.per_round + kRounds);
  std::uint64_t rate = st.delivery_rate_sec;
  if (sent_rate > 0) rate = std::min(rate, 2 * sent_rate);
  delivered_max_[round_] = std::max(delivered_max_[round_], rate);
  const std::uint64_t bw = *std::max_element(delivered_max_, delivered_max_ + kRounds);
  limit_ = UINT64_MAX;
  if (bw == 0) return;
  // pacing_rate is in bytes per nanosecond; BBR's startup paces at 2.89 times the bandwidth.
  const double paced = st.pacing_rate * static_cast<double>(NGTCP2_SECONDS);
  if (!past_startup_ && paced < 2.0 * static_cast<double>(bw)) past_startup_ = true;
  if (!past_startup_) return;
  // 1.15 products, plus a millisecond at that rate (acknowledgements come in bursts: the peer's
  // receive batches, its wake-ups), one send quantum (what the pacer lets out at once) and four
  // initial windows (RFC 9002's), the same at every rate.
  const double secs = 1.15 * static_cast<double>(st.min_rtt) / NGTCP2_SECONDS + 0.001;
  const std::uint64_t mss = st.max_tx_udp_payload_size;
  const std::uint64_t iw =
      std::min<std::uint64_t>(10 * mss, std::max<std::uint64_t>(2 * mss, 14720));
  limit_ = static_cast<std::uint64_t>(static_cast<double>(bw) * secs) + st.send_quantum + 4 * iw;
}

int EndpointCore::write_packets(ConnCore& c, ngtcp2_tstamp ts, std::vector<TxBatch>& out,
                                bool& more, ngtcp2_tstamp& expiry) {
  ngtcp2_conn* q = c.q.get();
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(q, &st);
  std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(q);
  std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(q);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(q);
  // ngtcp2's own pacer stays off (its deadline is only set by ngtcp2_conn_update_pkt_tx_time,
  // never called here). Between bursts only one packet of ngtcp2's own may go (an
  // acknowledgement, a repair, a probe), counted like the rest.
  // Not on a relay path: there the relay's TCP queues and spaces what is sent, and the pacer's
  // waits only add to a round trip that already holds BBR to its window (the relay hop stores
  // and forwards whole reads, so the round trip under load is several times its minimum).
  const bool relayed = is_relay_addr(ngtcp2_conn_get_path(q)->remote.addr);
  if (relayed) c.pacer = Pacer{};  // a direct path later starts with a fresh schedule
  const std::uint64_t allowed =
      relayed ? 2 * kMaxGsoSegments * path_max : c.pacer.allowance(ts, st.pacing_rate, quantum);
  const bool paced_out = allowed == 0;
  c.inflight_cap.update(st, ts, c.bytes_sent.load(std::memory_order_relaxed));
  // New stream data stops once this many more bytes are out. Not on a relay path: there the
  // relay's TCP holds the queue and repairs the losses, and its round trip swings with them.
  std::uint64_t data_room = paced_out ? 0 : UINT64_MAX;
  if (auto cap = c.inflight_cap.limit(); !paced_out && cap != UINT64_MAX && !relayed) {
    data_room = cap > st.bytes_in_flight ? cap - st.bytes_in_flight : 0;
  }
  // Without a pacing rate (none yet), one send quantum.
  const std::uint64_t budget = allowed == UINT64_MAX ? quantum : allowed;
  std::size_t max_pkts = paced_out ? 1
                                   : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                         budget / path_max, 1, 2 * kMaxGsoSegments));
  std::uint8_t* room = c.txbuf.room(max_pkts * max_size, 2 * kMaxGsoSegments * max_size);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t pos = 0, npkts = 0;
  more = false;
  while (npkts < max_pkts) {
    ngtcp2_ssize n = write_one(c, ps, pi, room + pos, max_size, ts, pos < data_room);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    // A batch has one destination and one source.
    bool same_dest =
        !out.empty() && out.back().tolen == ps.path.remote.addrlen &&
        std::memcmp(&out.back().to, ps.path.remote.addr, out.back().tolen) == 0 &&
        std::memcmp(&out.back().from, ps.path.local.addr,
                    std::min<std::size_t>(ps.path.local.addrlen, sizeof out.back().from)) == 0;
    TxBatch* b = out.empty() ? nullptr : &out.back();
    if (!b || !same_dest || b->closed || len > b->segment || b->count >= kMaxGsoSegments ||
        b->len + len > kMaxGsoBytes) {
      TxBatch nb;
      nb.offset = pos;
      nb.segment = len;
      nb.tolen = ps.path.remote.addrlen;
      std::memcpy(&nb.to, ps.path.remote.addr, nb.tolen);
      std::memcpy(&nb.from, ps.path.local.addr,
                  std::min<std::size_t>(ps.path.local.addrlen, sizeof nb.from));
      out.push_back(nb);
      b = &out.back();
    } else if (len < b->segment) {
      b->closed = true;
    }
    b->len += len;
    ++b->count;
    pos += len;
    ++npkts;
  }
  if (!relayed) c.pacer.sent(pos);
  // `more`: the allowance ran out before ngtcp2 did, so the loop goes on when the pacer lets it
  // (at once on a relay path). Otherwise a kick starts the next burst (new data, an
  // acknowledgement).
  more = paced_out || npkts == max_pkts;
  expiry = ngtcp2_conn_get_expiry(q);
  if (more) expiry = std::min(expiry, relayed ? ts : c.pacer.next(st.pacing_rate, quantum));
  return 0;
}

ngtcp2_ssize EndpointCore::write_one(ConnCore& c, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                                     std::uint8_t* dest, std::size_t destlen, ngtcp2_tstamp ts,
                                     bool stream_data) {
  constexpr std::size_t kMaxVecs = 8;
  // Streams that could not add data to this packet (connection-level flow control): once every
  // queued stream has stalled, the packet is finished without stream data.
  std::size_t stalls = 0;
  for (;;) {
    std::shared_ptr<StreamCore> s;
    while (stream_data && stalls < c.send_queue.size() && !c.send_queue.empty()) {
      if (c.send_queue.front()->sendable()) {
        s = c.send_queue.front();
        break;
      }
      c.send_queue.front()->queued = false;
      c.send_queue.pop_front();
    }
    ngtcp2_vec vec[kMaxVecs];
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t at = s->sent;
      std::size_t i = s->cursor;
      while (i < s->chunks.size() && s->chunks[i].start + s->chunks[i].data.size() <= at) ++i;
      s->cursor = i;
      for (; i < s->chunks.size() && nvec < kMaxVecs; ++i) {
        auto& ch = s->chunks[i];
        std::size_t skip = static_cast<std::size_t>(at - ch.start);
        vec[nvec++] = {ch.data.data() + skip, ch.data.size() - skip};
        at = ch.start + ch.data.size();
      }
      if (s->fin_requested && at == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.q.get(), &ps.path, &pi, dest, destlen, &ndatalen,
                                               flags, sid, vec, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      c.packetised(*s);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) {
        s->fin_sent = true;
        s->fin_with_data = ndatalen > 0;
      }
    }
    if (s) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          c.send_queue.pop_front();
          if (!s->sendable()) {
            s->queued = false;
          } else if (ndatalen <= 0) {
            c.send_queue.push_back(s);
            ++stalls;
          } else {
            c.send_queue.push_front(s);
          }
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Waits for the peer's credit (extend_max_stream_data queues it again).
          s->blocked = true;
          s->queued = false;
          c.send_queue.pop_front();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Not reset by us: the peer asked us to stop (ngtcp2 has answered with a reset).
          if (!s->reset_sent && !s->stopped_by_peer) {
            c.release_send(*s);
            s->stopped_by_peer = true;
            c.wake_senders();
          }
          s->queued = false;
          c.send_queue.pop_front();
          continue;
        default:
          break;
      }
      if (n > 0) {
        // Streams take turns packet by packet.
        c.send_queue.pop_front();
        if (s->sendable()) {
          c.send_queue.push_back(s);
        } else {
          s->queued = false;
        }
      }
    }
    return n;
  }
}

}  // namespace wisko_p2p::detail
