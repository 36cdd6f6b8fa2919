// The STUN codec against the test vectors of RFC 5769 and its own encoder; what a round of
// requests reads of the datagrams that reach the endpoint's port; the relay server's STUN answer
// over real UDP, to our own requests and to coturn's STUN client, from a host with several
// addresses; and the endpoint's rounds against a STUN server the test plays in a namespace.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>

#include "netns/hosts.hpp"
#include "netns/netns.hpp"
#include "process/child_process.hpp"
#include "relay_fixture.hpp"
#include "stun_limiter.hpp"
#include "wisko_p2p/stun.hpp"

namespace wisko_test::relay_fixture {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace stun = wisko_p2p::stun;

const stun::TransactionId kRfcTransaction = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                             0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.2: an IPv4 success response with SOFTWARE, XOR-MAPPED-ADDRESS 192.0.2.1:32853,
// MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kRfcIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

SocketAddr addr(const char* text) { return parse_socket_addr(text).value(); }

// `message` grown to `size` bytes with distinct comprehension-required attributes nobody knows.
Bytes with_unknown(Bytes message, std::size_t size) {
  for (std::uint16_t type = 0x0100; message.size() + 4 <= size; ++type)
    message.insert(message.end(),
                   {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0});
  message[2] = static_cast<std::uint8_t>((message.size() - stun::kHeaderSize) >> 8);
  message[3] = static_cast<std::uint8_t>(message.size() - stun::kHeaderSize);
  return message;
}

TEST(StunCodec, ReadsTheRfcSampleResponse) {
  auto m = stun::decode(kRfcIpv4Response);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->cls, stun::Class::Success);
  EXPECT_EQ(m->method, stun::kBinding);
  EXPECT_EQ(m->transaction, kRfcTransaction);
  EXPECT_TRUE(m->fingerprint);
  EXPECT_TRUE(m->unknown_required.empty());
  EXPECT_EQ(m->mapped_address(), addr("192.0.2.1:32853"));
}

