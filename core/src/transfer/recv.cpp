// The receive session: the offer phase (the authorizer, registration, the plan and the
// acceptance, after the offer's reading and checks in recv_offer.cpp) and the running phase (file
// streams, progress, the user's verdict on a provisional acceptance, cancellation, completion,
// and waiting for a sender that went away).

#include "transfer/recv.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <variant>

#include "recv_internal.hpp"
#include "wisko_base/log.hpp"

namespace wisko_core::transfer {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

const wisko_base::log::Logger kLog("wisko_core::transfer::recv");

// Pool runs that take a session's disk jobs at once. One: a session's files mostly land in one
// folder, where two writers at once mostly wait on each other's lock of it, and one pool thread
// makes files several times faster than the network brings small ones.
constexpr std::size_t kDiskLanes = 1;

using wisko_base::TaskGroup;

Event failed_event(const TransferState& state) { return Event::TransferFailed{state.snapshot()}; }
Event completed_event(const TransferState& state) {
  return Event::TransferCompleted{state.snapshot()};
}
Event offer_event(const OfferSummary& summary, std::optional<RejectReason> refusal) {
  return Event::IncomingOffer{wisko_base::hex::encode(summary.id),
                              summary.peer.to_hex(),
                              summary.root_name,
                              summary.total_bytes,
                              summary.total_files,
                              !refusal.has_value(),
                              std::move(refusal)};
}

// The path watcher's view of a connection.
class ConnPaths : public ConnectionPaths {
 public:
  explicit ConnPaths(Connection connection) : connection_(std::move(connection)) {}
  std::vector<NetworkPath> paths() const override {
    std::vector<NetworkPath> out;
    for (const auto& p : connection_.paths()) out.push_back({p.remote, p.selected});
    return out;
  }
  Task<void> closed() override { (void)co_await connection_.closed(); }

 private:
  Connection connection_;
};

// What wakes the running session.
struct Tick {};
struct VerdictCame {
  Verdict verdict;
};
struct ControlCame {
  wisko_base::Result<ControlMsg> message;
};
struct StreamsEnded {
  wisko_base::Error error;
};
struct LocalFailure {
  wisko_base::Error error;
};
struct CancelSeen {};
struct Superseded {};
using SessionEvent = std::variant<Tick, VerdictCame, ControlCame, StreamsEnded, LocalFailure,
                                  CancelSeen, Superseded>;
using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, SessionEvent)>;

// The reason a failed save of the sidecar gives the transfer; the cause alone would not say
// what failed.
wisko_base::Error sidecar_failure(const wisko_base::Error& cause) {
  return wisko_base::Error("saving the sidecar failed: " + cause.message());
}

Task<void> post(std::shared_ptr<EventChannel> channel, SessionEvent event) {
  co_await channel->async_send({}, std::move(event), asio::as_tuple(asio::use_awaitable));
}

// Fails a waiting transfer whose sender has not come back in time, or one cancelled meanwhile.
Task<void> reconnect_watchdog(std::shared_ptr<Inner> shared, std::shared_ptr<TransferState> state,
                              std::uint64_t session, std::chrono::milliseconds after) {
  auto woke = co_await (sleep_for(after) || state->cancel.wait());
  if (!state->is_current_session(session) ||
      state->status().kind() != TransferStatus::Kind::WaitingForPeer)
    co_return;
  if (woke.index() == 1) {
    if (!state->set_status_for_session(session, TransferStatus::cancelled())) co_return;
    shared->received.record(state->id, state->peer, RecvLedger::Outcome::Cancelled);
  } else if (!state->set_status_for_session(session,
                                            TransferStatus::failed("sender did not come back"))) {
    co_return;
  }
  co_await shared->events.emit(failed_event(*state));
}

}  // namespace

struct WiskoProtocol::Link {
  wisko_base::CancellationToken superseded;
  wisko_base::CancellationToken ended;
};

