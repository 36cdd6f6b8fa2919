#include "wisko_base/async.hpp"

namespace wisko {
namespace detail {

bool WaitList::wake_one_locked() {
  while (!waiters_.empty()) {
    auto entry = std::move(waiters_.front());
    waiters_.pop_front();
    if (entry.channel->try_send(boost::system::error_code{})) return true;
  }
  return false;
}

void WaitList::wake_all_locked() {
  for (auto& entry : waiters_) entry.channel->try_send(boost::system::error_code{});
  waiters_.clear();
}

}  // namespace detail

struct CancellationToken::State {
  std::shared_ptr<detail::WaitList> list = std::make_shared<detail::WaitList>();
  bool cancelled = false;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(state_->list->mutex());
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->list->wake_all_locked();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->list->mutex());
  return state_->cancelled;
}

Task<void> CancellationToken::wait() const {
  auto s = state_;
  co_await s->list->wait([&] { return s->cancelled; });
}

struct Notify::State {
  std::shared_ptr<detail::WaitList> list = std::make_shared<detail::WaitList>();
  bool permit = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(state_->list->mutex());
  if (!state_->list->wake_one_locked()) state_->permit = true;
}

Task<void> Notify::wait() const {
  auto s = state_;
  co_await s->list->wait([&] { return std::exchange(s->permit, false); });
}

}  // namespace wisko
