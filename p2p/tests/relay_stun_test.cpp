// The STUN codec against the test vectors of RFC 5769 and its own encoder, and the relay
// server's STUN answer over real UDP, to our own requests and to coturn's STUN client.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "process/child_process.hpp"
#include "relay_fixture.hpp"
#include "stun.hpp"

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

class RelayStunTest : public RelayFixture {};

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