TEST(StunCodec, RefusesWhatAReceiverMustDrop) {
  auto changed = [](std::size_t at, std::uint8_t value) {
    Bytes b = kRfcIpv4Response;
    b[at] = value;
    return b;
  };
  Bytes cut = kRfcIpv4Response;
  cut.resize(cut.size() - 4);
  Bytes short_attr = stun::binding_request(kRfcTransaction);
  // A MAPPED-ADDRESS whose length leaves the message.
  short_attr.insert(short_attr.end(), {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01});
  short_attr[3] = 8;
  Bytes bad_family = stun::binding_request(kRfcTransaction);
  bad_family.insert(bad_family.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4});
  bad_family[3] = 12;
  Bytes after_fingerprint = kRfcIpv4Response;
  after_fingerprint.insert(after_fingerprint.end(), {0x80, 0x22, 0x00, 0x00});
  after_fingerprint[3] = 0x40;
  const std::pair<const char*, Bytes> cases[] = {
      {"the top bits set", changed(0, 0x81)},
      {"another cookie", changed(4, 0x22)},
      {"a length that does not match", changed(3, 0x38)},
      {"cut short", cut},
      {"an attribute past the end", short_attr},
      {"an unknown address family", bad_family},
      {"a wrong fingerprint", changed(kRfcIpv4Response.size() - 1, 0x97)},
      {"a fingerprint that is not last", after_fingerprint},
      {"a header alone, cut", Bytes(kRfcIpv4Response.begin(), kRfcIpv4Response.begin() + 19)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(stun::decode(bytes)) << name;
}

TEST(StunCodec, SuccessResponsesReadBackTheirAddress) {
  const struct {
    const char* mapped;
    const char* read;
  } cases[] = {
      {"203.0.113.7:3478", "203.0.113.7:3478"},
      {"[2001:db8::1:2]:65535", "[2001:db8::1:2]:65535"},
      // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses.
      {"[::ffff:198.51.100.9]:1", "198.51.100.9:1"},
  };
  for (const auto& c : cases) {
    for (bool fingerprint : {false, true}) {
      auto bytes = stun::binding_success(kRfcTransaction, addr(c.mapped), fingerprint);
      EXPECT_TRUE(stun::looks_like_stun(bytes));
      auto m = stun::decode(bytes);
      ASSERT_TRUE(m) << c.mapped;
      EXPECT_EQ(m->cls, stun::Class::Success);
      EXPECT_EQ(m->transaction, kRfcTransaction);
      EXPECT_EQ(m->fingerprint, fingerprint);
      EXPECT_EQ(m->xor_mapped, addr(c.read)) << c.mapped;
    }
  }
}

TEST(StunCodec, AServerAnswersRequestsOnly) {
  const SocketAddr from = addr("192.0.2.44:5000");
  auto request = stun::binding_request(kRfcTransaction);
  EXPECT_EQ(request.size(), stun::kHeaderSize);
  auto ok = stun::decode(stun::answer(request, from).value()).value();
  EXPECT_EQ(ok.cls, stun::Class::Success);
  EXPECT_EQ(ok.transaction, kRfcTransaction);
  EXPECT_EQ(ok.mapped_address(), from);

  // CHANGE-REQUEST (RFC 5780) is comprehension-required and unknown here: 420 naming it.
  Bytes unknown = request;
  unknown.insert(unknown.end(), {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 6});
  unknown[3] = 8;
  auto refused = stun::decode(stun::answer(unknown, from).value()).value();
  EXPECT_EQ(refused.cls, stun::Class::Error);
  EXPECT_EQ(refused.error_code, 420);
  EXPECT_FALSE(refused.mapped_address());

  Bytes other_method = request;
  other_method[1] = 0x03;  // Allocate
  auto bad = stun::decode(stun::answer(other_method, from).value()).value();
  EXPECT_EQ(bad.error_code, 400);
  EXPECT_EQ(bad.method, 0x003);

  // Indications, responses and what is no STUN get no answer.
  Bytes indication = request;
  indication[1] = 0x11;
  EXPECT_FALSE(stun::answer(indication, from));
  EXPECT_FALSE(stun::answer(kRfcIpv4Response, from));
  EXPECT_FALSE(stun::answer(Bytes{0x00, 'P', 1, 2, 3, 4, 5, 6, 7, 8}, from));
}

TEST(StunCodec, AFloodOfUnknownAttributesKeepsItsListShort) {
  // As long as a STUN message can be: 16,378 distinct types.
  auto flood = with_unknown(stun::binding_request(kRfcTransaction), 65532);
  ASSERT_TRUE(stun::looks_like_stun(flood));
  auto m = stun::decode(flood);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->unknown_required.size(), stun::kMaxUnknownAttributes);
  EXPECT_EQ(m->unknown_required.front(), 0x0100);
  EXPECT_EQ(m->unknown_required.back(), 0x0100 + stun::kMaxUnknownAttributes - 1);
  auto refused = stun::decode(stun::answer(flood, addr("192.0.2.44:5000")).value()).value();
  EXPECT_EQ(refused.error_code, 420);

  // A type that comes again is named once.
  Bytes twice = stun::binding_request(kRfcTransaction);
  twice.insert(twice.end(), {0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0, 0});
  twice[3] = 12;
  EXPECT_EQ(stun::decode(twice).value().unknown_required, (std::vector<std::uint16_t>{3, 4}));
}

