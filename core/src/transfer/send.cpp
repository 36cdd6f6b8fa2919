// The sending session: connection attempts with their pauses, the control stream, and the
// outcome of each connection. The file part is in send_files.cpp.

#include "transfer/send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "send_internal.hpp"
#include "wisko_base/log.hpp"

namespace wisko_core::transfer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using wisko_base::Error;
using wisko_base::Status;
using wisko_base::Task;
using wisko_p2p::Connection;
using Kind = wisko_base::Error::Kind;

namespace {

const wisko_base::log::Logger kLog("wisko_core::transfer::send");

std::string rejected_text(const RejectReason& reason) {
  if (reason.kind() == RejectReason::Kind::Declined) return "declined";
  return "peer rejected the transfer: " + reason.display();
}

// A refusal once the offer was accepted ends the transfer, whatever its reason.
Error final_refusal(const RejectReason& reason) {
  return Error(Kind::Permanent, rejected_text(reason));
}

// The receiver's refusal of an offer: busy is tried again after a pause, a refused version is
// offered again one lower, and anything else ends the transfer.
Error refusal(const RejectReason& reason) {
  if (reason.kind() == RejectReason::Kind::Busy) return Error(Kind::PeerBusy, "peer busy");
  if (reason.refuses_version()) return Error(Kind::VersionRefused, reason.display());
  return final_refusal(reason);
}

Error cancelled() { return Error(Kind::Cancelled, "cancelled"); }

// Whether a failed session was only interrupted, so that a new connection may carry it on.
bool is_interruption(const Error& e) {
  return e.kind() == Kind::Other || e.kind() == Kind::PeerBusy;
}

// What the reply reader hands the session: the reply that ended its loop, or its read error.
using ReaderOutcome = wisko_base::Result<ControlReply>;

// A session's reply reader as the rest of the attempt sees it. The reader outlives its session
// until the attempt's outcome is settled: a refusal the receiver wrote just before it closed the
// connection is still read then, since what arrived before a close stays readable after it.
struct ReplyReader {
  wisko_base::CancellationToken abort;  // ends the reader
  wisko_base::CancellationToken ended;  // cancelled once the reader has ended
};

// Reads the receiver's replies after acceptance: progress and approval update the state, the
// first other reply (or a read error) goes to the session and ends the reader. A refusal is kept
// in the state with its reason.
Task<void> reply_reader(wisko_p2p::RecvStream recv, std::shared_ptr<TransferState> state,
                        wisko_base::OneShotSender<ReaderOutcome> out, ReplyReader reader) {
  auto ended = wisko_base::on_exit([token = reader.ended] { token.cancel(); });
  for (;;) {
    auto reply = co_await until(read_frame<ControlReply>(recv), reader.abort);
    if (!reply) co_return;
    if (!*reply) {
      out.send(std::move(*reply));
      co_return;
    }
    if (auto* p = std::get_if<ControlReply::Progress>(&(*reply)->value)) {
      state->set_remote_done(p->bytes_done);
      continue;
    }
    if (std::holds_alternative<ControlReply::Approved>((*reply)->value)) {
      state->pending_approval = false;
      continue;
    }
    if (auto* reject = std::get_if<ControlReply::Reject>(&(*reply)->value))
      state->set_rejection(reject->reason);
    out.send(std::move(*reply));
    co_return;
  }
}

// The receiver's answer to `Done` (or the reader's end) as the session's outcome.
Status done_outcome(std::optional<ReaderOutcome> outcome, TransferState& state) {
  if (!outcome) return wisko_base::fail("control stream closed");
  ControlReply got = WISKO_TRY(std::move(*outcome));
  auto& reply = got.value;
  if (auto* ack = std::get_if<ControlReply::DoneAck>(&reply)) {
    if (ack->ok) {
      state.set_remote_done(state.total_bytes.load());
      return {};
    }
    return wisko_base::fail("receiver reports " + std::to_string(ack->missing.size()) +
                            " incomplete files");
  }
  if (auto* reject = std::get_if<ControlReply::Reject>(&reply))
    return wisko_base::fail(final_refusal(reject->reason));
  return wisko_base::fail(Kind::Permanent, "protocol error: unexpected reply to Done");
}

// One connection: the offer, the receiver's decision, the files, `Done` and its answer.
Task<Status> run_session(Connection conn, const OutgoingTransfer& outgoing, std::uint16_t version,
                         const ReplyReader& reader) {
  TransferState& state = *outgoing.state;
  auto control = co_await conn.open_bi();
  if (!control) co_return wisko_base::fail("open control stream: " + control.error().message());

  ControlMsg offer{ControlMsg::Offer{version, state.id, outgoing.manifest->manifest, std::nullopt}};
  auto offered = co_await write_frame(control->send, offer);
  WISKO_CO_TRY(std::move(offered));

  // The receiver's decision. Cancelling is seen here too: a user may take an hour to answer.
  std::vector<ResumeEntry> resume;
  for (bool accepted = false; !accepted;) {
    auto reply = co_await until(read_frame<ControlReply>(control->recv), state.cancel);
    if (!reply) co_return wisko_base::fail(cancelled());
    ControlReply got = WISKO_CO_TRY(std::move(*reply));
    auto& value = got.value;
    if (std::holds_alternative<ControlReply::AwaitingApproval>(value)) {
      state.set_status(TransferStatus::waiting_for_peer("waiting for acceptance"));
    } else if (std::holds_alternative<ControlReply::Progress>(value) ||
               std::holds_alternative<ControlReply::Approved>(value)) {
      // Nothing is confirmed before acceptance.
    } else if (std::holds_alternative<ControlReply::DoneAck>(value)) {
      co_return wisko_base::fail(Kind::Permanent, "protocol error: unexpected DoneAck");
    } else if (auto* reject = std::get_if<ControlReply::Reject>(&value)) {
      co_return wisko_base::fail(refusal(reject->reason));
    } else if (auto* pending = std::get_if<ControlReply::AcceptPending>(&value)) {
      state.pending_approval = true;
      resume = std::move(pending->resume);
      accepted = true;
    } else {
      resume = std::move(std::get<ControlReply::Accept>(value).resume);
      accepted = true;
    }
  }
  state.set_status(TransferStatus::active());

  FileJobs plan = plan_file_jobs(outgoing.manifest->manifest, resume);
  state.bytes_done = plan.bytes_done;
  state.files_done = plan.files_done;

  auto executor = co_await asio::this_coro::executor;
  auto [reply_tx, reply_rx] = wisko_base::oneshot<ReaderOutcome>();
  asio::co_spawn(
      executor, reply_reader(std::move(control->recv), outgoing.state, std::move(reply_tx), reader),
      asio::detached);

  std::size_t workers = worker_count(plan.jobs.size(), outgoing.parallel_files);
  auto files = std::make_shared<FileWork>();
  files->conn = conn;
  files->state = outgoing.state;
  files->manifest = outgoing.manifest;
  files->blocking = outgoing.blocking;
  files->bytes_sent = outgoing.options.bytes_sent;
  files->files_sent = outgoing.options.files_sent;
  files->jobs = std::move(plan.jobs);
  if (auto sent = co_await run_file_workers(files, workers); !sent) {
    // A receiver that refuses while files move (a provisional acceptance declined or expired)
    // closes the connection right after its refusal; give the reader a moment to see why.
    if (is_interruption(sent.error())) {
      asio::steady_timer grace(executor, outgoing.options.last_reply_grace);
      auto last = co_await (reply_rx.receive() || grace.async_wait(asio::use_awaitable));
      if (auto* got = std::get_if<0>(&last); got && *got && **got) {
        if (auto* reject = std::get_if<ControlReply::Reject>(&(**got)->value))
          co_return wisko_base::fail(final_refusal(reject->reason));
      }
    }
    WISKO_CO_TRY(std::move(sent));
  }

  const ControlMsg done{ControlMsg::Done{}};
  auto wrote = co_await write_frame(control->send, done);
  WISKO_CO_TRY(std::move(wrote));
  auto answer = co_await until(reply_rx.receive(), state.cancel);
  if (!answer) co_return wisko_base::fail(cancelled());
  co_return done_outcome(std::move(*answer), state);
}

// Whether a lost session means that the receiver ended the transfer for good, and why: its
// refusal, whenever the reader got it, or else its close with code 1 (its user cancelled) or 2
// (declined, or not accepted in time). Anything else on a lost connection is an interruption.
// Waits briefly for the close, and after a close with code 2 for the reader to take a refusal
// written before it.
Task<std::optional<std::string>> final_reason(Connection& conn, const TransferState& state,
                                              const ReplyReader& reader, milliseconds grace) {
  if (auto reason = state.rejection()) co_return rejected_text(*reason);
  auto executor = co_await asio::this_coro::executor;
  auto info = conn.close_info();
  if (!info) {
    asio::steady_timer timer(executor, grace);
    auto closed = co_await (conn.closed() || timer.async_wait(asio::use_awaitable));
    if (closed.index() == 0) info = std::get<0>(closed);
  }
  if (!info || info->kind != wisko_p2p::CloseInfo::Kind::Application) co_return std::nullopt;
  if (info->code == close_code::kCancelled.code) co_return "cancelled by the other side";
  if (info->code != close_code::kDeclined.code) co_return std::nullopt;
  asio::steady_timer timer(executor, grace);
  co_await (reader.ended.wait() || timer.async_wait(asio::use_awaitable));
  if (auto reason = state.rejection()) co_return rejected_text(*reason);
  // No refusal came with the close, so whether the user declined or the offer expired is not
  // known: only that the receiver ended the transfer.
  co_return "the other side ended the transfer (" + info->reason + ")";
}

Task<void> close(Connection& conn, CloseCode code) {
  co_await conn.close(code.code, std::string(code.reason));
}

Task<void> finish_cancelled(TransferState& state, const EventSender& events) {
  state.set_status(TransferStatus::cancelled());
  Event failed{Event::TransferFailed{state.snapshot()}};
  co_await events.send(std::move(failed));
}

class ConnPaths final : public ConnectionPaths {
 public:
  explicit ConnPaths(Connection conn) : conn_(std::move(conn)) {}
  std::vector<NetworkPath> paths() const override {
    std::vector<NetworkPath> out;
    for (auto& p : conn_.paths()) out.push_back({p.remote, p.selected});
    return out;
  }
  Task<void> closed() override { co_await conn_.closed(); }

