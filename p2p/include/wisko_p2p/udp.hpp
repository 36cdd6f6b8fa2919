#pragma once
// UDP plumbing for the endpoint: socket options (large buffers, GSO, GRO, no fragmentation,
// destination addresses), batched send and receive, and the local interface addresses.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace wisko_p2p::detail {

struct UdpOptions {
  bool gso = false;      // UDP_SEGMENT on send
  bool gro = false;      // UDP_GRO on receive
  bool pktinfo = false;  // each datagram tells the local address it came to
};

// Applies buffer sizes, offloads and destination addresses to a bound UDP socket; what the
// kernel lacks is left off.
UdpOptions tune_udp_socket(int fd, bool v6);

class UdpSender {
 public:
  UdpSender(int fd, bool gso) : fd_(fd), gso_(gso) {}
  // Sends `len` bytes holding packets of `segment` bytes each (the last may be shorter) to `to`,
  // from the local address `from` (its port is ignored; null or unspecified: the system picks,
  // as it does on a socket bound to the wildcard address). Returns 0, or the errno of the first
  // packet that could not be sent (EAGAIN when the socket buffer is full; `sent` then tells how
  // many bytes went out).
  int send(const sockaddr* to, socklen_t tolen, const sockaddr* from, const std::uint8_t* data,
           std::size_t len, std::size_t segment, std::size_t& sent);

 private:
  int send_one(const sockaddr* to, socklen_t tolen, const sockaddr* from, const std::uint8_t* data,
               std::size_t len, std::size_t segment);
  int fd_;
  std::atomic<bool> gso_;
};

// Receives one datagram, possibly several coalesced by GRO; `segment` is their size (the last
// may be shorter), or 0 when there is one. `to` holds the socket's bound address on entry; its
// address becomes the one the datagram was sent to when the system tells it (with `pktinfo`
// on). Returns the byte count, or -1 with errno set.
long receive_datagram(int fd, std::uint8_t* buf, std::size_t cap, sockaddr_storage& from,
                      socklen_t& fromlen, sockaddr_storage& to, std::size_t& segment);

// Whether `a` is the unspecified address of its family (a wildcard bound address).
bool is_unspecified(const sockaddr* a);

// The MTU of the loopback interface, or 0 when it cannot be read.
std::size_t loopback_mtu();

// Route look-ups in the network namespace the probe was made in. A socket belongs to the
// namespace of the thread that opens it, and the threads that later ask may sit in another one;
// so the endpoint makes its probe when it binds, beside its own sockets. Not thread-safe.
class RouteProbe {
 public:
  // One socket per family; a family the system lacks has no routes.
  RouteProbe();
  ~RouteProbe();
  RouteProbe(const RouteProbe&) = delete;
  RouteProbe& operator=(const RouteProbe&) = delete;

  // The local address the system would send from to reach `to` (nothing is sent), or nothing
  // when there is no route.
  std::optional<boost::asio::ip::address> source(const boost::asio::ip::udp::endpoint& to);

 private:
  int v4_ = -1;
  int v6_ = -1;
};

// Addresses of the local interfaces that are up: IPv4 and, when `v6`, IPv6 except link-local.
std::vector<boost::asio::ip::address> interface_addresses(bool v6);

}  // namespace wisko_p2p::detail