// The running phase of one accepted session, with everything the offer phase settled.
struct WiskoProtocol::Session {
  WiskoProtocol& handler;
  asio::any_io_executor executor;
  Connection connection;
  EndpointId peer;
  std::uint16_t version;
  SendStream send;
  // Kept for the whole session: letting go of it early would stop the stream.
  std::shared_ptr<RecvStream> recv;
  std::shared_ptr<TransferState> state;
  bool created;
  std::uint64_t session;
  std::shared_ptr<Link> link;
  std::shared_ptr<Plan> plan;
  fs::path receive_folder;
  std::optional<fs::path> move_to;
  std::optional<wisko_base::OneShotReceiver<Verdict>> verdict;

  std::shared_ptr<EventChannel> channel;
  Activity activity;
  wisko_base::CancellationToken stop;
  TaskGroup files;
  std::shared_ptr<std::atomic<bool>> accepting;
  bool pending_verdict = false;

  Inner& shared() { return *handler.shared_; }
  const RecvOptions& options() { return handler.options_; }

  Task<Status> run();
  void start_helpers();
  Task<Status> complete();
  Task<Status> session_error(std::string text);
  Task<Status> local_failure(wisko_base::Error error);
  Task<void> end_transfer(std::string reason);
  Task<Status> declined(Verdict verdict, bool close);
  Task<Status> cancelled();
  Task<Status> superseded();
  Task<void> finish_tasks();
  Task<Status> save_sidecar();
};

void WiskoProtocol::Session::start_helpers() {
  auto ch = channel;
  auto spawn = [&](Task<void> task) {
    asio::co_spawn(
        executor,
        [](Task<void> t, wisko_base::CancellationToken s) -> Task<void> {
          try {
            co_await (std::move(t) || s.wait());
          } catch (const std::exception&) {
          }
        }(std::move(task), stop),
        asio::detached);
  };

  // The control stream carries exactly one more message: Done, or something that ends us.
  spawn([](std::shared_ptr<RecvStream> r, std::shared_ptr<EventChannel> ch) -> Task<void> {
    auto message = co_await read_frame<ControlMsg>(*r);
    SessionEvent event = ControlCame{std::move(message)};
    co_await post(ch, std::move(event));
  }(recv, ch));

  // File streams, one task each, until the connection goes.
  auto tasks = std::make_shared<const FileTasks>(FileTasks{plan, state, handler.blocking_,
                                                           JobQueue(handler.blocking_, kDiskLanes),
                                                           activity, make_sink_shelf()});
  spawn([](Connection c, std::shared_ptr<EventChannel> ch, std::shared_ptr<const FileTasks> tasks,
           std::shared_ptr<std::atomic<bool>> accepting, TaskGroup files) -> Task<void> {
    while (true) {
      auto stream = co_await c.accept_bi();
      if (!stream) {
        SessionEvent event = StreamsEnded{std::move(stream).error()};
        co_await post(ch, std::move(event));
        co_return;
      }
      if (!accepting->load()) continue;  // after Done: dropped, which resets it
      files.spawn([](std::shared_ptr<const FileTasks> t, BiStream b,
                     std::shared_ptr<EventChannel> ch) -> Task<void> {
        auto got = co_await recv_file(std::move(t), std::move(b));
        if (got) co_return;
        kLog.warn("file stream failed: {}", got.error().message());
        if (got.error().kind() != wisko_base::Error::Kind::LocalIo) co_return;
        SessionEvent event = LocalFailure{std::move(got).error()};
        co_await post(ch, std::move(event));
      }(tasks, std::move(*stream), ch));
    }
  }(connection, ch, tasks, accepting, files));

  // The first tick at once, then one `every` after the first change since the last tick: a
  // session with nothing coming in does not wake for it.
  spawn([](std::shared_ptr<EventChannel> ch, Activity activity,
           std::chrono::milliseconds every) -> Task<void> {
    bool ticked = ch->try_send(boost::system::error_code{}, Tick{});
    while (true) {
      if (ticked) co_await activity.wait();
      co_await sleep_for(every);
      activity.looking();
      ticked = ch->try_send(boost::system::error_code{}, Tick{});
    }
  }(ch, activity, options().progress_interval));

  spawn([](std::shared_ptr<TransferState> s, std::shared_ptr<EventChannel> ch) -> Task<void> {
    co_await s->cancel.wait();
    SessionEvent event = CancelSeen{};
    co_await post(ch, std::move(event));
  }(state, ch));

  spawn([](std::shared_ptr<Link> l, std::shared_ptr<EventChannel> ch) -> Task<void> {
    co_await l->superseded.wait();
    SessionEvent event = Superseded{};
    co_await post(ch, std::move(event));
  }(link, ch));

  if (verdict) {
    pending_verdict = true;
    spawn(
        [](wisko_base::OneShotReceiver<Verdict> v, std::shared_ptr<EventChannel> ch) -> Task<void> {
          auto got = co_await receive_verdict(v);
          SessionEvent event = VerdictCame{got};
          co_await post(ch, std::move(event));
        }(std::move(*verdict), ch));
    verdict.reset();
  }
}

