// A connection's state: its streams' send and receive bookkeeping, the ngtcp2 callbacks that
// change it, the certificate check, and the handle whose release closes the connection.

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "endpoint_state.hpp"

namespace wisko_p2p::detail {

namespace {

ConnCore& conn_of(void* user_data) { return *static_cast<ConnCore*>(user_data); }

// ngtcp2 callbacks. They run inside ngtcp2 calls, with the endpoint mutex held.

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto& c = conn_of(ud);
  c.alpn = selected_alpn(c.tls.get());
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  conn_of(ud).hs_confirmed = true;
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* q, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto& c = conn_of(ud);
  auto s = c.find_stream(id);
  if (!s) {
    // A local stream missing from the map has already closed and been removed, so late data for it
    // is ignored.
    if (ngtcp2_conn_is_local_stream(q, id)) return 0;
    c.ensure_remote_stream(id);
    s = c.find_stream(id);
    if (!s) return 0;
  }
  // Nobody will read this data, but it used up connection window, which is given back so that the
  // other streams do not stall.
  if (s->stop_sent) {
    ngtcp2_conn_extend_max_offset(q, len);
    return 0;
  }
  c.stream_rx += len;
  if (c.direct_idle && len > 0) {
    // The path monitor sleeps through an idle direct path: data arriving makes it watch again.
    c.direct_idle = false;
    c.ep->wake_monitor();
  }
  // Direct placement requires an empty rbuf; otherwise new bytes would overtake older ones. The
  // credit is returned at once, since the bytes are already in the reader's memory.
  if (len > 0 && s->read_waiting && s->rbuf_bytes == 0) {
    std::size_t n = std::min(len, s->read_buf.size() - s->read_filled);
    std::memcpy(s->read_buf.data() + s->read_filled, data, n);
    s->read_filled += n;
    ngtcp2_conn_extend_max_stream_offset(q, id, n);
    ngtcp2_conn_extend_max_offset(q, n);
    data += n;
    len -= n;
  }
  if (len > 0) {
    s->rbuf_bytes += len;
    while (len > 0) {
      // A block is filled up to its capacity and no further, so the insert does not reallocate.
      // take_buffer must therefore supply a block with spare capacity, or this loop would not
      // advance.
      if (s->rbuf.empty() || s->rbuf.back().size() == s->rbuf.back().capacity())
        s->rbuf.push_back(c.take_buffer());
      auto& block = s->rbuf.back();
      std::size_t n = std::min(len, block.capacity() - block.size());
      block.insert(block.end(), data, data + n);
      data += n;
      len -= n;
    }
  }
  // The flag keeps a stream from being listed twice when several frames arrive before its reader
  // is woken.
  if (!s->read_wake_queued) {
    s->read_wake_queued = true;
    c.ep->readable.push_back(c.streams.at(id));
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    s->read_waiters.wake_all();
  }
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* ud, void*) {
  auto& c = conn_of(ud);
  auto s = c.find_stream(id);
  if (!s) return 0;
  std::uint64_t end = offset + len;
  // Counts just the newly acknowledged part: with acked at 1000, an acknowledgement of 500 bytes
  // from offset 800 ends at 1300 and frees 300. After a reset or a stop by the peer, the bytes are
  // no longer tracked here.
  if (end > s->acked && !s->reset_sent && !s->stopped_by_peer) {
    c.unacked -= std::min(c.unacked, end - s->acked);
    s->acked = end;
  }
  // A chunk is kept until its last byte is acknowledged. cursor is an index into chunks, so it
  // moves down with each one removed from the front.
  while (!s->chunks.empty() &&
         s->chunks.front().start + s->chunks.front().data.size() <= s->acked) {
    c.recycle(std::move(s->chunks.front().data));
    s->chunks.pop_front();
    if (s->cursor > 0) --s->cursor;
  }
  // A FIN sent alone is acknowledged with length 0; one sent along with data is covered by the
  // acknowledgement of that data.
  if (s->fin_sent && s->acked == s->written && (len == 0 || s->fin_with_data)) s->fin_acked = true;
  c.send_waiters.wake_all();
  // The window is computed as in write_all, including the minimum of 1, and the two must stay
  // equal.
  c.window_opened(std::max<std::uint64_t>(c.ep->config.transport.send_window, 1));
  return 0;
}

int cb_stream_open(ngtcp2_conn* q, std::int64_t id, void* ud) {
  auto& c = conn_of(ud);
  // Streams opened here are added by open_bi, so just the peer's bidirectional ones are
  // registered.
  if (ngtcp2_conn_is_local_stream(q, id) || !ngtcp2_is_bidi_stream(id)) return 0;
  c.ensure_remote_stream(id);
  if (auto s = c.find_stream(id)) s->announced = true;
  return 0;
}

int cb_stream_close(ngtcp2_conn* q, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                    void*) {
  auto& c = conn_of(ud);
  bool remote = !ngtcp2_conn_is_local_stream(q, id);
  auto s = c.find_stream(id);
  // ngtcp2 itself gives the slot back for a stream it never announced.
  if (remote && s && s->announced) ngtcp2_conn_extend_max_streams_bidi(q, 1);
  if (!s) return 0;
  s->open_in_quic = false;
  // Returns the stream's unacknowledged bytes to the send window, which is why the waiting writers
  // are woken below.
  c.release_send(*s);
  s->chunks.clear();
  s->cursor = 0;
  s->read_waiters.wake_all();
  c.wake_senders();
  // A peer's stream not yet accepted stays in the map, so that accept_bi can still hand it out in
  // order and then remove it.
  if (!remote || id < c.next_accept) c.streams.erase(id);
  return 0;
}

int cb_stream_reset(ngtcp2_conn* q, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  auto& c = conn_of(ud);
  // A stream may be reset before any of its data arrived; it is still handed out in order.
  if (!ngtcp2_conn_is_local_stream(q, id) && ngtcp2_is_bidi_stream(id)) c.ensure_remote_stream(id);
  auto s = c.find_stream(id);
  if (!s) return 0;
  // A reset ends the peer's sending direction alone, so the send side of the stream is left as it
  // is.
  s->reset_by_peer = code;
  if (s->rbuf_bytes > s->precredited)
    ngtcp2_conn_extend_max_offset(q, s->rbuf_bytes - s->precredited);
  s->rbuf.clear();
  s->rbuf_bytes = 0;
  s->precredited = 0;
  s->rbuf_front_pos = 0;
  s->read_waiters.wake_all();
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  conn_of(ud).stream_waiters.wake_all();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto& c = conn_of(ud);
  if (auto it = c.streams.find(id); it != c.streams.end()) {
    // Cleared before enqueue, which adds the stream only if sendable() agrees.
    it->second->blocked = false;
    c.enqueue(it->second);
  }
  return 0;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
  auto& c = conn_of(ud);
  // The id is filled in first because the reset token is derived from it and the endpoint's
  // secret. If that fails, the id is not registered.
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                   c.ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c.ep->register_cid(c, *cid);
  return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& c = conn_of(ud);
  auto key = cid_key(cid->data, cid->datalen);
  // The id is removed from both places: by_cid routes packets, and c.cids is what terminate walks
  // to clean up.
  c.ep->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                       ngtcp2_path_validation_result res, void* ud) {
  auto& c = conn_of(ud);
  c.validating = false;
  // A rebinding is tested first, so its result is not taken for that of a move to direct_target.
  if (c.rebinding) {
    c.rebinding = false;
    // The old path was given up with the move. A connection that can fall back on a relay
    // does so when its direct path falls silent; any other is lost.
    if (res == NGTCP2_PATH_VALIDATION_RESULT_FAILURE && c.relay_route < 0) c.path_lost = true;
  } else if (c.direct_target && path->remote.addr &&
             to_socket_addr(path->remote.addr) == *c.direct_target) {
    // The move from the relay to a direct path that answered a probe.
    auto target = *c.direct_target;
    c.direct_target.reset();
    auto now = now_ts();
    if (res == NGTCP2_PATH_VALIDATION_RESULT_FAILURE) {
      c.ep->direct_failed(c, target, now, "did not validate");
    } else {
      c.last_direct_rx = now;
    }
    c.ep->wake_monitor();  // the next round, or the watch on the new path, starts now
  }
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->q.get();
}

}  // namespace

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The certificate check, for both sides: the key must be Ed25519; a client also requires it to
// be the dialled id.
int verify_peer_function(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& c = *static_cast<ConnCore*>(ref->user_data);
  auto key = peer_key(session);
  // GnuTLS gets back just an error code, so the readable cause is kept in verify_error.
  if (!key) {
    c.verify_error = key.error().message();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c.expected_peer && *key != *c.expected_peer) {
    c.verify_error = fmt::format("peer key {} is not the dialled id {}", key->to_hex(),
                                 c.expected_peer->to_hex());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // The peer is recorded after both checks, so a rejected key does not become the connection's
  // identity.
  c.peer = *key;
  c.ep->use_peer(c, *key);
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // The two roles differ in how the handshake starts, and a Retry packet is something just a
  // client receives.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.path_validation = cb_path_validation;
  return cb;
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server, std::size_t sock)
    : ep(std::move(e)),
      server(is_server),
      socket_index(sock),
      next_accept(is_server ? 0 : 1),
      next_remote(is_server ? 0 : 1),
      timer(ep->strand),
      wake(ep->strand, 1) {
  ref.get_conn = get_conn;
  ref.user_data = this;
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  s->local = local;
  streams[id] = s;
  return s;
}

void ConnCore::ensure_remote_stream(std::int64_t id) {
  // Opening a QUIC stream also opens the lower ones of its type. With next_remote at 0, id 8
  // creates 0, 4 and 8 and sets next_remote to 12. Lower ids are not created again, so a closed
  // stream does not come back.
  if (id < next_remote) return;
  for (std::int64_t i = next_remote; i <= id; i += 4) add_stream(i, false);
  next_remote = id + 4;
  stream_waiters.wake_all();
}

void ConnCore::enqueue(const std::shared_ptr<StreamCore>& s) {
  // A stream sits in send_queue at most once; queued marks that it is there.
  if (s->queued || !s->sendable()) return;
  s->queued = true;
  send_queue.push_back(s);
}

void ConnCore::release_send(StreamCore& s) {
  if (s.reset_sent || s.stopped_by_peer) return;
  // With 5000 bytes written and 2000 acknowledged, 3000 leave unacked. Setting acked to written
  // makes a second call release nothing.
  if (s.written > s.acked) unacked -= std::min(unacked, s.written - s.acked);
  s.acked = s.sent = s.written;
}

bool ConnCore::all_settled() const {
  return std::all_of(streams.begin(), streams.end(),
                     [](const auto& kv) { return kv.second->send_settled(); });
}

std::optional<std::string> ConnCore::send_error(const StreamCore& s) const {
  // The order picks the message: reset also sets fin_requested, so it must be tested before
  // "already finished".
  if (close_info) return close_info->text();
  if (s.stopped_by_peer) return std::string("stream stopped by peer");
  if (s.reset_sent) return std::string("stream was reset");
  if (s.fin_requested) return std::string("stream already finished");
  if (!s.open_in_quic) return std::string("stream closed");
  return std::nullopt;
}

std::optional<std::string> ConnCore::recv_error(const StreamCore& s) const {
  // The peer's reset code comes first because it says more than a later connection close.
  if (s.reset_by_peer) return fmt::format("stream reset by peer (code {})", *s.reset_by_peer);
  if (close_info) return close_info->text();
  if (!s.open_in_quic) return std::string("stream closed");
  return std::nullopt;
}

void ConnCore::consumed(StreamCore& s, std::uint64_t n) {
  // Bytes credited on arrival are taken off first: reading 1200 with 1000 precredited raises both
  // limits by 200. After a close there is no q and nothing to raise.
  std::uint64_t pre = std::min(n, s.precredited);
  s.precredited -= pre;
  n -= pre;
  if (n == 0 || !q) return;
  ngtcp2_conn_extend_max_stream_offset(q.get(), s.id, n);
  ngtcp2_conn_extend_max_offset(q.get(), n);
}

ConnHandle::~ConnHandle() {
  auto ep = conn->ep;
  auto c = conn;
  // A destructor cannot wait, so the close runs as a task on the strand. The captured pointers
  // keep the endpoint and connection alive until it is done.
  asio::post(ep->strand, [ep, c]() {
    asio::co_spawn(ep->strand, ep->close_conn(c, 0, std::string()), asio::detached);
  });
}

}  // namespace wisko_p2p::detail
