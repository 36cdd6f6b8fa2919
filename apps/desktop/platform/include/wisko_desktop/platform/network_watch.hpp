#pragma once
// Changes of this host's network, as the kernel announces them: the addresses that the
// interfaces carry. The announcements come on a route netlink socket of the network namespace
// of the thread that opens the watch.
//
// `next_change` and `close` may be called from any thread; `next_change` is awaited by one task
// at a time.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <set>
#include <string>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"

namespace wisko_desktop::platform {

// The addresses of the interfaces that are up, IPv4 and IPv6 except link-local, as texts.
std::set<std::string> host_addresses();

class NetworkWatch {
 public:
  // Fails with "network announcements" over the system's error when the socket cannot be had.
  static wisko_base::Result<std::shared_ptr<NetworkWatch>> open(
      boost::asio::any_io_executor executor);
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // Completes with true once the set of `host_addresses` differs from the one at the opening or
  // at the last change told; false once the watch is closed or the socket failed.
  wisko_base::Task<bool> next_change();
  // Ends a waiting `next_change` (with false) and every later one.
  void close();

  struct Impl;

 private:
  explicit NetworkWatch(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wisko_desktop::platform