// Ends the file tasks and saves what they verified. The session is ending anyway: a failed save
// costs only the digest check of those files when the sender comes back.
Task<void> WiskoProtocol::Session::finish_tasks() {
  files.cancel();
  co_await files.wait_all();
  if (auto saved = co_await save_sidecar(); !saved)
    kLog.warn("saving the sidecar failed: {}", saved.error().message());
}

// Writes out the files verified since the sidecar's last save.
Task<Status> WiskoProtocol::Session::save_sidecar() {
  if (!plan->unsaved()) co_return Status{};
  auto flush = [plan = plan]() { return plan->flush(); };
  co_return co_await run_blocking(handler.blocking_, std::move(flush));
}

Task<Status> WiskoProtocol::Session::session_error(std::string text) {
  co_await finish_tasks();
  if (!state->is_terminal() &&
      state->set_status_for_session(
          session, TransferStatus::waiting_for_peer(text + "; waiting for sender to reconnect"))) {
    shared().events.offer(Event::TransferProgress{state->snapshot()});
    asio::co_spawn(
        executor, reconnect_watchdog(handler.shared_, state, session, options().reconnect_watchdog),
        asio::detached);
  }
  co_return Status{};
}

// This disk cannot take the transfer: fail it and tell the sender, so that it stops for good.
Task<Status> WiskoProtocol::Session::local_failure(wisko_base::Error error) {
  co_await end_transfer(error.message());
  co_return tl::unexpected(std::move(error));
}

// Fails the transfer with `reason` and refuses it to the sender, which then stops too.
Task<void> WiskoProtocol::Session::end_transfer(std::string reason) {
  co_await finish_tasks();
  (void)co_await reply(send, reject(RejectReason::other(reason)));
  if (state->set_status_for_session(session, TransferStatus::failed(std::move(reason))))
    co_await shared().events.emit(failed_event(*state));
}

Task<Status> WiskoProtocol::Session::declined(Verdict v, bool close) {
  co_await finish_tasks();
  (void)co_await reply(send, reject(*refusal_for(v)));
  if (close)
    co_await connection.close(close_code::kDeclined.code,
                              std::string(close_code::kDeclined.reason));
  auto remove_staging = [folder = receive_folder]() -> Status {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return {};
  };
  co_await run_blocking(handler.blocking_, std::move(remove_staging));
  shared().received.record(
      state->id, peer,
      v == Verdict::Decline ? RecvLedger::Outcome::Declined : RecvLedger::Outcome::Expired);
  if (state->set_status_for_session(session, TransferStatus::cancelled()))
    co_await shared().events.emit(failed_event(*state));
  co_return Status{};
}

Task<Status> WiskoProtocol::Session::cancelled() {
  // The refusal makes the sender stop instead of reconnecting; the close follows it.
  (void)co_await reply(send, reject(RejectReason::other("cancelled")));
  co_await connection.close(close_code::kCancelled.code,
                            std::string(close_code::kCancelled.reason));
  shared().received.record(state->id, peer, RecvLedger::Outcome::Cancelled);
  if (state->set_status_for_session(session, TransferStatus::cancelled()))
    co_await shared().events.emit(failed_event(*state));
  co_await finish_tasks();
  co_return Status{};
}

