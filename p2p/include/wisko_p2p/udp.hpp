#pragma once
// UDP plumbing for the endpoint: socket options (large buffers, GSO, GRO, no fragmentation,
// destination addresses), batched send and receive, and the local interface addresses.

#include <sys/socket.h>
#include <sys/uio.h>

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

// Datagrams read from one socket with one system call, into buffers made once. Each buffer holds
// one datagram, or several that GRO coalesced: a flood of small datagrams costs one call for many.
class RecvBatch {
 public:
  static constexpr std::size_t kSlots = 16, kSlotBytes = 65536;
  struct Datagram {
    const std::uint8_t* data;
    std::size_t len;
    std::size_t segment;  // as receive_datagram's
    const sockaddr_storage* from;
    socklen_t fromlen;
    const sockaddr_storage* to;  // as receive_datagram's
  };
  RecvBatch();
  // Reads at most `max` (up to kSlots) of the datagrams waiting on `fd` without blocking; `local`
  // is the socket's bound address. Returns how many, or -1 with errno set (EAGAIN: none).
  int read(int fd, std::size_t max, const sockaddr* local, socklen_t locallen);
  // The `i`th datagram of the last read (once each: it reads the control messages).
  Datagram at(std::size_t i);

 private:
  struct Slot {
    sockaddr_storage from, to;
    alignas(cmsghdr) char control[64];
    iovec iov;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Slot> slots_;
  std::vector<mmsghdr> msgs_;
};

// Small datagrams queued to leave one socket with one system call, each from the local address
// it names. The queue holds at most kSlots; nothing it queues grows it.
class SendBatch {
 public:
  static constexpr std::size_t kSlots = 64, kMaxBytes = 16;
  SendBatch();
  // Queues `data` to `to` from `from` (as UdpSender::send's); false when full or too long.
  bool add(const sockaddr* to, socklen_t tolen, const sockaddr* from, const std::uint8_t* data,
           std::size_t len);
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() == kSlots; }
  void swap(SendBatch& other) { items_.swap(other.items_); }
  // Sends what is queued on `fd`, dropping what the socket buffer cannot take, and empties the
  // queue.
  void flush(int fd);

 private:
  struct Item {
    sockaddr_storage to, from;
    socklen_t tolen;
    std::uint8_t len;
    std::uint8_t data[kMaxBytes];
  };
  std::vector<Item> items_;
};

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
