#include "wisko_desktop/platform/network_watch.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_raw_socket.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace wisko_desktop::platform {

namespace asio = boost::asio;
using Protocol = asio::generic::raw_protocol;

std::set<std::string> host_addresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.insert(asio::ip::address_v4(bytes).to_string());
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin6_addr, bytes.size());
      asio::ip::address_v6 v6(bytes);
      // Each interface has one whatever the network: it says nothing about a change.
      if (v6.is_link_local()) continue;
      out.insert(v6.to_string());
    }
  }
  ::freeifaddrs(list);
  return out;
}

struct NetworkWatch::Impl {
  explicit Impl(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), socket(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::basic_raw_socket<Protocol, asio::strand<asio::any_io_executor>> socket;
  std::set<std::string> last;  // on the strand
  bool closed = false;         // on the strand
};

wisko_base::Result<std::shared_ptr<NetworkWatch>> NetworkWatch::open(
    asio::any_io_executor executor) {
  auto impl = std::make_shared<Impl>(std::move(executor));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  boost::system::error_code ec;
  impl->socket.open(Protocol(AF_NETLINK, NETLINK_ROUTE), ec);
  if (!ec) impl->socket.bind(Protocol::endpoint(&local, sizeof local), ec);
  if (ec) {
    return wisko_base::fail(wisko_base::Error(ec.message()).context("network announcements"));
  }
  // Taken after the socket listens, so that no change falls between the two.
  impl->last = host_addresses();
  return std::shared_ptr<NetworkWatch>(new NetworkWatch(std::move(impl)));
}

NetworkWatch::NetworkWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void NetworkWatch::close() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->closed = true;
    boost::system::error_code ignored;
    impl->socket.close(ignored);
  });
}

namespace {

// Runs on the watch's strand, as does `close`.
wisko_base::Task<bool> receive_change(std::shared_ptr<NetworkWatch::Impl> impl) {
  std::array<char, 16384> buffer;
  for (;;) {
    if (impl->closed) co_return false;
    auto [ec, n] = co_await impl->socket.async_receive(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
    if (impl->closed) co_return false;
    // ENOBUFS: the kernel dropped announcements it had no room for; the addresses still say
    // whether something changed.
    if (ec && ec != std::errc::no_buffer_space) co_return false;
    // What the messages say is not needed: the addresses are read as they stand now.
    auto now = host_addresses();
    if (now == impl->last) continue;
    impl->last = std::move(now);
    co_return true;
  }
}

}  // namespace

wisko_base::Task<bool> NetworkWatch::next_change() {
  auto receiving = receive_change(impl_);
  co_return co_await asio::co_spawn(impl_->strand, std::move(receiving), asio::use_awaitable);
}

}  // namespace wisko_desktop::platform