Task<Status> WiskoProtocol::Session::superseded() {
  co_await finish_tasks();
  co_await connection.close(close_code::kRetry.code, std::string(close_code::kRetry.reason));
  co_return Status{};
}

Task<Status> WiskoProtocol::Session::run() {
  if (created) spawn_progress_ticker(executor, state, shared().events);
  spawn_path_watcher(executor, state, std::make_shared<ConnPaths>(connection));
  start_helpers();

  std::uint64_t last_sent = UINT64_MAX;
  while (true) {
    auto [ec, event] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return co_await session_error("session ended");
    if (std::holds_alternative<Tick>(event)) {
      // A resume can only trust what the sidecar holds: receiving on without it is pointless.
      if (auto saved = co_await save_sidecar(); !saved)
        co_return co_await local_failure(sidecar_failure(saved.error()));
      if (version < 3) continue;
      auto bytes = state->bytes_done.load();
      if (bytes == last_sent) continue;
      auto wrote = co_await reply(send, progress(bytes));
      if (!wrote) co_return co_await session_error("control stream: " + wrote.error().message());
      last_sent = bytes;
    } else if (auto* v = std::get_if<VerdictCame>(&event)) {
      pending_verdict = false;
      if (v->verdict != Verdict::Accept) co_return co_await declined(v->verdict, true);
      auto wrote = co_await reply(send, approved());
      if (!wrote) co_return co_await session_error("control stream: " + wrote.error().message());
      state->pending_approval = false;
      shared().events.offer(Event::TransferProgress{state->snapshot()});
    } else if (auto* s = std::get_if<StreamsEnded>(&event)) {
      co_return co_await session_error("connection closed: " + s->error.message());
    } else if (auto* c = std::get_if<ControlCame>(&event)) {
      if (!c->message)
        co_return co_await session_error("control stream: " + c->message.error().message());
      if (std::holds_alternative<ControlMsg::Offer>(c->message->value))
        co_return co_await session_error("protocol error on control stream");
      co_return co_await complete();
    } else if (auto* l = std::get_if<LocalFailure>(&event)) {
      co_return co_await local_failure(std::move(l->error));
    } else if (std::holds_alternative<CancelSeen>(event)) {
      co_return co_await cancelled();
    } else {
      co_return co_await superseded();
    }
  }
}

