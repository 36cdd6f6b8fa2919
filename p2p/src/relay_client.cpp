#include "wisko_p2p/relay_client.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wisko_base/log.hpp"
#include "wisko_p2p/relay_protocol.hpp"

namespace wisko_p2p {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using wisko_base::fail;
using namespace asio::experimental::awaitable_operators;
using namespace relay;

namespace {

const wisko_base::log::Logger kLog("wisko_p2p::relay");

// What the reader hands the endpoint at a time of one read's datagrams.
constexpr std::size_t kHandOverBytes = 64 * 1024;
// Plaintext buffers between the decrypting and the handing over: they start small, as most
// connections stay quiet, and double while reads fill them. One is read into while others wait
// to be handed over; with all taken, reading waits, and the relay's TCP connection backs up.
constexpr std::size_t kMinInbound = 16 * 1024, kMaxInbound = 128 * 1024;
constexpr std::size_t kInboundBuffers = 3;

// How many datagrams `size` bytes cut at `segment` make (0: one datagram, empty or not).
std::size_t datagram_count(std::size_t size, std::size_t segment) {
  if (size == 0 || segment == 0) return 1;
  return (size + segment - 1) / segment;
}

// "[::1]" names the address ::1.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// A connection to the relay and the reader of what it sends.
struct Link {
  std::unique_ptr<Stream> stream;
  FrameReader frames;
};

// Whole frames read (and decrypted) ahead of the handlers, in order, from the decrypting strand
// to the client's.
struct Inbound {
  struct Chunk {
    std::vector<std::uint8_t> buf;
    std::size_t frames = 0;  // bytes of whole frames at its start
  };
  std::mutex mu;  // guards what follows
  std::deque<Chunk> full;
  std::vector<std::vector<std::uint8_t>> spare;
  std::optional<wisko_base::Error> ended;  // after the last of `full`
  wisko_base::Notify filled, emptied;
};

struct RelayClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, RelayUrl u, SecretKey k, RelayClientOptions o)
      : strand(asio::make_strand(ex)),
        write_strand(asio::make_strand(ex)),
        read_strand(asio::make_strand(ex)),
        url(std::move(u)),
        key(std::move(k)),
        options(std::move(o)),
        tls(ssl::context::tls_client) {}

  asio::strand<asio::any_io_executor> strand;
  // The writer's own: what the endpoint sends (its acknowledgements, while the peer sends in
  // bulk) does not wait behind the reader's turn, which decrypts a read and hands it over.
  asio::strand<asio::any_io_executor> write_strand;
  // The decrypting's own, so that the next read is decrypted while the endpoint takes in the
  // one before: both cost about as much per byte.
  asio::strand<asio::any_io_executor> read_strand;
  const RelayUrl url;
  const SecretKey key;
  const RelayClientOptions options;
  ssl::context tls;
  std::string tls_error;  // set when the context could not be prepared

  // Handlers run with no lock held (they take the endpoint's locks, which are taken before this
  // client's). `handler_mu` guards only the four fields after the handlers, so that stop() can
  // wait out a handler under way. The handlers themselves are set by start() before the client
  // runs and released by stop() once none runs.
  DatagramHandler on_datagram;
  StateHandler on_state;
  std::mutex handler_mu;
  std::condition_variable handler_idle;
  bool handlers_off = false;
  bool in_handler = false;  // handlers run on the strand: one at a time
  std::thread::id handler_thread;

  mutable std::mutex mu;  // guards what follows
  State state = State::Connecting;
  bool started = false;
  std::vector<std::uint8_t> pending;
  std::string last_error;
  wisko_base::Notify wake;
  wisko_base::Notify space;  // the writer took the queue
  wisko_base::CancellationToken stop_token;

  std::atomic<std::uint64_t> sent_bytes{0}, received_bytes{0}, dropped{0}, connects{0};

  // Strand only.
  std::unordered_map<EndpointId::Bytes, EndpointId, IdBytesHash> ids;
  bool pong_seen = false;

