/*
 * Carries a known byte pattern from one endpoint to another and lets a test judge what arrived.
 * `send_with` writes the pattern on a new stream, `PatternSink` checks it at the far end and sends
 * back nine bytes, and these come home as a `SinkAnswer` for `delivered`. A host must be bound
 * before it connects or gives out its address, since both need its endpoint. Test threads block on
 * futures while the endpoint work runs on the runner's threads; a send under way shares only its
 * `Progress` with the test.
 */
#include "netns/hosts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "fake_directory/test_pki.hpp"
#include "files/files.hpp"

namespace wisko_test {

namespace asio = boost::asio;
using wisko_base::fail;
using wisko_base::Task;
using namespace wisko_p2p;

namespace {

// Reads each stream to its end, checks every byte against the pattern, answers with the count
// and whether all matched.
class PatternSink : public ProtocolHandler {
 public:
  // Takes streams one after another: the next is accepted only once this one is answered. A failed
  // accept_bi ends the handler as a success.
  Task<Status> accept(Connection c) override {
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return Status{};
      std::vector<std::uint8_t> buf(1 << 16);
      // The offset runs on across reads, so the check does not depend on how the stream is cut
      // into pieces.
      std::uint64_t at = 0;
      bool same = true;
      for (;;) {
        auto n = co_await s->recv.read(buf);
        // A failed read ends the loop just as the end of the stream does; the count then covers
        // what came before it.
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) same &= buf[i] == pattern(at + i);
        at += *n;
      }
      std::vector<std::uint8_t> answer(9);
      // Lowest byte first: a count of 1 << 20 (0x100000) puts 0x10 in answer[2] and 0 in the other
      // seven.
      for (int i = 0; i < 8; ++i) answer[i] = static_cast<std::uint8_t>(at >> (8 * i));
      answer[8] = same ? 1 : 0;
      (void)co_await s->send.write_all(answer);
      (void)co_await s->send.finish();
    }
  }
  std::string_view name() const override { return "sink"; }
};