TEST(StunRound, ReadsOnlyAnswersFromTheServerToItsOwnRequests) {
  const SocketAddr server = addr("192.0.2.10:3478"), mapped = addr("203.0.113.7:40000"),
                   forged = addr("198.51.100.1:1");
  const stun::TransactionId other{1, 2, 3};
  const Bytes answer = stun::binding_success(kRfcTransaction, mapped, false);
  const Bytes forged_answer = stun::binding_success(kRfcTransaction, forged, true);
  // 64 KiB, as large as an IPv4 datagram may be.
  const Bytes huge = with_unknown(forged_answer, 65504);
  const Bytes untrusted = with_unknown(forged_answer, stun::kMaxDatagram);
  const struct {
    const char* what;
    SocketAddr from;
    std::size_t sock;
    Bytes datagram;
    stun::Intake intake;
  } cases[] = {
      {"64 KiB from a stranger", addr("192.0.2.66:3478"), 0, huge, stun::Intake::Oversized},
      {"64 KiB from the server", server, 0, huge, stun::Intake::Oversized},
      // Read, it would be Unusable.
      {"unknown attributes from a stranger", addr("192.0.2.66:3478"), 0, untrusted,
       stun::Intake::NotAsked},
      {"the round's transaction from the server's host, another port", addr("192.0.2.10:3479"), 0,
       forged_answer, stun::Intake::NotAsked},
      {"to the other socket", server, 1, forged_answer, stun::Intake::NotAsked},
      {"another transaction", server, 0, stun::binding_success(other, forged, false),
       stun::Intake::NotAsked},
      {"no STUN", server, 0, Bytes{0x40, 1, 2, 3}, stun::Intake::NotAsked},
      {"unknown attributes from the server", server, 0, untrusted, stun::Intake::Unusable},
      {"an error", server, 0,
       stun::error_response(kRfcTransaction, stun::kBinding, 400, "Bad Request", {}, false),
       stun::Intake::Unusable},
      {"a request", server, 0, stun::binding_request(kRfcTransaction), stun::Intake::Unusable},
  };
  for (const auto& c : cases) {
    stun::Query q{server, 0, kRfcTransaction, std::nullopt};
    EXPECT_EQ(stun::take_answer({&q, 1}, c.sock, c.from, c.datagram), c.intake) << c.what;
    EXPECT_FALSE(q.mapped) << c.what;
  }

  // The first answer counts; between rounds nothing is read.
  stun::Query q{server, 0, kRfcTransaction, std::nullopt};
  EXPECT_EQ(stun::take_answer({&q, 1}, 0, server, answer), stun::Intake::Mapped);
  EXPECT_EQ(stun::take_answer({&q, 1}, 0, server, forged_answer), stun::Intake::Answered);
  EXPECT_EQ(q.mapped, mapped);
  EXPECT_EQ(stun::take_answer({}, 0, server, answer), stun::Intake::NotAsked);
}

