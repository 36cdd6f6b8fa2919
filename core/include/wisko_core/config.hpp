#pragma once
// The node's configuration. Plain values; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "wisko_core/transfer_options.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/endpoint.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core {

// Which relay servers the endpoint uses: the endpoint's own choice, passed through unchanged.
using RelayChoice = wisko_p2p::RelayChoice;

struct NodeConfig {
  RelayChoice relays;
  std::chrono::milliseconds idle_timeout{45'000};
  std::chrono::milliseconds keep_alive{10'000};
  wisko_p2p::SecretKey secret_key = wisko_p2p::SecretKey::generate();
  // Files an outgoing transfer sends at once.
  std::uint64_t parallel_files = 4;
  std::uint64_t send_window = 128ull << 20;
  std::uint32_t stream_receive_window = 32u << 20;
  std::uint32_t receive_window = 128u << 20;
  // Binds 0.0.0.0 with this UDP port; absent lets the system choose.
  std::optional<std::uint16_t> bind_port;
  // Multicast-DNS discovery under the service name "wisko".
  bool mdns = true;

  // Pauses and limits of outgoing transfers; tests shorten them.
  transfer::SendOptions send;
  // Time limits and knobs of incoming transfers.
  transfer::RecvOptions recv;
  // Threads of the pool that reads, hashes and writes files, off the network's executor. Two,
  // not more: a big file's 1 MiB steps go to the pool one after another, and a pool of four woke
  // a different, long-idle thread for each, which on a virtual machine cost a fifth of a 2 GiB
  // transfer's speed (small files were no faster with four either).
  std::size_t blocking_threads = 2;

  // The endpoint's transport settings: its defaults, with the time-outs and windows above and at
  // most 256 bidirectional streams opened by the peer. Values QUIC cannot express are refused
  // when the endpoint binds.
  wisko_p2p::TransportConfig transport() const;
};

// The endpoint's configuration for `config`: protocol "wisko/1" only, the relays, the transport
// settings of `NodeConfig::transport`, the bind port and discovery above.
wisko_p2p::EndpointConfig endpoint_config(const NodeConfig& config);

}  // namespace wisko_core