// A total of 0 skips the loop and only finishes the stream. The first failed step ends the send
// with its error.
Task<Result<SinkAnswer>> send_with(Connection c, std::uint64_t total, SendOptions o,
                                   std::shared_ptr<PatternSend::Progress> progress) {
  auto s = co_await c.open_bi();
  if (!s) co_return fail(s.error());
  std::vector<std::uint8_t> chunk(o.chunk);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto& written = progress->written;
  while (written < total) {
    // While the tail is held nothing is written and the flag is polled. With 1 << 20 bytes, 64 KiB
    // chunks and a hold of 65536, the send stops at 983040 until released.
    if (o.hold_tail > 0 && !progress->released && written + o.hold_tail >= total) {
      pause.expires_after(o.hold_poll);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // The last chunk may be short: 150000 bytes in chunks of 65536 go as 65536, 65536 and 18928.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(o.chunk, total - written));
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(written + i);
    if (auto w = co_await s->send.write_all(std::span(chunk).first(n)); !w) {
      co_return fail(w.error());
    }
    // Advanced only after write_all succeeds. It tells what the stream took, not what the sink has
    // read.
    written += n;
    if (o.pace.count() > 0) {
      pause.expires_after(o.pace);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  // The sink answers only after the end of the stream, so finishing must come before the read, or
  // both sides would wait.
  if (auto f = co_await s->send.finish(); !f) co_return fail(f.error());
  std::vector<std::uint8_t> answer(9);
  if (auto r = co_await s->recv.read_exact(answer); !r) co_return fail(r.error());
  SinkAnswer out;
  // Widened before the shift, because shifting an int by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) out.count |= static_cast<std::uint64_t>(answer[i]) << (8 * i);
  out.same = answer[8] == 1;
  co_return out;
}

}  // namespace

// False also when no path is selected, so false alone does not prove a direct path.
bool selected_is_relay(const Connection& c) {
  for (const auto& p : c.paths()) {
    if (p.selected) return std::holds_alternative<RelayUrl>(p.remote);
  }
  return false;
}

// The lambda may use the locals by reference because this thread waits for the promise before it
// returns.
std::shared_ptr<Endpoint> bind_sink(NsRunner& runner, EndpointConfig config) {
  std::promise<std::shared_ptr<Endpoint>> made;
  asio::post(runner.io(), [&] {
    auto ep = Endpoint::bind(runner.io().get_executor(), std::move(config));
    // The handler is set before the promise is fulfilled, so no caller gets an endpoint without
    // its sink.
    if (ep) (*ep)->set_handler("wisko/1", std::make_shared<PatternSink>());
    made.set_value(ep ? *ep : nullptr);
  });
  auto ep = made.get_future().get();
  if (!ep) throw std::runtime_error("bind failed");
  return ep;
}

// Nobody else holds this Progress, so nothing can release a held tail: leave hold_tail at 0 here
// and use start_send for a hold.
Task<Result<SinkAnswer>> send_pattern(Connection c, std::uint64_t total, SendOptions options) {
  return send_with(std::move(c), total, options, std::make_shared<PatternSend::Progress>());
}

// May be called again after a timeout, but not after an answer: get() empties the future.
Result<SinkAnswer> PatternSend::wait(std::chrono::seconds limit) {
  if (done_.wait_for(limit) != std::future_status::ready) return fail("not done in time");
  return done_.get();
}

::testing::AssertionResult delivered(const Result<SinkAnswer>& answer, std::uint64_t total) {
  if (!answer) return ::testing::AssertionFailure() << answer.error().chain();
  if (!answer->same) {
    return ::testing::AssertionFailure() << "the sink saw other bytes than were sent";
  }
  if (answer->count != total) {
    return ::testing::AssertionFailure()
           << "the sink counted " << answer->count << " bytes of " << total;
  }
  return ::testing::AssertionSuccess();
}

// A second bind keeps the threads and replaces the endpoint.
void NetnsHost::bind(EndpointConfig config) {
  if (!runner_) runner_ = std::make_unique<NsRunner>(ns_);
  ep_ = bind_sink(*runner_, std::move(config));
}

// Needs a bound endpoint; make_address throws when `ip` is not an address.
EndpointAddr NetnsHost::at(std::string_view ip) const {
  EndpointAddr addr{ep_->id(), {}};
  addr.add(SocketAddr(asio::ip::make_address(ip), ep_->port()));
  return addr;
}

EndpointAddr NetnsHost::by_relay(const RelayUrl& relay) const {
  EndpointAddr addr{ep_->id(), {}};
  addr.add(relay);
  return addr;
}

// The name must be the one bind_sink sets its handler for.
Result<Connection> NetnsHost::connect(const EndpointAddr& to) {
  return await(ep_->connect(to, "wisko/1"));
}

Result<SinkAnswer> NetnsHost::send(Connection c, std::uint64_t total, SendOptions options,
                                   std::chrono::seconds limit) {
  return await(send_pattern(std::move(c), total, options), limit);
}

// The coroutine and the PatternSend each own the Progress, so either may outlive the other.
PatternSend NetnsHost::start_send(Connection c, std::uint64_t total, SendOptions options) {
  auto progress = std::make_shared<PatternSend::Progress>();
  auto done = asio::co_spawn(runner_->io(), send_with(std::move(c), total, options, progress),
                             asio::use_future);
  return PatternSend(std::move(progress), std::move(done));
}

NetnsRelay::NetnsRelay(NetLab& lab, std::string ns, std::string ip, std::string program,
                       std::filesystem::path cert, std::filesystem::path key)
    : lab_(lab),
      ns_(std::move(ns)),
      ip_(std::move(ip)),
      program_(std::move(program)),
      cert_(std::move(cert)),
      key_(std::move(key)),
      url_(RelayUrl::parse("https://" + ip_ + ":4443/").value()) {}

Status NetnsRelay::start(const std::vector<std::string>& extra, std::string_view ready) {
  std::vector<std::string> argv{program_,       "--listen",  ip_ + ":4443", "--tls-cert",
                                cert_.string(), "--tls-key", key_.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // A log of its own for each start, so that the one before stays to be read.
  ++starts_;
  // The first start writes relay.log, the second relay2.log; spawn would empty a log whose label
  // came again.
  auto label = starts_ == 1 ? std::string("relay") : "relay" + std::to_string(starts_);
  // Kept before the wait, so that `stop` reaches the program even when the ready line never comes.
  id_ = WISKO_TRY(lab_.spawn(ns_, argv, label));
  return lab_.wait_for_log(id_, ready, std::chrono::seconds(10));
}

// Throws before the first start: id_ is still -1, which is no child's index.
void NetnsRelay::stop() { lab_.stop(id_); }

Result<std::unique_ptr<NetnsTopology>> NetnsTopology::create() {
  auto lab = WISKO_TRY(NetLab::create());
  return std::unique_ptr<NetnsTopology>(new NetnsTopology(std::move(lab)));
}

NetnsTopology::~NetnsTopology() {
  // Separate passes, so that every host's threads still run while any endpoint closes. A host
  // never bound has no endpoint.
  for (auto& h : hosts_) {
    if (h->ep_) h->ep_->close();
  }
  for (auto& h : hosts_) h->ep_.reset();
  for (auto& h : hosts_) h->runner_.reset();
  lab_.reset();
  if (relay_) ::unsetenv("SSL_CERT_FILE");
}

// The topology owns the host; the pointer stays good as more are added, since the vector holds
// pointers.
Result<NetnsHost*> NetnsTopology::add_host(std::string_view label) {
  auto ns = WISKO_TRY(lab_->add_namespace(label));
  hosts_.push_back(std::make_unique<NetnsHost>(std::move(ns)));
  return hosts_.back().get();
}

void NetnsTopology::bind_hosts(const EndpointConfig& config) {
  for (auto& h : hosts_) {
    auto c = config;
    // Replaces any key the given config carries.
    c.secret_key = SecretKey::generate();
    h->bind(std::move(c));
  }
}

Result<NetnsRelay*> NetnsTopology::add_relay(const std::string& ns, const std::string& ip,
                                             std::string program,
                                             const std::vector<std::string>& extra) {
  auto pki_dir = lab_->dir() / "pki";
  auto pki = WISKO_TRY(make_test_pki(pki_dir));
  // The certificate names the IP address itself, because the relay's URL has that address as its
  // host.
  auto identity = WISKO_TRY(issue_test_identity(pki_dir, "relay", "IP:" + ip));
  auto cert = lab_->dir() / "relay.crt", key = lab_->dir() / "relay.key";
  write_file(cert, identity.cert_pem);
  write_file(key, identity.key_pem);
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  // Stored before the start, so that the destructor unsets SSL_CERT_FILE even when the start
  // fails. A second call replaces the relay and ends the first pointer's use.
  relay_ = std::make_unique<NetnsRelay>(*lab_, ns, ip, std::move(program), cert, key);
  WISKO_TRY(relay_->start(extra));
  return relay_.get();
}

}  // namespace wisko_test
