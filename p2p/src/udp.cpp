/*
 * Sends and receives UDP datagrams with plain socket calls, singly or in batches, and asks the
 * kernel about addresses, routes and the loopback MTU. `tune_udp_socket` comes first: it turns on
 * the options whose control messages `read_control` later picks up, namely the segment size of
 * merged datagrams and the address each was sent to. In the other direction `put_source` writes
 * the source address for both `UdpSender` and `SendBatch`. The sends and receives do not block;
 * errors come back as errno values or negative results, except in `SendBatch::flush`, which drops
 * what cannot be sent.
 */
#include "wisko_p2p/udp.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// System headers may lack these names while the running kernel knows the options;
// `tune_udp_socket` finds out at run time.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace wisko_p2p::detail {

namespace {

// 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr int kSocketBuffer = 8 << 20;

// The forced option may exceed the system's limit but needs a privilege. Without it the plain
// option is used, which the kernel caps at that limit.
void set_buffer(int fd, int force_opt, int opt) {
  int v = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force_opt, &v, sizeof v) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
}

// Writes the control message that sends from `from` (nothing for a null or unspecified address,
// or one of another family than the destination's); returns the bytes it took.
std::size_t put_source(cmsghdr* cm, const sockaddr* from, int to_family) {
  if (!from || is_unspecified(from) || from->sa_family != to_family) return 0;
  if (from->sa_family == AF_INET) {
    in_pktinfo pi{};
    // On sending, `ipi_spec_dst` names the source address. The interface index stays zero, which
    // leaves the choice of interface to routing.
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(from)->sin_addr;
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    // The padded size is returned, not CMSG_LEN, since the control length and any following
    // message count in padded units.
    return CMSG_SPACE(sizeof pi);
  }
  if (from->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(from);
    in6_pktinfo pi{};
    pi.ipi6_addr = sin6->sin6_addr;
    // A link-local address is one only on the interface it belongs to.
    pi.ipi6_ifindex = sin6->sin6_scope_id;
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  return 0;
}

// Reads the control messages of a received datagram: its GRO segment size, and into `to`, which
// holds the socket's bound address, the address it was sent to.
std::size_t read_control(msghdr& msg, long n, sockaddr_storage& to) {
  std::size_t segment = 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      // A size not below `n` means a single datagram and is reported as 0. With n = 3000 and seg =
      // 1200 the buffer holds datagrams of 1200, 1200 and 600 bytes.
      if (seg > 0 && seg < n) segment = static_cast<std::size_t>(seg);
    } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
               to.ss_family == AF_INET) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      // Only the address is replaced. The message carries no port, so the one from the bound
      // address stays.
      reinterpret_cast<sockaddr_in*>(&to)->sin_addr = pi.ipi_addr;
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
               to.ss_family == AF_INET6) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
      sin6->sin6_addr = pi.ipi6_addr;
      // The scope is kept for link-local addresses alone; on others it would make one address look
      // different depending on the interface.
      sin6->sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr) ? pi.ipi6_ifindex : 0;
    }
  }
  return segment;
}

}  // namespace

// The flags returned tell which of GRO, GSO and packet info the kernel accepted. Buffer sizes and
// path MTU discovery are best effort and not reported.
UdpOptions tune_udp_socket(int fd, bool v6) {
  UdpOptions o;
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  int one = 1;
  o.gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Probe for GSO support: a zero segment size is accepted by kernels that know the option.
  int zero = 0;
  o.gso = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  // Path MTU discovery needs packets that are never fragmented. On a socket bound to the
  // wildcard address, a host with several addresses must answer from the one it was reached on,
  // which only the destination address of each datagram tells.
  if (v6) {
    int pmtu = IPV6_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
    o.pktinfo = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
  } else {
    int pmtu = IP_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    o.pktinfo = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
  }
  return o;
}