  void prepare_tls();
  void set_state(State s);
  // Runs `call` (which calls a handler) unless stop() came first.
  template <class F>
  void call_handler(F&& call);
  void note_error(const wisko_base::Error& e) {
    std::lock_guard lock(mu);
    last_error = e.chain();
  }
  std::optional<EndpointId> source_id(std::span<const std::uint8_t> body);

  Task<void> run();
  Task<Result<std::unique_ptr<Stream>>> connect_once();
  Task<Status> authenticate(Stream& stream, FrameReader& frames);
  // The connection's tasks: decrypting and writing each on a strand of its own, handing over
  // and pinging on the client's.
  Task<std::optional<wisko_base::Error>> serve(Link& link);
  Task<void> decrypt(Stream& stream, std::vector<std::uint8_t> unread, Inbound& in,
                     const std::atomic<bool>& quit, Finish& done);
  Task<wisko_base::Error> read_ahead(Stream& stream, std::vector<std::uint8_t> unread, Inbound& in,
                                     const std::atomic<bool>& quit);
  Task<Status> deliver(Inbound& in);
  Task<void> write(Stream& stream, const std::atomic<bool>& quit, Finish& done);
  Task<Status> writer(Stream& stream, const std::atomic<bool>& quit);
  Task<Status> pinger();
};

void RelayClient::Impl::prepare_tls() {
  boost::system::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) tls.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) tls.set_default_verify_paths(ec);
  if (!ec && !options.extra_roots_pem.empty()) {
    tls.add_certificate_authority(
        asio::buffer(options.extra_roots_pem.data(), options.extra_roots_pem.size()), ec);
  }
  if (ec) tls_error = "preparing TLS: " + ec.message();
}

template <class F>
void RelayClient::Impl::call_handler(F&& call) {
  {
    std::lock_guard lock(handler_mu);
    if (handlers_off) return;
    in_handler = true;
    handler_thread = std::this_thread::get_id();
  }
  struct Done {
    Impl& impl;
    ~Done() {
      {
        std::lock_guard lock(impl.handler_mu);
        impl.in_handler = false;
        impl.handler_thread = {};
      }
      impl.handler_idle.notify_all();
    }
  } done{*this};
  call();
}

void RelayClient::Impl::set_state(State s) {
  {
    std::lock_guard lock(mu);
    if (state == s || state == State::Stopped) return;
    state = s;
    if (s != State::Connected) pending.clear();
  }
  if (s == State::Connected) space.notify_one();  // a sender waiting for the connection
  call_handler([&] {
    if (on_state) on_state(s);
  });
}

std::optional<EndpointId> RelayClient::Impl::source_id(std::span<const std::uint8_t> body) {
  auto bytes = id_bytes(body);
  auto it = ids.find(bytes);
  if (it != ids.end()) return it->second;
  auto id = EndpointId::from_bytes(bytes);
  if (!id) return std::nullopt;
  if (ids.size() >= 4096) ids.clear();  // a bound; peers are few
  ids.emplace(bytes, *id);
  return *id;
}

