// Batched UDP reads and writes on loopback sockets: many datagrams read with one call, each with
// its source and the local address it came to, and queued datagrams sent with one call from the
// local addresses they name.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "wisko_p2p/udp.hpp"

namespace {

using wisko_p2p::detail::RecvBatch;
using wisko_p2p::detail::SendBatch;

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

std::string ip_of(const sockaddr_storage& ss) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  return text;
}

std::uint16_t port_of(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

// A UDP socket bound to `ip` (port chosen by the system), closed at the end.
class Socket {
 public:
  explicit Socket(const char* ip) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto sa = v4(ip, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    socklen_t len = sizeof bound_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound_), &len);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  const sockaddr_in& bound() const { return bound_; }
  std::uint16_t port() const { return ntohs(bound_.sin_port); }
  void send_to(const char* ip, std::uint16_t port, const std::string& data) const {
    auto to = v4(ip, port);
    ASSERT_EQ(
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }
  // Waits (a generous while: the machine may be busy) until a datagram can be read.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
  }

 private:
  int fd_;
  sockaddr_in bound_{};
};

TEST(RecvBatchTest, ReadsWhatWaitsInOneCallWithSourcesAndDestinations) {
  // A wildcard socket as the endpoint binds, reached at several loopback addresses.
  Socket rx("0.0.0.0");
  wisko_p2p::detail::tune_udp_socket(rx.fd(), false);
  struct Case {
    const char* from_ip;
    const char* to_ip;
    std::size_t size;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 10},     {"127.0.0.2", "127.0.0.5", 1},
      {"127.0.0.3", "127.0.0.6", 1200},   {"127.0.0.1", "127.0.0.7", 60'000},
      {"127.0.0.4", "127.0.0.1", 65'507}, {"127.0.0.2", "127.0.0.8", 333},
  };
  std::vector<std::unique_ptr<Socket>> senders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    senders.push_back(std::make_unique<Socket>(cases[i].from_ip));
    senders.back()->send_to(cases[i].to_ip, rx.port(),
                            std::string(cases[i].size, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(rx.readable());
  RecvBatch batch;
  // At most what is asked for, the rest left waiting in order.
  const auto& local = rx.bound();
  ASSERT_EQ(batch.read(rx.fd(), 2, reinterpret_cast<const sockaddr*>(&local), sizeof local), 2);
  std::vector<RecvBatch::Datagram> got{batch.at(0), batch.at(1)};
  RecvBatch rest;
  int n = rest.read(rx.fd(), RecvBatch::kSlots, reinterpret_cast<const sockaddr*>(&local),
                    sizeof local);
  ASSERT_EQ(n, static_cast<int>(std::size(cases)) - 2);
  for (int i = 0; i < n; ++i) got.push_back(rest.at(static_cast<std::size_t>(i)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& d = got[i];
    ASSERT_EQ(d.len, cases[i].size);
    EXPECT_EQ(d.segment, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data), d.len),
              std::string(cases[i].size, static_cast<char>('a' + i)));
    EXPECT_EQ(d.fromlen, sizeof(sockaddr_in));
    EXPECT_EQ(ip_of(*d.from), cases[i].from_ip);
    EXPECT_EQ(port_of(*d.from), senders[i]->port());
    EXPECT_EQ(ip_of(*d.to), cases[i].to_ip);
    EXPECT_EQ(port_of(*d.to), rx.port());
  }
  // Nothing left: no datagram, and the call says so at once.
  errno = 0;
  EXPECT_EQ(batch.read(rx.fd(), RecvBatch::kSlots, reinterpret_cast<const sockaddr*>(&local),
                       sizeof local),
            -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SendBatchTest, SendsWhatIsQueuedFromTheAddressesItNames) {
  Socket tx("0.0.0.0");
  wisko_p2p::detail::tune_udp_socket(tx.fd(), false);
  Socket rx("127.0.0.1");
  auto to = v4("127.0.0.1", rx.port());
  // Null and unspecified: the system picks (127.0.0.1 towards 127.0.0.1).
  struct Case {
    const char* from_ip;  // nullptr: no source given
    const char* seen_ip;
  };
  const Case cases[] = {{"127.0.0.9", "127.0.0.9"},
                        {nullptr, "127.0.0.1"},
                        {"0.0.0.0", "127.0.0.1"},
                        {"127.0.0.10", "127.0.0.10"}};
  SendBatch batch;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto from = v4(cases[i].from_ip ? cases[i].from_ip : "0.0.0.0", 0);
    std::uint8_t data[10] = {0, 'Q', static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(batch.add(reinterpret_cast<sockaddr*>(&to), sizeof to,
                          cases[i].from_ip ? reinterpret_cast<sockaddr*>(&from) : nullptr, data,
                          sizeof data));
  }
  // A datagram longer than a slot is refused rather than cut.
  std::uint8_t big[SendBatch::kMaxBytes + 1] = {};
  EXPECT_FALSE(batch.add(reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, big, sizeof big));
  batch.flush(tx.fd());
  EXPECT_TRUE(batch.empty());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rx.readable());
    std::uint8_t buf[64];
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    auto n = ::recvfrom(rx.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(buf[1], 'Q');
    EXPECT_EQ(buf[2], i);
    EXPECT_EQ(ip_of(from), cases[i].seen_ip);
    EXPECT_EQ(port_of(from), tx.port());
  }
  // Bounded: once full, nothing more is queued until it is sent.
  std::uint8_t data[10] = {};
  for (std::size_t i = 0; i < SendBatch::kSlots; ++i)
    ASSERT_TRUE(batch.add(reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, data, sizeof data));
  EXPECT_TRUE(batch.full());
  EXPECT_FALSE(batch.add(reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, data, sizeof data));
  batch.flush(tx.fd());
  EXPECT_TRUE(batch.empty());
}

}  // namespace
