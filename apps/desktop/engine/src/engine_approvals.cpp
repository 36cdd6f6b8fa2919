// Offers that wait for the user: one approval each, a reminder after 55 minutes, expiry five
// minutes later, and the per-contact switch for automatic acceptance; and the queue that holds
// them (approval_queue.hpp).

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "engine_private.hpp"
#include "wisko_desktop/engine/tray_texts.hpp"

namespace wisko_desktop::engine {

using wisko_core::Verdict;

namespace {

// The two waits add up to one hour, 3300 s and then 300 s. The reminder text below says "5 minutes
// left", so it has to change together with the second wait.
constexpr auto kRemindAfter = std::chrono::seconds(3300);
constexpr auto kExpireAfterReminder = std::chrono::seconds(300);

// One reminder, then the expiry; ends early when a sleep is cancelled.
wisko_base::Task<void> remind_then_expire(const std::weak_ptr<Engine>& weak, platform::Clock& clock,
                                          const std::string& id, const std::string& peer_name,
                                          const std::string& root_name) {
  if (!co_await clock.sleep_for(kRemindAfter)) co_return;
  // The engine is locked only for the moment of use, so an hour-long wait does not keep it alive;
  // if it is gone, the step is skipped.
  if (auto engine = weak.lock()) {
    engine->notify("Still waiting for you", peer_name + " is trying to send you " + root_name +
                                                " — 5 minutes left to accept.");
  }
  if (!co_await clock.sleep_for(kExpireAfterReminder)) co_return;
  // Expiry takes the same path as an answer from the user, so the waiting session receives Expire
  // as its verdict.
  if (auto engine = weak.lock()) engine->resolve_approval(id, Verdict::Expire);
}

// Holds the client by shared pointer and the id by value, because it runs detached from its
// caller. The result is dropped: the local setting stands even when the directory call fails.
wisko_base::Task<void> tell_auto_accept(std::shared_ptr<DirectoryClient> client,
                                        std::string user_id, bool enabled) {
  (void)co_await client->set_contact_auto_accept(std::move(user_id), enabled);
}

}  // namespace

// Keeps one approval per transfer id: entries with the same id are taken out before the new one
// goes in at the back. The returned serial tells the new entry from an earlier one with the same
// id.
std::uint64_t ApprovalQueue::add(UiApproval info, wisko_base::CancellationToken cancel,
                                 wisko_base::OneShotSender<Verdict> reply) {
  // Declared outside the locked block, so the replaced entries are cancelled and destroyed only
  // after the mutex is released.
  std::vector<Approval> replaced;
  std::uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    serial = ++next_serial_;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->info.id == info.id) {
        replaced.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    waiting_.push_back(Approval{std::move(info), std::move(cancel), std::move(reply), serial});
  }
  // The older offer's session sees its channel dropped.
  for (auto& old : replaced) old.cancel.cancel();
  return serial;
}

// Removal under the lock lets one caller win: when an answer and the expiry race, the second finds
// nothing. With a serial, only that very entry matches: if an offer with serial 1 was replaced by
// serial 2 under the same id, a late call with serial 1 leaves the new one waiting.
std::optional<Approval> ApprovalQueue::take(std::string_view transfer_id,
                                            std::optional<std::uint64_t> serial) {
  std::optional<Approval> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Approval& a) {
      return a.info.id == transfer_id && (!serial || a.serial == *serial);
    });
    if (it == waiting_.end()) return std::nullopt;
    found.emplace(std::move(*it));
    waiting_.erase(it);
  }
  // Stops the entry's timer. The reply sender goes to the caller, who either sends a verdict or
  // lets it drop unanswered.
  found->cancel.cancel();
  return found;
}

std::vector<UiApproval> ApprovalQueue::infos() const {
  std::lock_guard lock(mutex_);
  std::vector<UiApproval> out;
  out.reserve(waiting_.size());
  for (const auto& a : waiting_) out.push_back(a.info);
  return out;
}

std::set<std::string> ApprovalQueue::ids() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& a : waiting_) out.insert(a.info.id);
  return out;
}

// Empties the queue under the lock, then cancels the timers outside it. No verdict is sent; the
// reply senders go away with the local vector.
void ApprovalQueue::clear() {
  std::vector<Approval> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(waiting_, {});
  }
  for (auto& a : taken) a.cancel.cancel();
}

