#include "wisko_core/config.hpp"

#include "wisko_core/protocol.hpp"

namespace wisko_core {

wisko_p2p::RelayChoice RelayChoice::to_endpoint() const {
  switch (kind) {
    case Kind::Default:
      return wisko_p2p::RelayChoice::default_relays();
    case Kind::Custom:
      return wisko_p2p::RelayChoice::custom(urls);
    case Kind::Disabled:
      break;
  }
  return wisko_p2p::RelayChoice::disabled();
}

wisko_p2p::EndpointConfig endpoint_config(const NodeConfig& config) {
  wisko_p2p::EndpointConfig out;
  out.secret_key = config.secret_key;
  out.alpns = {std::string(kProtocolName)};
  out.relays = config.relays.to_endpoint();
  out.transport.idle_timeout = config.idle_timeout;
  out.transport.keep_alive = config.keep_alive;
  out.transport.max_peer_bidi_streams = 256;
  out.transport.stream_receive_window = config.stream_receive_window;
  out.transport.connection_receive_window = config.receive_window;
  out.transport.send_window = config.send_window;
  out.bind_port = config.bind_port;
  out.local_discovery = config.mdns;
  out.discovery_service = "wisko";
  return out;
}

}  // namespace wisko_core