TEST(StunLimiter, EachSourceGetsAFewAnswersASecondAndAFloodRefusesFewOthers) {
  ASSERT_GE(sodium_init(), 0);
  const auto start = std::chrono::steady_clock::now();
  {
    relay::StunLimiter limiter;
    const auto one = addr("192.0.2.1:4000");
    for (unsigned i = 0; i < relay::kStunAnswersPerSource; ++i)
      EXPECT_TRUE(limiter.allow(one, start));
    EXPECT_FALSE(limiter.allow(one, start + 999ms));
    EXPECT_TRUE(limiter.allow(addr("192.0.2.1:4001"), start + 999ms));
    EXPECT_TRUE(limiter.allow(one, start + 1s));
  }
  // 100,000 forged requests in a second, from sources each asking once or until refused; then
  // 1,000 real sources, each refused only where both its counters are full.
  const struct { std::uint32_t sources, each; } floods[] = {{100'000, 1}, {25'000, 4}, {20'000, 5}};
  for (const auto& f : floods) {
    SCOPED_TRACE(std::to_string(f.sources) + " sources asking " + std::to_string(f.each));
    relay::StunLimiter limiter;
    auto source = [](std::uint32_t net, std::uint32_t k) {
      return SocketAddr(asio::ip::address_v4(net | (k & 0xff)),
                        static_cast<std::uint16_t>(1024 + (k >> 8)));
    };
    for (std::uint32_t k = 0; k < f.sources; ++k) {
      for (std::uint32_t i = 0; i < f.each; ++i)
        limiter.allow(source(0xcb007100, k), start);  // 203.0.113.0/24
    }
    int refused = 0;
    for (std::uint32_t k = 0; k < 1000; ++k)
      refused += !limiter.allow(source(0xc6336400, k), start + 900ms);  // 198.51.100.0/24
    EXPECT_LE(refused, 10);
  }
}

class RelayStunTest : public RelayFixture {};

// A UDP socket with a receive time-out, made in namespace `ns` ("" for the test's own).
int udp_socket(const std::string& ns, const SocketAddr& bind_to) {
  auto make = [&] {
    int fd = ::socket(bind_to.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::timeval tv{0, 500'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, bind_to.data(), static_cast<socklen_t>(bind_to.size())) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  return ns.empty() ? make() : wisko_test::run_in_netns(ns, make).value_or(-1);
}

struct Received {
  Bytes bytes;
  SocketAddr from;
};
// The next datagram on `fd`, or nothing after its time-out.
std::optional<Received> receive(int fd) {
  Received r{Bytes(65536), {}};
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  long n =
      ::recvfrom(fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  r.bytes.resize(static_cast<std::size_t>(n));
  std::memcpy(r.from.data(), &from, len);
  r.from.resize(len);
  return r;
}

bool send_to(int fd, const Bytes& b, const SocketAddr& to) {
  return ::sendto(fd, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
         static_cast<long>(b.size());
}

TEST_F(RelayStunTest, EachSourceGetsAFewAnswersASecond) {
  relay::ServerOptions o;
  o.stun = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto& server = start_server(o);
  const SocketAddr stun_at(server.stun_endpoint()->address(), server.stun_endpoint()->port());
  int a = udp_socket("", addr("127.0.0.1:0")), b = udp_socket("", addr("127.0.0.1:0"));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (std::uint8_t i = 0; i < 20; ++i) {
    stun::TransactionId t{};
    t.fill(i);
    ASSERT_TRUE(send_to(a, stun::binding_request(t), stun_at));
  }
  std::size_t answers = 0;
  while (receive(a)) ++answers;
  // Four a second: the 20 requests may fall in two seconds of the count.
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, 8u);
  // Another port of the same address (another endpoint behind the same NAT) is answered.
  ASSERT_TRUE(send_to(b, stun::binding_request(kRfcTransaction), stun_at));
  auto got = receive(b);
  ASSERT_TRUE(got) << "no answer to the second port";
  EXPECT_EQ(stun::decode(got->bytes).value().transaction, kRfcTransaction);
  ::close(a);
  ::close(b);
}

// Forged requests from ever new sources in 127.1.0.0/16, about 100,000 a second, while real
// endpoints ask from fresh ports: each real one is answered, within its retransmits. The sources
// are forged as a stranger would, over a raw socket.
TEST_F(RelayStunTest, ARealSourceIsAnsweredWhileForgedSourcesFlood) {
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "forging sources needs a raw socket (root)";
  relay::ServerOptions o;
  o.stun = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto& server = start_server(o);
  const SocketAddr stun_at(server.stun_endpoint()->address(), server.stun_endpoint()->port());

  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> forged = 0;
  std::thread flood([&] {
    // An IPv4 header (the kernel fills in its length and checksum), a UDP header without a
    // checksum, a Binding request.
    std::array<std::uint8_t, 20 + 8 + stun::kHeaderSize> packet{};
    packet[0] = 0x45;
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    const std::uint32_t to = htonl(INADDR_LOOPBACK);
    std::memcpy(&packet[16], &to, 4);
    const std::uint16_t dport = htons(stun_at.port()), ulen = htons(8 + stun::kHeaderSize);
    std::memcpy(&packet[22], &dport, 2);
    std::memcpy(&packet[24], &ulen, 2);
    auto request = stun::binding_request(kRfcTransaction);
    std::copy(request.begin(), request.end(), packet.begin() + 28);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = to;
    // Bounded: at most 10 s of it, whatever the real endpoints do.
    constexpr std::uint32_t kBatch = 500, kMost = 1'000'000;
    for (std::uint32_t k = 0; !done && k < kMost; k += kBatch) {
      for (std::uint32_t i = k; i < k + kBatch; ++i) {
        const std::uint32_t from = htonl(0x7f010000u | (i / 60000) << 8 | 1);  // 127.1.N.1
        const std::uint16_t sport = htons(static_cast<std::uint16_t>(1024 + i % 60000));
        std::memcpy(&packet[12], &from, 4);
        std::memcpy(&packet[20], &sport, 2);
        packet[28 + 8] = static_cast<std::uint8_t>(i);  // another transaction
        if (::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                     sizeof dest) == static_cast<long>(packet.size()))
          ++forged;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // Once the flood runs, as many fresh sources as a second of it holds, each asking up to three
  // times as an endpoint would.
  for (int i = 0; i < 1000 && forged < 50'000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(forged, 50'000u) << "the flood did not get going";
  constexpr int kReal = 10;
  int answered = 0;
  for (int r = 0; r < kReal; ++r) {
    int fd = udp_socket("", addr("127.0.0.1:0"));
    ASSERT_GE(fd, 0);
    stun::TransactionId t{};
    t.fill(static_cast<std::uint8_t>(0x80 + r));
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_TRUE(send_to(fd, stun::binding_request(t), stun_at));
      auto got = receive(fd);
      if (got && stun::decode(got->bytes).value().transaction == t) {
        ++answered;
        break;
      }
    }
    ::close(fd);
    std::this_thread::sleep_for(100ms);  // the queries span more than one second of the count
  }
  done = true;
  flood.join();
  ::close(raw);
  EXPECT_EQ(answered, kReal) << forged << " forged requests";
}

// The relay's host has two addresses of each family on one link and answers STUN on the
// wildcard address; a client on the link asks each address and accepts only an answer from it.
TEST_F(RelayStunTest, OnAWildcardAddressEachAnswerLeavesFromTheAddressAsked) {
  if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
  auto lab = wisko_test::NetLab::create().value();
  auto host = lab->add_namespace("relay").value(), client = lab->add_namespace("client").value();
  auto link = lab->add_veth(host, client).value();
  for (const char* a : {"10.77.0.1/24", "10.77.0.2/24"})
    ASSERT_TRUE(lab->add_address(host, link.a, a));
  ASSERT_TRUE(lab->add_address(client, link.b, "10.77.0.10/24"));
  for (auto [ns, iface, a] :
       {std::tuple{host, link.a, "fd77::1/64"}, std::tuple{host, link.a, "fd77::2/64"},
        std::tuple{client, link.b, "fd77::10/64"}}) {
    ASSERT_TRUE(lab->run_ok(ns, {"ip", "addr", "add", a, "dev", iface, "nodad"}));
  }
  const struct {
    const char* listen;
    std::vector<const char*> asked;
  } cases[] = {
      {"0.0.0.0", {"10.77.0.1", "10.77.0.2"}},
      // Dual-stack: IPv4 requests come with mapped addresses.
      {"::", {"10.77.0.1", "10.77.0.2", "fd77::1", "fd77::2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    wisko_test::NsRunner runner(host);
    relay::ServerOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.stun = asio::ip::udp::endpoint(asio::ip::make_address(c.listen), stun::kDefaultPort);
    auto started =
        wisko_test::run_in_netns(host, [&] { return relay::Server::start(runner.io(), o); });
    ASSERT_TRUE(started && *started) << (started ? started->error().chain() : "no namespace");
    auto server = std::move(**started);
    for (const char* asked : c.asked) {
      SCOPED_TRACE(asked);
      const SocketAddr to(asio::ip::make_address(asked), stun::kDefaultPort);
      int fd = udp_socket(client, to.address().is_v4() ? addr("0.0.0.0:0") : addr("[::]:0"));
      ASSERT_GE(fd, 0);
      stun::TransactionId t{};
      t.fill(static_cast<std::uint8_t>(asked[std::strlen(asked) - 1]));
      std::optional<Received> got;
      // The neighbours find each other's link addresses first.
      for (int i = 0; i < 6 && !got; ++i) {
        ASSERT_TRUE(send_to(fd, stun::binding_request(t), to));
        got = receive(fd);
      }
      ::close(fd);
      ASSERT_TRUE(got) << "no answer";
      EXPECT_EQ(got->from, to);
      auto m = stun::decode(got->bytes);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->transaction, t);
      EXPECT_EQ(m->mapped_address()->address(),
                asio::ip::make_address(to.address().is_v4() ? "10.77.0.10" : "fd77::10"));
    }
    server->stop();
  }
}

TEST_F(RelayStunTest, TheServerTellsEachSenderItsOwnAddress) {
  relay::ServerOptions o;
  o.stun = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto& server = start_server(o);
  ASSERT_TRUE(server.stun_endpoint());
  asio::io_context io;
  for (std::uint8_t i = 0; i < 3; ++i) {
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    stun::TransactionId t{};
    t.fill(i);
    sock.send_to(asio::buffer(stun::binding_request(t)), *server.stun_endpoint());
    std::array<std::uint8_t, 512> buf{};
    ::timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    long n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "no answer";
    auto m = stun::decode({buf.data(), static_cast<std::size_t>(n)});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transaction, t);
    auto local = sock.local_endpoint();
    EXPECT_EQ(m->mapped_address(), SocketAddr(local.address(), local.port()));
  }
  // Without the option the server has no STUN socket.
  stop_server();
  EXPECT_FALSE(start_server().stun_endpoint());
}

// An endpoint alone in a namespace, whose relay map names 127.0.0.1: the test plays the STUN
// server on 127.0.0.1:3478 (no relay listens), and a stranger on another port.
class EndpointStunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    lab_ = wisko_test::NetLab::create().value();
    ns_ = lab_->add_namespace("stun").value();
    server_ = udp_socket(ns_, addr("127.0.0.1:3478"));
    stranger_ = udp_socket(ns_, addr("127.0.0.1:3479"));
    ASSERT_GE(server_, 0);
    ASSERT_GE(stranger_, 0);
    runner_ = std::make_unique<wisko_test::NsRunner>(ns_);
    EndpointConfig c;
    c.relays = RelayChoice::custom({RelayUrl::parse("https://127.0.0.1:4443/").value()});
    ep_ = wisko_test::bind_sink(*runner_, std::move(c));
  }
  void TearDown() override {
    if (ep_) ep_->close();
    ep_.reset();
    runner_.reset();
    for (int fd : {server_, stranger_})
      if (fd >= 0) ::close(fd);
    lab_.reset();
  }

  // The next Binding request to the server other than one of `seen`'s transaction, within 5 s.
  std::optional<std::pair<stun::TransactionId, SocketAddr>> next_request(
      std::optional<stun::TransactionId> seen = {}) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto got = receive(server_);
      if (!got) continue;
      auto m = stun::decode(got->bytes);
      if (m && m->cls == stun::Class::Request && m->transaction != seen)
        return std::pair(m->transaction, got->from);
    }
    return std::nullopt;
  }
  bool has(const SocketAddr& a) {
    auto all = ep_->addr().ip_addrs();
    return std::find(all.begin(), all.end(), a) != all.end();
  }

  std::unique_ptr<wisko_test::NetLab> lab_;
  std::string ns_;
  int server_ = -1, stranger_ = -1;
  std::unique_ptr<wisko_test::NsRunner> runner_;
  std::shared_ptr<Endpoint> ep_;
};

TEST_F(EndpointStunTest, ARoundTakesTheServersFirstAnswerAndAChangeDuringItBringsAnother) {
  auto first = next_request();
  ASSERT_TRUE(first) << "no Binding request";
  auto [t, endpoint] = *first;
  const SocketAddr forged[] = {addr("198.51.100.1:1001"), addr("198.51.100.2:1002"),
                               addr("198.51.100.3:1003")};
  // 64 KiB of unknown attributes after a forged address, and a plain forged answer, from the
  // stranger; 64 KiB from the server itself.
  ASSERT_TRUE(send_to(stranger_, with_unknown(stun::binding_success(t, forged[0], false), 65504),
                      endpoint));
  ASSERT_TRUE(send_to(stranger_, stun::binding_success(t, forged[1], false), endpoint));
  ASSERT_TRUE(
      send_to(server_, with_unknown(stun::binding_success(t, forged[2], false), 65504), endpoint));
  // The network changes while the round waits for its answer; then the server answers twice.
  runner_->await(ep_->network_change());
  const SocketAddr first_answer = addr("203.0.113.5:5000"),
                   second_answer = addr("203.0.113.6:6000");
  ASSERT_TRUE(send_to(server_, stun::binding_success(t, first_answer, false), endpoint));
  ASSERT_TRUE(send_to(server_, stun::binding_success(t, second_answer, true), endpoint));
  ASSERT_TRUE(wisko_test::within(5s, [&] { return has(first_answer); }))
      << "the first answer is not in the address record";
  EXPECT_FALSE(has(second_answer));
  for (const auto& f : forged) EXPECT_FALSE(has(f)) << socket_addr_text(f);

  // Another round follows at once, not minutes later, and its answer replaces the old one.
  auto again = next_request(t);
  ASSERT_TRUE(again) << "no second round after the network change";
  const SocketAddr moved = addr("203.0.113.9:9000");
  ASSERT_TRUE(send_to(server_, stun::binding_success(again->first, moved, false), again->second));
  EXPECT_TRUE(wisko_test::within(5s, [&] { return has(moved) && !has(first_answer); }));
}

TEST_F(RelayStunTest, CoturnsStunClientReadsTheAnswer) {
  if (auto missing = wisko_test::missing_tools({"turnutils_stunclient"}); !missing.empty())
    GTEST_SKIP() << missing;
  relay::ServerOptions o;
  o.stun = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto& server = start_server(o);
  auto run = wisko_test::run_child(
      {"turnutils_stunclient", "-p", std::to_string(server.stun_endpoint()->port()), "127.0.0.1"},
      std::nullopt, 10s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_status, 0) << run->output;
  EXPECT_NE(run->output.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace wisko_test::relay_fixture
