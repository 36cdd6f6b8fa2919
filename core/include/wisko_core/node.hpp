#pragma once
// The transfer node: the QUIC endpoint bound with the node's key, the receive handler for
// "wisko/1", the task that reports address changes, and the registry of this run's transfers.
// The application starts one and keeps it for the life of the process.
//
// Thread-safe: any operation may be called from any thread or task at any time. Transfers run
// on the executor `start` was awaited on; file reads, writes and hashing on the node's pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_core/authorizer.hpp"
#include "wisko_core/config.hpp"
#include "wisko_core/events.hpp"
#include "wisko_core/util.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/endpoint.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core {

// What the node's transfers share (core's own).
class Inner;

class Node {
 public:
  // Binds the endpoint, registers the receive handler and starts the address watcher, whose
  // first AddrChanged follows at once. Fails with "idle timeout out of range", "invalid bind
  // port: {e}", or the endpoint's error under "binding the peer-to-peer endpoint".
  static wisko_base::Task<wisko_base::Result<std::shared_ptr<Node>>> start(
      NodeConfig config, std::shared_ptr<Authorizer> authorizer, EventSender events);

  // Closes the endpoint; transfers still running end on their lost connections.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Builds the manifest of `paths` (on the pool), registers the transfer and starts sending it
  // to `to`; returns its id at once. The same files sent again to the same device get the same
  // id: while that transfer runs, nothing new starts, but its next connection attempt goes to
  // `to` at once (a receiver started again listens elsewhere); after it finished, it starts
  // afresh and the receiver resumes from what it holds.
  wisko_base::Task<wisko_base::Result<TransferId>> send(std::vector<std::filesystem::path> paths,
                                                        wisko_p2p::EndpointAddr to);

  wisko_p2p::EndpointId id() const;
  // The node's current address record.
  wisko_p2p::EndpointAddr addr() const;
  // Every registered transfer, newest first.
  std::vector<TransferSnapshot> transfers() const;
  // Cancels the transfer's token; false for an unknown id.
  bool cancel(const TransferId& id);
  // Drops every Completed, Failed or Cancelled transfer from the registry.
  void forget_finished();
  // Ends the pause of every unfinished transfer with `peer`; returns how many.
  std::size_t wake_peer(const wisko_p2p::EndpointId& peer);
  // The same for an endpoint id in text; 0 when the text is not one.
  std::size_t wake_peer_hex(std::string_view peer);
  // The same for `addr.id`; its unfinished sends dial `addr` from then on (an attempt under way
  // at an older address gives up at once): the peer may have come up elsewhere.
  std::size_t wake_peer(wisko_p2p::EndpointAddr addr);
  // Tells the endpoint that the network changed (interfaces, addresses).
  wisko_base::Task<void> network_change();

 private:
  struct Parts;
  explicit Node(Parts parts);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::thread_pool> blocking_;
  std::shared_ptr<wisko_p2p::Endpoint> endpoint_;
  std::shared_ptr<Inner> shared_;
  std::uint64_t parallel_files_;
  transfer::SendOptions send_options_;
};

}  // namespace wisko_core