// Parameters are taken by value because the detached coroutine outlives the locals of ask_user;
// the references given to remind_then_expire point into this frame.
struct ApprovalTimer {
  // Runs until the offer is answered, replaced or forgotten (`cancel`), expires, or its receive
  // session goes away; in the last case the approval goes too, as nobody waits for its answer.
  static wisko_base::Task<void> run(std::weak_ptr<Engine> weak,
                                    std::shared_ptr<platform::Clock> clock, std::string id,
                                    std::uint64_t serial, std::string peer_name,
                                    std::string root_name, wisko_base::CancellationToken cancel,
                                    wisko_base::Task<void> session_gone) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ended = co_await (remind_then_expire(weak, *clock, id, peer_name, root_name) ||
                           cancel.wait() || std::move(session_gone));
    // Index 2 is the session going away, the last of the three waits. A cancelled token means the
    // entry has already left the queue, so there is nothing to drop.
    if (ended.index() != 2 || cancel.is_cancelled()) co_return;
    if (auto engine = weak.lock()) engine->drop_approval(id, serial);
  }
};

// Queues the offer, tells the user and starts the timer, then returns without waiting. The
// receiver it returns yields the verdict later.
wisko_base::OneShotReceiver<Verdict> Engine::ask_user(const wisko_core::OfferSummary& offer,
                                                      const std::string& user_id) {
  const std::string sender = offer.peer.to_hex();
  const std::string id = wisko_core::hex16(offer.id);
  auto [peer_name, peer_device] = peer_names(sender);

  auto [reply, verdict] = wisko_base::oneshot<Verdict>();
  wisko_base::CancellationToken cancel;
  // Must be taken before the reply sender is moved into the queue below.
  auto session_gone = reply.receiver_gone();
  const std::uint64_t serial =
      state_->approvals.add(UiApproval{id, user_id, peer_name, peer_device, offer.root_name,
                                       offer.total_bytes, offer.total_files},
                            cancel, std::move(reply));

  emit_state();
  notify_transfer(id, sender, "Incoming files",
                  peer_name + " wants to send you " + offer.root_name + " (" +
                      human(offer.total_bytes) + ") — tap to accept",
                  true);
  (void)shell().open_drop_window("contact:" + user_id, peer_name, true);
  // The timer races its waits: on a strand, whatever threads run the executor.
  boost::asio::co_spawn(
      boost::asio::make_strand(state_->parts.executor),
      ApprovalTimer::run(weak_from_this(), state_->parts.clock, id, serial, peer_name,
                         offer.root_name, cancel, std::move(session_gone)),
      boost::asio::detached);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(verdict);
}

bool Engine::resolve_approval(std::string_view transfer_id, Verdict verdict) {
  // Checked before the take, so a value beyond the last verdict leaves the approval waiting.
  if (verdict > Verdict::Expire) return false;
  auto found = state_->approvals.take(transfer_id);
  if (!found) return false;
  // A session that has gone cannot take the answer: nothing was approved, so nothing else may
  // follow from it.
  bool delivered = found->reply.send(verdict);
  // Accepting one offer also switches on automatic acceptance for that contact, so their later
  // offers are not asked about.
  if (delivered && verdict == Verdict::Accept) {
    set_auto_accept(found->info.peer_user_id, true);
  }
  // Runs even when delivery failed, since the approval has left the queue either way.
  emit_state();
  return delivered;
}

// Removes the approval without a verdict, whatever its serial; used once the transfer has
// completed or failed.
void Engine::forget_approval(std::string_view transfer_id) {
  if (state_->approvals.take(transfer_id)) emit_state();
}

void Engine::drop_approval(const std::string& transfer_id, std::uint64_t serial) {
  if (state_->approvals.take(transfer_id, serial)) emit_state();
}

// The insert and erase results say whether the set really changed: enabling a contact already in
// it gives false, so nothing is saved or sent to the directory.
void Engine::set_auto_accept(std::string user_id, bool enabled) {
  bool changed = write_settings([&](Settings& s) {
    if (enabled) return s.auto_accept.insert(user_id).second;
    return s.auto_accept.erase(user_id) > 0;
  });
  if (changed) {
    save_settings();
    boost::asio::co_spawn(state_->parts.executor,
                          tell_auto_accept(state_->client, std::move(user_id), enabled),
                          boost::asio::detached);
  }
  emit_state();
}

std::vector<UiApproval> Engine::approval_infos() const { return state_->approvals.infos(); }

}  // namespace wisko_desktop::engine
