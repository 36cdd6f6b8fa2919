#pragma once
// Local-network discovery: publishes this endpoint as a `_<service>._udp` service whose instance
// name and TXT record carry the endpoint id, and browses for peers, so that an endpoint known by
// id alone can still be reached on the local network. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_p2p/addr.hpp"

namespace wisko_p2p {

class LocalDiscovery {
 public:
  virtual ~LocalDiscovery() = default;
  // Addresses found for `id` so far.
  virtual std::vector<SocketAddr> addresses_of(const EndpointId& id) const = 0;
  // Waits at most `timeout` for an address of `id`; returns what is known then.
  virtual wisko_base::Task<std::vector<SocketAddr>> wait_for(const EndpointId& id,
                                                             std::chrono::milliseconds timeout) = 0;
  // Publishes again, for a new port or after a network change.
  virtual void republish(std::uint16_t port) = 0;
};

// Starts publishing `id` on `port` under `service` ("wisko" gives `_wisko._udp`) and browsing.
// When the system's mDNS responder cannot be reached, logs one warning and returns nullptr: the
// endpoint then works without local discovery.
std::unique_ptr<LocalDiscovery> start_local_discovery(boost::asio::any_io_executor executor,
                                                      std::string service, EndpointId id,
                                                      std::uint16_t port);

}  // namespace wisko_p2p
