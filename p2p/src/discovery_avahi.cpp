#include "wisko_base/log.hpp"
#include "wisko_p2p/discovery.hpp"

namespace wisko_p2p {

std::unique_ptr<LocalDiscovery> start_local_discovery(boost::asio::any_io_executor, std::string,
                                                      EndpointId, std::uint16_t) {
  wisko::log::Logger("wisko_p2p::discovery").warn("local discovery is not available in this build");
  return nullptr;
}

}  // namespace wisko_p2p