 private:
  Connection conn_;
};

}  // namespace

std::shared_ptr<ConnectionPaths> connection_paths(Connection connection) {
  return std::make_shared<ConnPaths>(std::move(connection));
}

milliseconds backoff_pause(const SendOptions& options, std::uint32_t attempt) {
  if (attempt < 6) return options.pauses[0];
  if (attempt < 21) return options.pauses[1];
  if (attempt < 41) return options.pauses[2];
  return options.pauses[3];
}

Task<bool> sleep_backoff(TransferState& state, milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                        state.wake.wait() || state.cancel.wait());
  co_return woke.index() == 1;
}

Task<void> fail_transfer(TransferState& state, const EventSender& events, std::string reason) {
  state.set_status(TransferStatus::failed(std::move(reason)));
  Event failed{Event::TransferFailed{state.snapshot()}};
  co_await events.send(std::move(failed));
}

Task<void> run_send(OutgoingTransfer outgoing) {
  TransferState& state = *outgoing.state;
  const EventSender& events = outgoing.events;
  const SendOptions& options = outgoing.options;
  auto executor = co_await asio::this_coro::executor;
  std::uint32_t attempt = 0;
  std::uint32_t busy_count = 0;
  std::uint16_t version = kProtocolVersion;

  for (;;) {
    if (state.cancel.is_cancelled()) {
      co_await finish_cancelled(state, events);
      co_return;
    }
    state.set_status(TransferStatus::connecting());
    if (auto newer = state.peer_addr(); newer && newer->id == outgoing.to.id) outgoing.to = *newer;
    // A new address ends an attempt at the old one, which would only wait for its time-out.
    auto raced = co_await (outgoing.endpoint->connect(outgoing.to, std::string(kProtocolName)) ||
                           state.cancel.wait() || state.readdressed());
    if (raced.index() != 0) continue;
    auto* connected = &std::get<0>(raced);
    if (!*connected) {
      std::string error = connected->error().message();
      if (++attempt > options.max_attempts) {
        co_await fail_transfer(state, events, "could not reach peer: " + error);
        co_return;
      }
      state.set_status(TransferStatus::waiting_for_peer("peer unreachable, retrying"));
      events.offer(Event::TransferProgress{state.snapshot()});
      events.offer(
          Event::Log{"debug", "connect attempt " + std::to_string(attempt) + " failed: " + error});
      if (co_await sleep_backoff(state, backoff_pause(options, attempt))) attempt = 0;
      continue;
    }

    Connection conn = std::move(**connected);
    spawn_path_watcher(executor, outgoing.state, connection_paths(conn));
    ReplyReader reader;
    // Ends the reader when the attempt is over.
    auto stop_reader = wisko_base::on_exit([token = reader.abort] { token.cancel(); });
    auto outcome = co_await run_session(conn, outgoing, version, reader);
    if (outcome) {
      state.set_status(TransferStatus::completed());
      co_await close(conn, close_code::kDone);
      Event completed{Event::TransferCompleted{state.snapshot()}};
      co_await events.send(std::move(completed));
      co_return;
    }

    const Error& err = outcome.error();
    switch (err.kind()) {
      case Kind::Cancelled:
        co_await close(conn, close_code::kCancelled);
        co_await finish_cancelled(state, events);
        co_return;
      case Kind::Permanent:
      case Kind::LocalIo:
      case Kind::BadSetting:
        co_await close(conn, close_code::kFailed);
        co_await fail_transfer(state, events, err.message());
        co_return;
      case Kind::VersionRefused:
        co_await close(conn, close_code::kVersion);
        if (--version == 0) {
          co_await fail_transfer(state, events,
                                 "that device runs a Wisko version this build cannot talk to");
          co_return;
        }
        kLog.info("peer speaks an older protocol; retrying as v{}", version);
        continue;
      case Kind::Other:
      case Kind::PeerBusy:
        break;
    }

    if (auto why = co_await final_reason(conn, state, reader, options.last_reply_grace)) {
      co_await fail_transfer(state, events, std::move(*why));
      co_return;
    }
    reader.abort.cancel();
    co_await close(conn, close_code::kRetry);
    conn = Connection();
    std::string text = err.message();
    std::uint32_t pause_attempt;
    if (err.kind() == Kind::PeerBusy) {
      if (++busy_count > options.max_busy) {
        co_await fail_transfer(state, events, "peer stayed busy");
        co_return;
      }
      pause_attempt = 3;
    } else {
      if (++attempt > options.max_attempts) {
        co_await fail_transfer(state, events, "gave up after repeated interruptions: " + text);
        co_return;
      }
      pause_attempt = attempt;
    }
    state.set_status(TransferStatus::waiting_for_peer(text + "; reconnecting"));
    events.offer(Event::TransferProgress{state.snapshot()});
    if (co_await sleep_backoff(state, backoff_pause(options, pause_attempt))) attempt = 0;
  }
}

}  // namespace wisko_core::transfer