Task<Result<std::unique_ptr<Stream>>> RelayClient::Impl::connect_once() {
  bool secure = url.scheme() == "https";
  if (!secure && url.scheme() != "http") co_return fail("unsupported relay scheme " + url.scheme());
  if (secure && !tls_error.empty()) co_return fail(tls_error);
  std::string host = bare_host(url.host());
  std::uint16_t port = url.port() ? url.port() : (secure ? 443 : 80);

  tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail("resolving " + host + ": " + rec.message());
  std::vector<tcp::endpoint> targets;
  for (const auto& r : results) {
    if (secure || r.endpoint().address().is_loopback()) targets.push_back(r.endpoint());
  }
  if (targets.empty()) co_return fail("plain relay connections go to loopback addresses only");

  tcp::socket socket(strand);
  auto [cec, at] =
      co_await asio::async_connect(socket, targets, asio::as_tuple(asio::use_awaitable));
  (void)at;
  if (cec) co_return fail("connecting: " + cec.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  if (!secure) co_return make_plain_stream(std::move(socket));
  auto stream = make_tls_client_stream(std::move(socket), tls.native_handle(), host);
  if (!stream) co_return fail(std::move(stream).error());
  if (auto r1 = co_await (*stream)->handshake(); !r1) co_return fail(std::move(r1).error());
  co_return std::move(*stream);
}

Task<Status> RelayClient::Impl::authenticate(Stream& stream, FrameReader& frames) {
  auto hello_r = co_await frames.next(stream);
  if (!hello_r) co_return fail(std::move(hello_r).error());
  auto hello = std::move(*hello_r);
  if (hello.type != FrameType::ServerHello || hello.body.size() != 1 + kNonceSize) {
    co_return fail("not a relay server");
  }
  if (hello.body[0] != kVersion) {
    co_return fail("relay protocol version " + std::to_string(hello.body[0]) + " not supported");
  }
  auto sig = key.sign(auth_message(hello.body.subspan(1)));
  std::vector<std::uint8_t> out;
  append_frame(out, FrameType::ClientAuth, key.public_key().bytes(), sig);
  if (auto r3 = co_await stream.write_all(out); !r3) {
    co_return fail(std::move(r3).error());
  }
  auto answer_r = co_await frames.next(stream);
  if (!answer_r) co_return fail(std::move(answer_r).error());
  auto answer = std::move(*answer_r);
  if (answer.type == FrameType::AuthFailed) {
    co_return fail("relay refused: " + std::string(answer.body.begin(), answer.body.end()));
  }
  if (answer.type != FrameType::AuthOk) co_return fail("unexpected answer to authentication");
  co_return Status{};
}

Task<std::optional<wisko_base::Error>> RelayClient::Impl::serve(Link& link) {
  auto& stream = *link.stream;
  Inbound in;
  std::atomic<bool> quit{false};
  Finish decrypted, wrote;
  // The same frame reader's bytes go on: datagrams may follow the answer in one read.
  auto unread = link.frames.unread();
  asio::co_spawn(
      read_strand,
      decrypt(stream, std::vector<std::uint8_t>(unread.begin(), unread.end()), in, quit, decrypted),
      asio::detached);
  asio::co_spawn(write_strand, write(stream, quit, wrote), asio::detached);
  std::optional<wisko_base::Error> why;
  std::exception_ptr failed;
  try {
    // The decrypting ends only through the handing over: frames read before the connection
    // ended are handed over first.
    auto ended = co_await (deliver(in) || wrote.wait() || pinger() || stop_token.wait());
    why = wisko_base::Error("relay connection ended");
    if (ended.index() == 0) why = std::get<0>(std::move(ended)).error();
    if (ended.index() == 1) why = std::get<1>(std::move(ended)).error();
    if (ended.index() == 2) why = std::get<2>(std::move(ended)).error();
    if (ended.index() == 3) why.reset();
  } catch (...) {
    failed = std::current_exception();
  }
  quit = true;
  wake.notify_one();
  in.emptied.notify_one();
  stream.shutdown();
  co_await decrypted.wait();
  co_await wrote.wait();
  stream.close();
  if (failed) std::rethrow_exception(failed);
  co_return why;
}

Task<void> RelayClient::Impl::decrypt(Stream& stream, std::vector<std::uint8_t> unread, Inbound& in,
                                      const std::atomic<bool>& quit, Finish& done) {
  wisko_base::Error why("relay connection ended");
  try {
    why = co_await read_ahead(stream, std::move(unread), in, quit);
  } catch (const std::exception& e) {
    why = wisko_base::Error(std::string("relay reader: ") + e.what());
  }
  {
    std::lock_guard lock(in.mu);
    in.ended = std::move(why);
  }
  in.filled.notify_one();
  done.set(Status{});
}

Task<wisko_base::Error> RelayClient::Impl::read_ahead(Stream& stream,
                                                      std::vector<std::uint8_t> unread, Inbound& in,
                                                      const std::atomic<bool>& quit) {
  std::vector<std::uint8_t> cur(std::max(kMinInbound, unread.size())), carry;
  std::copy(unread.begin(), unread.end(), cur.begin());
  std::size_t end = unread.size(), made = 1;
  for (;;) {
    std::size_t whole = 0;
    while (end - whole >= kHeaderSize) {
      std::size_t len = frame_body_length(cur.data() + whole);
      if (len > kMaxBody) co_return wisko_base::Error("relay frame too large");
      if (end - whole < kHeaderSize + len) break;
      whole += kHeaderSize + len;
    }
    if (whole > 0) {
      // The whole frames go; the partial one after them starts the next buffer.
      carry.assign(cur.begin() + static_cast<std::ptrdiff_t>(whole),
                   cur.begin() + static_cast<std::ptrdiff_t>(end));
      std::size_t size = cur.size();
      {
        std::lock_guard lock(in.mu);
        in.full.push_back({std::move(cur), whole});
      }
      in.filled.notify_one();
      cur.clear();
      for (;;) {
        {
          std::lock_guard lock(in.mu);
          if (!in.spare.empty()) {
            cur = std::move(in.spare.back());
            in.spare.pop_back();
          }
        }
        if (!cur.empty()) break;
        if (made < kInboundBuffers) {
          ++made;
          break;
        }
        if (quit) co_return wisko_base::Error("relay connection ended");
        co_await in.emptied.wait();
      }
      if (cur.size() < size) cur.resize(size);
      std::copy(carry.begin(), carry.end(), cur.begin());
      end = carry.size();
    }
    // Room for the whole of the frame being read.
    std::size_t frame = end >= kHeaderSize ? kHeaderSize + frame_body_length(cur.data()) : 0;
    if (frame > cur.size()) cur.resize(frame);
    std::size_t room = cur.size() - end;
    auto n = co_await stream.read_some({cur.data() + end, room});
    if (!n) co_return std::move(n).error();
    end += *n;
    if (*n == room && cur.size() < kMaxInbound) cur.resize(std::min(kMaxInbound, 2 * cur.size()));
  }
}

Task<Status> RelayClient::Impl::deliver(Inbound& in) {
  std::vector<Datagram> batch;
  for (;;) {
    Inbound::Chunk chunk;
    for (;;) {
      {
        std::lock_guard lock(in.mu);
        if (!in.full.empty()) {
          chunk = std::move(in.full.front());
          in.full.pop_front();
          break;
        }
        if (in.ended) co_return fail(*in.ended);
      }
      co_await in.filled.wait();
    }
    // The frames of one read go to the handler together, up to kHandOverBytes of payload at a
    // time; their bodies stay valid until the buffer goes back. A read holds up to 128 KiB, a
    // window's worth on a relay path: the endpoint's acknowledgements for the first part go out
    // (through the writer, on its strand) while the rest is handed over.
    batch.clear();
    std::size_t batch_bytes = 0;
    for (std::size_t at = 0; at < chunk.frames;) {
      if (batch_bytes >= kHandOverBytes) {
        call_handler([&] {
          if (on_datagram) on_datagram(batch);
        });
        batch.clear();
        batch_bytes = 0;
      }
      const std::uint8_t* p = chunk.buf.data() + at;
      std::span<const std::uint8_t> body(p + kHeaderSize, frame_body_length(p));
      at += kHeaderSize + body.size();
      switch (static_cast<FrameType>(p[0])) {
        case FrameType::Recv: {
          if (body.size() < kIdSize) co_return fail("short datagram frame");
          auto from = source_id(body);
          if (!from) break;
          auto payload = body.subspan(kIdSize);
          received_bytes += payload.size();
          batch.push_back({*from, payload});
          batch_bytes += payload.size();
          break;
        }
        case FrameType::Pong:
          pong_seen = true;
          break;
        default:
          co_return fail("unexpected frame " + std::to_string(static_cast<int>(p[0])));
      }
    }
    if (!batch.empty()) {
      call_handler([&] {
        if (on_datagram) on_datagram(batch);
      });
    }
    {
      std::lock_guard lock(in.mu);
      in.spare.push_back(std::move(chunk.buf));
    }
    in.emptied.notify_one();
  }
}

Task<void> RelayClient::Impl::write(Stream& stream, const std::atomic<bool>& quit, Finish& done) {
  Status result;
  try {
    result = co_await writer(stream, quit);
  } catch (const std::exception& e) {
    result = fail(std::string("relay writer: ") + e.what());
  }
  done.set(std::move(result));
}

Task<Status> RelayClient::Impl::writer(Stream& stream, const std::atomic<bool>& quit) {
  std::vector<std::uint8_t> out;
  for (;;) {
    co_await wake.wait();
    if (quit) co_return Status{};
    {
      std::lock_guard lock(mu);
      out.swap(pending);
    }
    space.notify_one();
    if (out.empty()) continue;
    if (auto r6 = co_await stream.write_all(out); !r6) {
      co_return fail(std::move(r6).error());
    }
    out.clear();
  }
}

Task<Status> RelayClient::Impl::pinger() {
  asio::steady_timer timer(strand);
  std::uint64_t n = 0;
  for (;;) {
    timer.expires_after(options.ping_interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pong_seen = false;
    std::array<std::uint8_t, kPingSize> body{};
    ++n;
    for (std::size_t i = 0; i < kPingSize; ++i) body[i] = static_cast<std::uint8_t>(n >> (8 * i));
    {
      std::lock_guard lock(mu);
      append_frame(pending, FrameType::Ping, body);
    }
    wake.notify_one();
    timer.expires_after(options.ping_timeout);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!pong_seen) co_return fail("relay did not answer a ping");
  }
}

Task<void> RelayClient::Impl::run() {
  std::minstd_rand jitter(std::random_device{}());
  auto backoff = options.min_backoff;
  while (!stop_token.is_cancelled()) {
    auto attempt =
        co_await (with_timeout(
                      [this]() -> Task<Result<std::unique_ptr<Link>>> {
                        auto link = std::make_unique<Link>();
                        auto r7 = co_await connect_once();
                        if (!r7) co_return fail(std::move(r7).error());
                        link->stream = std::move(*r7);
                        if (auto r8 = co_await authenticate(*link->stream, link->frames); !r8) {
                          co_return fail(std::move(r8).error());
                        }
                        co_return link;
                      }(),
                      options.connect_timeout, "connecting") ||
                  stop_token.wait());
    if (attempt.index() == 1) break;
    auto& connected = std::get<0>(attempt);
    if (connected) {
      connects++;
      backoff = options.min_backoff;
      {
        std::lock_guard lock(mu);
        last_error.clear();
      }
      kLog.info("relay {} connected", url.text());
      set_state(State::Connected);
      auto why = co_await serve(**connected);
      if (!why) break;  // stopped
      note_error(*why);
      kLog.info("relay {} lost: {}", url.text(), why->chain());
      set_state(State::Connecting);
    } else {
      note_error(connected.error());
      kLog.debug("relay {} not reached: {}", url.text(), connected.error().chain());
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        backoff * std::uniform_real_distribution<double>(0.8, 1.2)(jitter));
    if (!co_await wisko_base::until(wisko_base::sleep_for(wait), stop_token)) break;
    backoff = std::min(backoff * 2, options.max_backoff);
  }
  set_state(State::Stopped);
}

RelayClient::RelayClient(asio::any_io_executor ex, RelayUrl url, SecretKey key,
                         RelayClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(url), std::move(key),
                                   std::move(options))) {
  impl_->prepare_tls();
}

