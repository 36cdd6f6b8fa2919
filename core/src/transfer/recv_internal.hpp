#pragma once
// Helpers shared by the receive session, its offer phase and its file tasks.

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "pool.hpp"
#include "transfer/recv.hpp"
#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"

namespace wisko_core::transfer {

namespace asio = boost::asio;
using wisko_base::Result;
using wisko_base::sleep_for;
using wisko_base::Status;
using wisko_base::Task;
using wisko_p2p::BiStream;
using wisko_p2p::Connection;
using wisko_p2p::EndpointId;
using wisko_p2p::RecvStream;
using wisko_p2p::SendStream;

// `fn` (returning a Result or Status) with an exception turned into a failure.
template <class F>
auto guarded(F fn) {
  using R = std::invoke_result_t<F&>;
  return [fn = std::move(fn)]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception&) {
      return wisko_base::fail("background task failed");
    }
  };
}

// Runs `fn` (returning a Result or Status) on the blocking pool and resumes on the caller's
// executor. Whatever `fn` touches must stay alive until it returns, even if the caller is
// cancelled: capture shared ownership.
template <class F>
auto run_blocking(asio::any_io_executor pool, F fn) -> wisko_base::Task<std::invoke_result_t<F&>> {
  auto safe = guarded(std::move(fn));
  co_return co_await on_pool(std::move(pool), std::move(safe));
}

inline Task<Status> reply(SendStream& send, ControlReply message) {
  co_return co_await write_frame(send, message);
}

// Replies are built by these functions, never inside a co_await (the g++ 12 rule in
// base/async.hpp).
inline ControlReply reject(RejectReason reason) {
  return {ControlReply::Reject{std::move(reason)}};
}
inline ControlReply progress(std::uint64_t bytes) { return {ControlReply::Progress{bytes}}; }
inline ControlReply approved() { return {ControlReply::Approved{}}; }
inline ControlReply awaiting() { return {ControlReply::AwaitingApproval{}}; }
inline ControlReply done_ack(bool ok, std::vector<std::uint32_t> missing = {}) {
  return {ControlReply::DoneAck{ok, std::move(missing)}};
}
inline ControlReply acceptance(std::vector<ResumeEntry> resume, bool provisional) {
  if (provisional) return {ControlReply::AcceptPending{std::move(resume)}};
  return {ControlReply::Accept{std::move(resume)}};
}

// A session's share of the bytes of decoded offers, given back when released or destroyed.
class WiskoProtocol::OfferTurn {
 public:
  OfferTurn(WiskoProtocol& handler, std::size_t bytes) : handler_(&handler), bytes_(bytes) {}
  OfferTurn(OfferTurn&& other) noexcept
      : handler_(std::exchange(other.handler_, nullptr)), bytes_(other.bytes_) {}
  OfferTurn& operator=(OfferTurn&&) = delete;
  ~OfferTurn() { release(); }

  void release() {
    auto* handler = std::exchange(handler_, nullptr);
    if (!handler) return;
    std::lock_guard lock(handler->offers_mutex_);
    handler->offer_bytes_ -= bytes_;
    handler->offer_waiters_.wake_all();
  }

 private:
  WiskoProtocol* handler_;
  std::size_t bytes_;
};

// An offer that passed the checks: the offer, the version both sides speak, what the
// application is told of it, and its turn until the authorizer has answered.
struct WiskoProtocol::Offered {
  ControlMsg::Offer offer;
  std::uint16_t version;
  OfferSummary summary;
  OfferTurn turn;
};

}  // namespace wisko_core::transfer
