/*
 * Translates the node's settings into those of the p2p endpoint: `endpoint_config` takes its
 * transport part from `transport`, and the peer stream limit, the sole protocol name and the
 * discovery service are fixed here, not read from the config.
 */
#include "wisko_core/config.hpp"

#include "protocol.hpp"

namespace wisko_core {

wisko_p2p::TransportConfig NodeConfig::transport() const {
  wisko_p2p::TransportConfig out;
  out.idle_timeout = idle_timeout;
  out.keep_alive = keep_alive;
  out.max_peer_bidi_streams = 256;
  out.stream_receive_window = stream_receive_window;
  out.connection_receive_window = receive_window;
  out.send_window = send_window;
  return out;
}

wisko_p2p::EndpointConfig endpoint_config(const NodeConfig& config) {
  wisko_p2p::EndpointConfig out;
  out.secret_key = config.secret_key;
  out.alpns = {std::string(kProtocolName)};
  out.relays = config.relays;
  out.transport = config.transport();
  out.bind_port = config.bind_port;
  out.local_discovery = config.mdns;
  out.discovery_service = "wisko";
  return out;
}

}  // namespace wisko_core
