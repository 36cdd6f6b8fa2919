#pragma once
// The receiving side of a transfer: the `WiskoProtocol` that the node's router runs for
// every incoming "wisko/1" connection. One call of `handle` serves one connection: it reads and
// checks the offer, asks the authorizer, plans where the items land, accepts, receives one file
// per stream, reports progress, and finishes, declines, cancels or leaves the transfer waiting
// for its sender to come back.
//
// A transfer id is recomputed from the peer's id, this node's id and the manifest, so a peer
// reaches only its own transfers; file names come only from checked manifests and are written
// only beneath the receive folder, never through a link.
//
// Sessions run on the executor the router calls `accept` on; disk work and hashing run on the
// blocking executor given at construction. Thread-safe: sessions run concurrently.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "node_inner.hpp"
#include "protocol.hpp"
#include "transfer/partial.hpp"
#include "transfer/recv_queue.hpp"
#include "transfer/state.hpp"
#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_core/transfer_options.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_core::transfer {

// The check of an offered manifest; the error's text is what the refusal carries: "empty
// transfer", "unsafe path in manifest: {path}" (also for a top-level item named like the
// receiving side's own folders), "duplicate path in manifest: {path}" (two files at one path, a
// file where a folder is), "invalid manifest" (a total that is not the sum of the sizes).
wisko_base::Status validate_manifest(const Manifest& manifest);

// What an offer of `encoded` bytes may hold once decoded. An honest file entry holds at most
// about six times its encoding (56 bytes beside its path, whose encoding carries a size and a
// time as well), one with a name of 16 bytes or more three, a list of one-letter names without
// times fourteen; the floor covers any honest offer of up to 1.6 million files whatever their
// names.
std::size_t max_offer_held(std::size_t encoded);

// What a receive session's tick waits for: bytes received or a file verified since it last
// looked. Only the first change after a look wakes it, so every file task may tell it cheaply.
// Thread-safe; copies share one signal.
class Activity {
 public:
  // After the change is visible (in the transfer's state or the plan).
  void changed() const {
    if (state_->armed.exchange(false)) state_->notify.notify_one();
  }
  // Before a look: a change from now on wakes `wait` again.
  void looking() const { state_->armed.exchange(true); }
  // Completes after a change since the last `looking` (at once if one came meanwhile).
  wisko_base::Task<void> wait() const { return state_->notify.wait(); }

 private:
  struct State {
    std::atomic<bool> armed{true};
    wisko_base::Notify notify;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What a small file is received into (its buffers, its file, its hash), kept for the next file
// once one is done. Thread-safe.
class SinkShelf;
std::shared_ptr<SinkShelf> make_sink_shelf();

// What every file task of a receive session shares: the plan, the transfer's state, the
// blocking pool (which a big file's steps go to), the session's disk queue (which the rest goes
// to), the session's activity signal and its shelf of sinks.
struct FileTasks {
  std::shared_ptr<Plan> plan;
  std::shared_ptr<TransferState> state;
  boost::asio::any_io_executor blocking;
  JobQueue disk;
  Activity activity;
  std::shared_ptr<SinkShelf> sinks;
};

// Receives one file stream of an accepted transfer into its planned path. A failure of this disk
// rather than of the stream, after which the transfer cannot succeed here, has kind LocalIo.
wisko_base::Task<wisko_base::Status> recv_file(std::shared_ptr<const FileTasks> tasks,
                                               wisko_p2p::BiStream stream);

// The receive handler: the node's protocol handler for incoming connections of the transfer
// protocol.
class WiskoProtocol : public wisko_p2p::ProtocolHandler,
                      public std::enable_shared_from_this<WiskoProtocol> {
 public:
  // `blocking_owner`, when given, keeps the pool behind `blocking` as long as the handler (which
  // every running session holds) lives: sessions may outlast the node that made it.
  WiskoProtocol(std::shared_ptr<Inner> shared, wisko_p2p::EndpointId self,
                boost::asio::any_io_executor blocking, RecvOptions options = {},
                std::shared_ptr<void> blocking_owner = nullptr);
  ~WiskoProtocol() override;

  wisko_base::Task<wisko_base::Status> accept(wisko_p2p::Connection connection) override;
  std::string_view name() const override { return "WiskoProtocol"; }

  // One receive session; an error only for a connection that never made a valid offer, a
  // failed reply at the offer phase, or a local failure that ended the transfer.
  wisko_base::Task<wisko_base::Status> handle(wisko_p2p::Connection connection);

  struct Session;
  struct Link;

 private:
  struct Offered;
  struct Landing;
  class OfferTurn;
  // The session's steps: read and check the offer, let the authorizer decide, and run what was
  // accepted. The first two give nothing once they have answered the sender themselves.
  wisko_base::Task<wisko_base::Status> serve(wisko_p2p::Connection& connection,
                                             wisko_p2p::BiStream& control);
  wisko_base::Task<wisko_base::Result<std::optional<Offered>>> read_offer(
      wisko_p2p::Connection& connection, wisko_p2p::BiStream& control);
  wisko_base::Task<wisko_base::Result<std::optional<Landing>>> decide(
      wisko_p2p::Connection& connection, wisko_p2p::SendStream& send, Offered& offered);
  // Waits until `bytes` more of decoded offers fit, or the connection closes (nothing).
  wisko_base::Task<std::optional<OfferTurn>> offer_turn(wisko_p2p::Connection& connection,
                                                        std::size_t bytes);
  wisko_base::Task<wisko_base::Status> run_accepted(wisko_p2p::Connection& connection,
                                                    wisko_p2p::BiStream& control,
                                                    const Offered& offered, Landing& landing);

  const std::shared_ptr<Inner> shared_;
  const wisko_p2p::EndpointId self_;
  const std::shared_ptr<void> blocking_owner_;
  const boost::asio::any_io_executor blocking_;
  const RecvOptions options_;
  std::atomic<std::size_t> undecided_{0};
  // Frame bytes of the offers that hold a turn, and the sessions waiting for one.
  std::mutex offers_mutex_;
  std::size_t offer_bytes_ = 0;
  wisko_base::WaitList offer_waiters_;
  // The newest session of each transfer, which an offer of the same transfer takes over.
  std::mutex links_mutex_;
  std::unordered_map<TransferId, std::shared_ptr<Link>, TransferIdHash> links_;

  friend struct Session;
};

}  // namespace wisko_core::transfer
