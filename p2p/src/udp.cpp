#include "udp.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace wisko_p2p::detail {

namespace {

constexpr int kSocketBuffer = 8 << 20;

void set_buffer(int fd, int force_opt, int opt) {
  int v = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force_opt, &v, sizeof v) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
}

}  // namespace

UdpOptions tune_udp_socket(int fd, bool v6) {
  UdpOptions o;
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  int one = 1;
  o.gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Probe for GSO support: a zero segment size is accepted by kernels that know the option.
  int zero = 0;
  o.gso = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  // Path MTU discovery needs packets that are never fragmented.
  if (v6) {
    int pmtu = IPV6_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    int pmtu = IP_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  return o;
}

int UdpSender::send_one(const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
                        std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
  if (segment && segment < len) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    if (sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int UdpSender::send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                    std::size_t segment, std::size_t& sent) {
  sent = 0;
  if (segment == 0 || segment >= len) {
    int e = send_one(to, tolen, data, len, 0);
    if (e == 0) sent = len;
    return e;
  }
  if (gso_.load(std::memory_order_relaxed)) {
    int e = send_one(to, tolen, data, len, segment);
    if (e == 0) {
      sent = len;
      return 0;
    }
    // EIO: the device cannot segment; EINVAL/ENOPROTOOPT: the kernel lacks GSO.
    if (e != EIO && e != EINVAL && e != ENOPROTOOPT && e != EOPNOTSUPP) return e;
    gso_.store(false, std::memory_order_relaxed);
  }
  while (sent < len) {
    std::size_t n = std::min(segment, len - sent);
    if (int e = send_one(to, tolen, data + sent, n, 0); e != 0) return e;
    sent += n;
  }
  return 0;
}

long receive_datagram(int fd, std::uint8_t* buf, std::size_t cap, sockaddr_storage& from,
                      socklen_t& fromlen, std::size_t& segment) {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 2]{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  long n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  fromlen = msg.msg_namelen;
  segment = 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0 && seg < n) segment = static_cast<std::size_t>(seg);
    }
  }
  return n;
}

std::size_t loopback_mtu() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", sizeof req.ifr_name - 1);
  int rv = ioctl(fd, SIOCGIFMTU, &req);
  close(fd);
  return rv == 0 && req.ifr_mtu > 0 ? static_cast<std::size_t>(req.ifr_mtu) : 0;
}

std::optional<boost::asio::ip::address> route_source(const boost::asio::ip::udp::endpoint& to) {
  int fd = ::socket(to.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<boost::asio::ip::address> out;
  // Connecting a UDP socket only picks the route and the source address.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (local.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
      out = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (local.ss_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      out = boost::asio::ip::address_v6(b, sin6->sin6_scope_id);
    }
  }
  ::close(fd);
  return out;
}

std::vector<boost::asio::ip::address> interface_addresses(bool v6) {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      boost::asio::ip::address_v6 a(b);
      if (a.is_link_local() || a.is_v4_mapped()) continue;
      out.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace wisko_p2p::detail