RelayClient::~RelayClient() { stop(); }

void RelayClient::start(DatagramHandler on_datagram, StateHandler on_state) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->state == State::Stopped) return;
    impl_->started = true;
  }
  {
    std::lock_guard lock(impl_->handler_mu);
    if (impl_->handlers_off) return;  // stopped meanwhile
    impl_->on_datagram = std::move(on_datagram);
    impl_->on_state = std::move(on_state);
  }
  asio::co_spawn(
      impl_->strand,
      [impl = impl_]() -> Task<void> {
        try {
          co_await impl->run();
        } catch (const std::exception& e) {
          kLog.error("relay {} client ended: {}", impl->url.text(), e.what());
          impl->set_state(State::Stopped);
        }
      },
      asio::detached);
}

void RelayClient::stop() {
  if (!impl_->stop_token.is_cancelled()) {
    kLog.debug("relay {} client stopping: {} bytes sent, {} received, {} datagrams dropped",
               impl_->url.text(), impl_->sent_bytes.load(), impl_->received_bytes.load(),
               impl_->dropped.load());
  }
  impl_->stop_token.cancel();
  auto& s = *impl_;
  DatagramHandler on_datagram;
  StateHandler on_state;
  bool ended;  // it stopped by itself (it failed): its last report may be the handler under way
  {
    std::unique_lock lock(s.handler_mu);
    if (s.handlers_off) return;
    s.handlers_off = true;  // no handler starts from here on
    {
      std::lock_guard state_lock(s.mu);
      ended = s.state == State::Stopped;
      s.state = State::Stopped;
      s.pending.clear();
    }
    // A handler under way finishes first, unless it is the caller or that last report (which
    // may be waiting for a lock held by whoever lets go of this client).
    auto here = std::this_thread::get_id();
    if (!ended) {
      s.handler_idle.wait(lock, [&] { return !s.in_handler || s.handler_thread == here; });
    }
    if (!s.in_handler) {
      on_datagram = std::move(s.on_datagram);
      on_state = std::move(s.on_state);
    } else if (!ended) {
      on_state = s.on_state;  // the running one stays with the client until it goes
    }
  }
  if (!ended && on_state) on_state(State::Stopped);
}