// Makes one sendmsg call and returns 0 or the errno. A `segment` of 0, or one not below `len`,
// sends a single datagram without segmentation.
int UdpSender::send_one(const sockaddr* to, socklen_t tolen, const sockaddr* from,
                        const std::uint8_t* data, std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Zeroed because CMSG_NXTHDR may read the length of the header it steps to. The room is for a
  // segment size and an IPv6 source, the larger of the two kinds.
  alignas(
      cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
  msg.msg_control = control;
  // The full size is needed while the CMSG macros walk the buffer; it is cut to the bytes used
  // before sending.
  msg.msg_controllen = sizeof control;
  std::size_t used = 0;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (segment && segment < len) {
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof seg);
    cm = CMSG_NXTHDR(&msg, cm);
  }
  if (cm) used += put_source(cm, from, to->sa_family);
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  for (;;) {
    if (sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Sends `len` bytes as datagrams of `segment` bytes, the last possibly shorter. On an error `sent`
// tells how much went out, so the caller can resume there. With len = 3000 and segment = 1200 this
// is one call with GSO, or three of 1200, 1200 and 600 bytes; if the second of those fails, `sent`
// is 1200.
int UdpSender::send(const sockaddr* to, socklen_t tolen, const sockaddr* from,
                    const std::uint8_t* data, std::size_t len, std::size_t segment,
                    std::size_t& sent) {
  sent = 0;
  if (segment == 0 || segment >= len) {
    int e = send_one(to, tolen, from, data, len, 0);
    if (e == 0) sent = len;
    return e;
  }
  // Relaxed order is enough, as the flag guards no other data. Threads that meet the failure
  // together just store false twice.
  if (gso_.load(std::memory_order_relaxed)) {
    int e = send_one(to, tolen, from, data, len, segment);
    if (e == 0) {
      sent = len;
      return 0;
    }
    // EIO: the device cannot segment; EINVAL/ENOPROTOOPT: the kernel lacks GSO.
    if (e != EIO && e != EINVAL && e != ENOPROTOOPT && e != EOPNOTSUPP) return e;
    // The same errors come from a source address the host no longer has: only when the first
    // packet alone goes out is segmentation the cause.
    if (int e1 = send_one(to, tolen, from, data, segment, 0); e1 != 0) return e1;
    // The probe was a real packet and counts as sent, so the loop below goes on after it.
    sent = segment;
    gso_.store(false, std::memory_order_relaxed);
  }
  while (sent < len) {
    std::size_t n = std::min(segment, len - sent);
    if (int e = send_one(to, tolen, from, data + sent, n, 0); e != 0) return e;
    sent += n;
  }
  return 0;
}

// `to` must hold the socket's bound address on entry, since `read_control` uses its family and
// port. On failure the result is negative with errno set, and `fromlen` and `segment` are left
// untouched.
long receive_datagram(int fd, std::uint8_t* buf, std::size_t cap, sockaddr_storage& from,
                      socklen_t& fromlen, sockaddr_storage& to, std::size_t& segment) {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The kernel reports the GRO size as an int, although the GSO size on sending is 16 bits wide.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  long n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  fromlen = msg.msg_namelen;
  segment = read_control(msg, n, to);
  return n;
}

// All buffers are allocated once. Slot i owns the bytes from i * kSlotBytes on.
RecvBatch::RecvBatch() : bytes_(kSlots * kSlotBytes), slots_(kSlots), msgs_(kSlots) {}

// Returns the number of datagrams received, or a negative value with errno set. Headers are
// rebuilt on every call because the kernel overwrites their lengths, and `s.to` is reset because
// `at` may have changed it. Each call overwrites what earlier ones received.
int RecvBatch::read(int fd, std::size_t max, const sockaddr* local, socklen_t locallen) {
  max = std::min(max, kSlots);
  for (std::size_t i = 0; i < max; ++i) {
    Slot& s = slots_[i];
    std::memcpy(&s.to, local, std::min<std::size_t>(locallen, sizeof s.to));
    s.iov = {bytes_.data() + i * kSlotBytes, kSlotBytes};
    msghdr& m = msgs_[i].msg_hdr;
    m = {};
    m.msg_name = &s.from;
    m.msg_namelen = sizeof s.from;
    m.msg_iov = &s.iov;
    m.msg_iovlen = 1;
    m.msg_control = s.control;
    m.msg_controllen = sizeof s.control;
    msgs_[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(fd, msgs_.data(), static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  return n;
}

// `i` must be below the count that `read` returned. The result points into the batch, so it holds
// only until the next `read`.
RecvBatch::Datagram RecvBatch::at(std::size_t i) {
  // The control messages are read here rather than in `read`, once for each datagram used.
  mmsghdr& m = msgs_[i];
  Slot& s = slots_[i];
  std::size_t segment = read_control(m.msg_hdr, static_cast<long>(m.msg_len), s.to);
  return {bytes_.data() + i * kSlotBytes, m.msg_len, segment, &s.from,
          m.msg_hdr.msg_namelen,          &s.to};
}

SendBatch::SendBatch() { items_.reserve(kSlots); }

// Returns false and stores nothing when the batch is full or the data or address is too long.
// Otherwise both are copied, so the caller's buffers are free again at once.
bool SendBatch::add(const sockaddr* to, socklen_t tolen, const sockaddr* from,
                    const std::uint8_t* data, std::size_t len) {
  if (full() || len > kMaxBytes || tolen > sizeof(sockaddr_storage)) return false;
  Item& it = items_.emplace_back();
  std::memcpy(&it.to, to, tolen);
  it.tolen = tolen;
  // An unspecified family makes `put_source` write nothing, which leaves the source to the kernel.
  it.from.ss_family = AF_UNSPEC;
  if (from && (from->sa_family == AF_INET || from->sa_family == AF_INET6)) {
    std::memcpy(&it.from, from,
                from->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
  // The length is kept in 8 bits, so `kMaxBytes` must not exceed 255.
  it.len = static_cast<std::uint8_t>(len);
  std::memcpy(it.data, data, len);
  return true;
}

// The headers point into `items_`, which therefore must not change until the last send.
void SendBatch::flush(int fd) {
  std::size_t count = items_.size();
  if (count == 0) return;
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iovs{};
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
  };
  std::array<Control, kSlots> control{};
  for (std::size_t i = 0; i < count; ++i) {
    Item& it = items_[i];
    iovs[i] = {it.data, it.len};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &it.to;
    m.msg_namelen = it.tolen;
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i].bytes;
    m.msg_controllen = sizeof control[i].bytes;
    std::size_t used =
        put_source(CMSG_FIRSTHDR(&m), reinterpret_cast<const sockaddr*>(&it.from), it.to.ss_family);
    m.msg_controllen = used;
    if (used == 0) m.msg_control = nullptr;
  }
  std::size_t done = 0;
  while (done < count) {
    // An error shows only when it hits the first datagram of a call. If the third of five is
    // refused, the first call returns 2, the next fails and skips one, and the last sends the
    // remaining two.
    int n = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A datagram the socket refuses (a full buffer, an unreachable address) is dropped, as one
    // send would drop it; the rest still go.
    done += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  items_.clear();
}

bool is_unspecified(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (a->sa_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  // Families other than IPv4 and IPv6 count as unspecified, so that `put_source` ignores them.
  return true;
}

// Returns 0 when the MTU cannot be read. The socket is only a handle for the ioctl.
std::size_t loopback_mtu() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", sizeof req.ifr_name - 1);
  int rv = ioctl(fd, SIOCGIFMTU, &req);
  close(fd);
  return rv == 0 && req.ifr_mtu > 0 ? static_cast<std::size_t>(req.ifr_mtu) : 0;
}

// A socket that cannot be opened, as on a host without IPv6, stays negative, and `source` then
// gives nothing for that family.
RouteProbe::RouteProbe()
    : v4_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      v6_(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

RouteProbe::~RouteProbe() {
  if (v4_ >= 0) ::close(v4_);
  if (v6_ >= 0) ::close(v6_);
}

std::optional<boost::asio::ip::address> RouteProbe::source(
    const boost::asio::ip::udp::endpoint& to) {
  int fd = to.address().is_v6() ? v6_ : v4_;
  if (fd < 0) return std::nullopt;
  // Connecting a UDP socket only picks the route and the source address.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Both calls must run before the reset below, which clears the address. Look-ups share the
  // socket, so one probe must not serve two threads at once.
  bool found = ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  // A connected socket would keep this source for the next look-up, and its port: the
  // association is dissolved again.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  (void)::connect(fd, &unspec, sizeof unspec);
  if (!found) return std::nullopt;
  if (local.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
    return boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  }
  if (local.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    return boost::asio::ip::address_v6(b, sin6->sin6_scope_id);
  }
  return std::nullopt;
}

// IPv4 addresses are listed in any case, IPv6 ones only when `v6` is set. A failed query gives an
// empty list, and loopback addresses are not filtered out.
std::vector<boost::asio::ip::address> interface_addresses(bool v6) {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have an entry without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      boost::asio::ip::address_v6 a(b);
      // A link-local address is of no use without its interface, which this list does not carry.
      if (a.is_link_local() || a.is_v4_mapped()) continue;
      out.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace wisko_p2p::detail