Task<Status> WiskoProtocol::Session::complete() {
  accepting->store(false);
  co_await files.wait_all();
  auto missing = plan->missing();
  if (auto [index, times] = state->note_missing_at_done(missing);
      times > 0 && times >= options().max_missing_at_done) {
    // The sender believes it sent this file, and it keeps not arriving: trying on would only
    // repeat this until the sender's retries run out.
    co_await end_transfer("gave up on " + plan->manifest().files[index].path +
                          ": still missing after " + std::to_string(times) + " attempts");
    co_return Status{};
  }
  if (!missing.empty()) {
    auto n = missing.size();
    auto wrote = co_await reply(send, done_ack(false, std::move(missing)));
    if (!wrote) co_return co_await session_error("control stream: " + wrote.error().message());
    co_return co_await session_error("sender finished but " + std::to_string(n) +
                                     " files are incomplete");
  }
  // Everything is here; the sidecar must say so for as long as it stays, and it may stay while
  // the user decides.
  if (auto saved = co_await save_sidecar(); !saved)
    co_return co_await local_failure(sidecar_failure(saved.error()));

  // A provisional acceptance goes into place only once the user has approved it.
  {
    while (pending_verdict) {
      auto [ec, event] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return co_await session_error("session ended");
      if (auto* v = std::get_if<VerdictCame>(&event)) {
        pending_verdict = false;
        if (v->verdict != Verdict::Accept) co_return co_await declined(v->verdict, false);
        auto wrote = co_await reply(send, approved());
        if (!wrote) co_return co_await session_error("control stream: " + wrote.error().message());
      } else if (std::holds_alternative<StreamsEnded>(event)) {
        co_return co_await session_error("sender left while waiting for approval");
      } else if (std::holds_alternative<CancelSeen>(event)) {
        co_return co_await cancelled();
      } else if (std::holds_alternative<Superseded>(event)) {
        co_return co_await superseded();
      }
    }
  }
  if (move_to) {
    auto move = [source = receive_folder, rename = plan->renames(), dest = *move_to,
                 plan = plan]() { return move_into(source, rename, dest, plan->manifest()); };
    auto moved = co_await run_blocking(handler.blocking_, std::move(move));
    if (!moved) co_return co_await local_failure(std::move(moved).error());
    state->set_dest_paths(std::move(*moved));
    state->set_dest_dir(*move_to);
    state->pending_approval = false;
  }
  auto wrote = co_await reply(send, done_ack(true));
  if (!wrote) co_return co_await session_error("control stream: " + wrote.error().message());

  if (state->dest_paths().empty())
    state->set_dest_paths(plan->top_levels(move_to.value_or(plan->dest())));
  auto remove_sidecar = [plan = plan]() -> Status {
    plan->remove_sidecar();
    return {};
  };
  co_await run_blocking(handler.blocking_, std::move(remove_sidecar));
  if (state->set_status_for_session(session, TransferStatus::completed())) {
    shared().received.record(state->id, peer, RecvLedger::Outcome::Completed);
    co_await shared().events.emit(completed_event(*state));
  }
  // Give the acknowledgement time to arrive before the connection is let go.
  co_await (connection.closed() || sleep_for(options().done_linger));
  co_await finish_tasks();
  co_return Status{};
}

namespace {

Task<std::optional<Decision>> ask_authorizer(Authorizer& authorizer, const EndpointId& peer,
                                             const OfferSummary& summary) {
  co_return co_await authorizer.authorize(peer, summary);
}

// Refuses an offer, telling the application first.
Task<Status> reject_offer(SendStream& send, const EventSender& events, const OfferSummary& summary,
                          RejectReason reason) {
  co_await events.emit(offer_event(summary, reason));
  co_return co_await reply(send, reject(std::move(reason)));
}

}  // namespace

WiskoProtocol::WiskoProtocol(std::shared_ptr<Inner> shared, EndpointId self,
                             asio::any_io_executor blocking, RecvOptions options,
                             std::shared_ptr<void> blocking_owner)
    : shared_(std::move(shared)),
      self_(self),
      blocking_owner_(std::move(blocking_owner)),
      blocking_(std::move(blocking)),
      options_(options) {}

WiskoProtocol::~WiskoProtocol() = default;

Task<Status> WiskoProtocol::accept(Connection connection) {
  // A session's coroutines wait on several things at once (awaitable operators), whose
  // cancellation state is not thread-safe: they share one strand, as the endpoint's executor
  // may run on many threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, handle(std::move(connection)), asio::use_awaitable);
}

Task<Status> WiskoProtocol::handle(Connection connection) {
  auto accepted = co_await connection.accept_bi();
  auto control = WISKO_CO_TRY_CTX(std::move(accepted), "accepting control stream");
  // A session outlives nothing it uses: the handler stays while it runs.
  auto keep = weak_from_this().lock();
  auto served = co_await serve(connection, control);
  // Finished, not dropped: a dropped stream is reset, and the last reply with it.
  if (control.send) (void)co_await control.send.finish();
  co_return served;
}

// Where an accepted offer is received, and whether the user's verdict is still to come.
struct WiskoProtocol::Landing {
  fs::path receive_folder;
  // Set when the items are received elsewhere and moved here at the end.
  std::optional<fs::path> move_to;
  std::optional<wisko_base::OneShotReceiver<Verdict>> verdict;
};