bool RelayClient::send(const EndpointId& to, std::span<const std::uint8_t> payload) {
  auto r = try_send(to, payload);
  if (r != SendResult::Queued) impl_->dropped++;
  return r == SendResult::Queued;
}

RelayClient::SendResult RelayClient::try_send(const EndpointId& to,
                                              std::span<const std::uint8_t> payload) {
  return try_send_batch(to, payload, payload.size()).rest;
}

Task<void> RelayClient::writable(std::chrono::milliseconds limit) {
  auto impl = impl_;
  co_await wisko_base::with_timeout(impl->space.wait(), limit);
}

RelayClient::State RelayClient::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

const RelayUrl& RelayClient::url() const { return impl_->url; }

std::string RelayClient::last_error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_error;
}

RelayClient::Stats RelayClient::stats() const {
  return {impl_->sent_bytes, impl_->received_bytes, impl_->dropped, impl_->connects};
}

RelayClient::BatchResult RelayClient::try_send_batch(const EndpointId& to,
                                                     std::span<const std::uint8_t> data,
                                                     std::size_t segment) {
  auto& s = *impl_;
  std::size_t step = segment ? segment : data.size();
  if (std::min(step, data.size()) > kMaxPayload) return {0, SendResult::TooLarge};
  std::size_t count = datagram_count(data.size(), segment);
  constexpr std::size_t kOverhead = kHeaderSize + kIdSize;
  BatchResult r;
  bool first;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.state != State::Connected) return {0, SendResult::NotConnected};
    first = s.pending.empty();
    std::size_t room =
        s.options.max_queued_bytes - std::min(s.options.max_queued_bytes, s.pending.size());
    for (; r.queued < count; ++r.queued) {
      auto payload = data.subspan(std::min(r.queued * step, data.size()));
      payload = payload.first(std::min(step, payload.size()));
      if (kOverhead + payload.size() > room) {
        r.rest = SendResult::Full;
        break;
      }
      room -= kOverhead + payload.size();
      append_frame(s.pending, FrameType::Send, to.bytes(), payload);
      bytes += payload.size();
    }
  }
  s.sent_bytes += bytes;
  // The writer takes all that is queued at once: only what finds the queue empty wakes it.
  if (first && r.queued > 0) s.wake.notify_one();
  return r;
}

std::size_t RelayClient::send_batch(const EndpointId& to, std::span<const std::uint8_t> data,
                                    std::size_t segment) {
  auto r = try_send_batch(to, data, segment);
  impl_->dropped += datagram_count(data.size(), segment) - r.queued;
  return r.queued;
}

}  // namespace wisko_p2p
