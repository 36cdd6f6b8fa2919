#include "wisko_core/node.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "manifest.hpp"
#include "protocol.hpp"
#include "transfer/recv.hpp"
#include "transfer/send.hpp"
#include "transfer/send_internal.hpp"
#include "wisko_base/signal_stack.hpp"

namespace wisko_core {

namespace asio = boost::asio;
using wisko_base::Result;
using wisko_base::Task;

namespace {

// Wakes every unfinished transfer with `peer`; sends also take `addr` when one is given.
std::size_t wake_transfers(TransferMap& transfers, const wisko_p2p::EndpointId& peer,
                           const wisko_p2p::EndpointAddr* addr) {
  std::size_t woken = 0;
  for (auto& [id, state] : transfers) {
    if (state->peer != peer || state->is_terminal()) continue;
    if (addr && state->direction == Direction::Send) state->set_peer_addr(*addr);
    state->wake.notify_one();
    ++woken;
  }
  return woken;
}

// Reports the first address record at once, then each change of the id or the address set.
Task<void> watch_addresses(wisko_p2p::AddrWatcher watcher, EventSender events) {
  std::optional<wisko_p2p::EndpointAddr> reported;
  wisko_p2p::EndpointAddr current = watcher.get();
  for (;;) {
    if (!reported || !reported->same_as(current)) {
      reported = current;
      Event changed{Event::AddrChanged{current}};
      if (!co_await events.send(std::move(changed))) co_return;
    }
    auto next = co_await watcher.next();
    if (!next) co_return;
    current = std::move(*next);
  }
}

// Bytes of the `Offer` that carries `manifest`, beside the manifest itself: the variant index,
// the version (at most 3 bytes), the id and the absent note.
constexpr std::size_t kOfferOverhead = 1 + 3 + 16 + 1;

}  // namespace

struct Node::Parts {
  asio::any_io_executor executor;
  std::shared_ptr<asio::thread_pool> blocking;
  std::shared_ptr<wisko_p2p::Endpoint> endpoint;
  std::shared_ptr<Inner> shared;
  std::uint64_t parallel_files;
  transfer::SendOptions send_options;
};

Node::Node(Parts parts)
    : executor_(std::move(parts.executor)),
      blocking_(std::move(parts.blocking)),
      endpoint_(std::move(parts.endpoint)),
      shared_(std::move(parts.shared)),
      parallel_files_(parts.parallel_files),
      send_options_(std::move(parts.send_options)) {}

Node::~Node() { endpoint_->close(); }

Task<Result<std::shared_ptr<Node>>> Node::start(NodeConfig config,
                                                std::shared_ptr<Authorizer> authorizer,
                                                EventSender events) {
  auto executor = co_await asio::this_coro::executor;
  auto bound = wisko_p2p::Endpoint::bind(executor, endpoint_config(config));
  if (!bound) {
    // The endpoint's own texts for a refused setting stand as they are.
    if (bound.error().kind() == wisko_base::Error::Kind::BadSetting) WISKO_CO_TRY(std::move(bound));
    WISKO_CO_TRY_CTX(std::move(bound), "binding the peer-to-peer endpoint");
  }
  std::shared_ptr<wisko_p2p::Endpoint> endpoint = std::move(*bound);

  const std::size_t blocking_threads = std::max<std::size_t>(config.blocking_threads, 1);
  auto blocking = std::make_shared<asio::thread_pool>(blocking_threads);
  // A stack overflow in file work is then recorded by a crash handler that the program set.
  wisko_base::give_pool_threads_signal_stacks(*blocking, blocking_threads);
  auto shared = std::make_shared<Inner>(std::move(authorizer), events, config.parallel_files);
  endpoint->set_handler(
      std::string(kProtocolName),
      std::make_shared<transfer::WiskoProtocol>(shared, endpoint->id(), blocking->get_executor(),
                                                config.recv, blocking));
  asio::co_spawn(executor, watch_addresses(endpoint->watch_addr(), events), asio::detached);

  co_return std::shared_ptr<Node>(
      new Node(Parts{executor, std::move(blocking), std::move(endpoint), std::move(shared),
                     config.parallel_files, std::move(config.send)}));
}

Task<Result<TransferId>> Node::send(std::vector<std::filesystem::path> paths,
                                    wisko_p2p::EndpointAddr to) {
  // Built as locals (the g++ 12 rule in base/async.hpp).
  auto build_task = [](std::vector<std::filesystem::path> paths) -> Task<Result<SourceManifest>> {
    co_return manifest::build(paths);
  }(std::move(paths));
  // Not cancellable once started: a cancel passed on would be thrown on a pool thread.
  auto [error, built] = co_await asio::co_spawn(
      blocking_->get_executor(), std::move(build_task),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  if (error)
    co_return wisko_base::fail(
        wisko_base::Error(transfer::exception_text(error)).context("manifest task"));
  auto source = std::make_shared<const SourceManifest>(WISKO_CO_TRY(std::move(built)));
  const Manifest& manifest = source->manifest;

  // A receiver refuses frames above the limit without a word; say so here rather than retry
  // for days.
  if (encode_message(manifest).size() + kOfferOverhead > kMaxFrameLen) {
    co_return wisko_base::fail("too many files to send at once");
  }
  TransferId id = derive_transfer_id(endpoint_->id(), to.id, manifest);

  auto [state, created] =
      shared_->get_or_create_state(id, Direction::Send, to.id, manifest.root_name, std::nullopt);
  if (!created) {
    if (!state->belongs_to(to.id, Direction::Send)) {
      co_return wisko_base::fail("a transfer with this id is already running");
    }
    // The running session tries the address given now from its next attempt on, at once.
    state->set_peer_addr(std::move(to));
    state->wake.notify_one();
    co_return id;
  }
  state->total_bytes = manifest.total_bytes;
  state->total_files = static_cast<std::uint32_t>(manifest.files.size());
  // The ticker and the session each wait on several things at once with `||`, whose cancellation
  // state is not thread-safe: each runs on its own strand (the session's workers inherit it).
  transfer::spawn_progress_ticker(asio::make_strand(executor_), state, shared_->events);
  asio::co_spawn(asio::make_strand(executor_),
                 transfer::run_send(transfer::OutgoingTransfer{
                     endpoint_, state, shared_->events, std::move(to), parallel_files_,
                     std::move(source), blocking_, blocking_->get_executor(), send_options_}),
                 asio::detached);
  co_return id;
}

wisko_p2p::EndpointId Node::id() const { return endpoint_->id(); }

wisko_p2p::EndpointAddr Node::addr() const { return endpoint_->addr(); }

std::vector<TransferSnapshot> Node::transfers() const {
  auto list = shared_->with_transfers([](const TransferMap& transfers) {
    std::vector<TransferSnapshot> out;
    out.reserve(transfers.size());
    for (const auto& [id, state] : transfers) out.push_back(state->snapshot());
    return out;
  });
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return list;
}

bool Node::cancel(const TransferId& id) {
  return shared_->with_transfers([&](TransferMap& transfers) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return false;
    it->second->cancel.cancel();
    return true;
  });
}

void Node::forget_finished() {
  shared_->with_transfers([](TransferMap& transfers) {
    std::erase_if(transfers, [](const auto& entry) { return entry.second->is_terminal(); });
  });
}

std::size_t Node::wake_peer(const wisko_p2p::EndpointId& peer) {
  return shared_->with_transfers(
      [&](TransferMap& transfers) { return wake_transfers(transfers, peer, nullptr); });
}

std::size_t Node::wake_peer(wisko_p2p::EndpointAddr addr) {
  return shared_->with_transfers(
      [&](TransferMap& transfers) { return wake_transfers(transfers, addr.id, &addr); });
}

std::size_t Node::wake_peer_hex(std::string_view peer) {
  auto id = wisko_p2p::EndpointId::parse(peer);
  return id ? wake_peer(*id) : 0;
}

Task<void> Node::network_change() { co_await endpoint_->network_change(); }

}  // namespace wisko_core