Task<Status> WiskoProtocol::serve(Connection& connection, BiStream& control) {
  // Counts this connection among those whose offer is not decided yet.
  const std::size_t undecided = undecided_.fetch_add(1) + 1;
  auto uncount = wisko_base::on_exit([this] { undecided_.fetch_sub(1); });
  // Refused before any of the offer is read; the sender pauses and offers again.
  if (undecided > options_.max_undecided)
    co_return co_await reply(control.send, reject(RejectReason::busy()));
  auto read = co_await read_offer(connection, control);
  auto offered = WISKO_CO_TRY(std::move(read));
  if (!offered) co_return Status{};
  auto decided = co_await decide(connection, control.send, *offered);
  auto landing = WISKO_CO_TRY(std::move(decided));
  if (!landing) co_return Status{};
  uncount.run_now();
  co_return co_await run_accepted(connection, control, *offered, *landing);
}

Task<Result<std::optional<WiskoProtocol::Landing>>> WiskoProtocol::decide(Connection& connection,
                                                                          SendStream& send,
                                                                          Offered& offered) {
  const OfferSummary& summary = offered.summary;
  const TransferId& id = summary.id;
  if (offered.version >= 2) {
    auto wrote = co_await reply(send, awaiting());
    WISKO_CO_TRY(std::move(wrote));
  }
  auto decided =
      co_await (ask_authorizer(*shared_->authorizer, summary.peer, summary) || connection.closed());
  if (decided.index() == 1) co_return std::nullopt;
  // Answered: a user's verdict may take long, and whoever may ask the user is no stranger.
  offered.turn.release();
  Decision decision = std::move(*std::get<0>(decided));

  // The refusal's own write error, if any, ends the session.
  auto refuse = [&](RejectReason reason) -> Task<Result<std::optional<Landing>>> {
    auto wrote = co_await reject_offer(send, shared_->events, summary, std::move(reason));
    WISKO_CO_TRY(std::move(wrote));
    co_return std::nullopt;
  };
  Landing landing;
  if (auto* refused = std::get_if<Decision::Reject>(&decision.value)) {
    co_return co_await refuse(refused->reason);
  } else if (auto* ask = std::get_if<Decision::Ask>(&decision.value)) {
    if (offered.version < 4) {
      auto answer = co_await (receive_verdict(ask->verdict) || connection.closed());
      if (answer.index() == 1) co_return std::nullopt;
      if (auto refusal = refusal_for(std::get<0>(answer))) co_return co_await refuse(*refusal);
      landing.receive_folder = ask->destination;
    } else {
      landing.receive_folder = ask->staging;
      landing.move_to = ask->destination;
      landing.verdict.emplace(std::move(ask->verdict));
    }
  } else {
    landing.receive_folder = std::get<Decision::Accept>(decision.value).folder;
    // Approved while provisional, then interrupted: go on in the staging folder and move the
    // items into place at the end, rather than start again beside it.
    auto staged =
        landing.receive_folder / std::string(kPendingFolder) / wisko_base::hex::encode(id);
    std::error_code ec;
    if (fs::is_regular_file(
            staged / std::string(kPartialFolder) / (wisko_base::hex::encode(id) + ".json"), ec)) {
      landing.move_to = landing.receive_folder;
      landing.receive_folder = staged;
    }
  }
  co_return std::move(landing);
}

Task<Status> WiskoProtocol::run_accepted(Connection& connection, BiStream& control,
                                         const Offered& offered, Landing& landing) {
  auto executor = co_await asio::this_coro::executor;
  const EventSender events = shared_->events;
  const OfferSummary& summary = offered.summary;
  const EndpointId& peer = summary.peer;
  const TransferId& id = summary.id;
  const Manifest& manifest = offered.offer.manifest;
  auto& send = control.send;

  auto [state, created] = shared_->get_or_create_state(id, Direction::Receive, peer,
                                                       manifest.root_name, landing.receive_folder);
  if (!state->belongs_to(peer, Direction::Receive))
    co_return co_await reply(send, reject(RejectReason::other("transfer id in use")));
  const auto session = state->begin_session();

  // Take over from an older session of this transfer, letting its file tasks go first.
  auto link = std::make_shared<Link>();
  std::shared_ptr<Link> older;
  {
    std::lock_guard lock(links_mutex_);
    older = std::exchange(links_[id], link);
  }
  auto let_go = wisko_base::on_exit([this, id, link] {
    link->ended.cancel();
    std::lock_guard lock(links_mutex_);
    if (auto it = links_.find(id); it != links_.end() && it->second == link) links_.erase(it);
  });
  if (older) {
    older->superseded.cancel();
    co_await (older->ended.wait() || sleep_for(options_.takeover_wait));
  }

  state->total_bytes = manifest.total_bytes;
  state->total_files = summary.total_files;
  state->set_dest_dir(landing.move_to.value_or(landing.receive_folder));
  state->pending_approval = landing.verdict.has_value();

  // Named in the capture: clang 14 cannot capture a structured binding itself.
  auto local_failure = [&, &state = state](wisko_base::Error error) -> Task<Status> {
    (void)co_await reply(send, reject(RejectReason::other(error.message())));
    if (state->set_status_for_session(session, TransferStatus::failed(error.message())))
      co_await events.emit(failed_event(*state));
    co_return tl::unexpected(std::move(error));
  };
  auto planning = [shared = shared_, folder = landing.receive_folder, id, manifest,
                   saves = options_.sidecar_saves]() {
    return prepare_plan(shared->placements, folder, id, manifest, saves);
  };
  auto plan = co_await run_blocking(blocking_, std::move(planning));
  if (!plan) co_return co_await local_failure(std::move(plan).error());
  (*plan)->on_saved([weak = std::weak_ptr(state)](std::uint32_t saved) {
    if (auto s = weak.lock()) s->files_done = saved;
  });
  Result<std::vector<ResumeEntry>> resume;
  if ((*plan)->untouched()) {
    // Nothing of a plan made just now is on disk yet: every file starts at 0.
    resume = std::vector<ResumeEntry>{};
    resume->reserve(manifest.files.size());
    for (std::uint32_t i = 0; i < manifest.files.size(); ++i) resume->push_back({i, 0, false});
  } else {
    auto resuming = [p = *plan]() -> wisko_base::Result<std::vector<ResumeEntry>> {
      return p->compute_resume();
    };
    resume = co_await run_blocking(blocking_, std::move(resuming));
    if (!resume) co_return co_await local_failure(std::move(resume).error());
  }

  std::uint64_t bytes = 0;
  std::uint32_t done = 0;
  for (const auto& e : *resume) {
    bytes += e.complete ? manifest.files[e.index].size : e.offset;
    done += e.complete ? 1 : 0;
  }
  state->bytes_done = bytes;
  state->files_done = done;
  state->set_status_for_session(session, TransferStatus::active());

  Session running{.handler = *this,
                  .executor = executor,
                  .connection = connection,
                  .peer = peer,
                  .version = offered.version,
                  .send = std::move(control.send),
                  .recv = std::make_shared<RecvStream>(std::move(control.recv)),
                  .state = state,
                  .created = created,
                  .session = session,
                  .link = link,
                  .plan = *plan,
                  .receive_folder = landing.receive_folder,
                  .move_to = landing.move_to,
                  .verdict = std::move(landing.verdict),
                  .channel = std::make_shared<EventChannel>(executor, 64),
                  .activity = Activity{},
                  .stop = wisko_base::CancellationToken{},
                  .files = TaskGroup(executor),
                  .accepting = std::make_shared<std::atomic<bool>>(true)};
  auto wrote =
      co_await reply(running.send, acceptance(std::move(*resume), running.verdict.has_value()));
  if (!wrote) {
    auto ended = co_await running.session_error("control stream: " + wrote.error().message());
    (void)co_await running.send.finish();
    co_return ended;
  }
  co_await events.emit(offer_event(summary, std::nullopt));
  auto ended = co_await running.run();
  running.stop.cancel();
  (void)co_await running.send.finish();
  co_return ended;
}

}  // namespace wisko_core::transfer
