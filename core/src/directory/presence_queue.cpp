/*
 * Carries directory events from one sender to one receiver over a bounded channel in a shared
 * `EventQueue`. The sender's end travels in the channel itself, as a marked message behind the
 * buffered events, so the receiver gets those first. The receiver's end goes the other way,
 * through the `receiver_gone` token, which refuses new sends and wakes waiting ones. An end
 * without a queue has been moved from or, for a sender, finished.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wisko_core/directory/presence.hpp"

namespace wisko_core::directory {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The same code that a closed channel gives a reader, so `receive` treats a marked end and a plain
// close alike.
const boost::system::error_code kEndMark = asio::experimental::error::channel_closed;

// Sends one item, waiting for room; false when the receiver went away first.
wisko_base::Task<bool> send_item(detail::EventQueue& queue, boost::system::error_code mark,
                                 DirectoryEvent event) {
  // Checked first because both sides of the race below are started, and with room in the channel
  // the send could win although nobody will read.
  if (queue.receiver_gone.is_cancelled()) co_return false;
  auto sent = [&]() -> wisko_base::Task<bool> {
    auto [ec] = co_await queue.channel.async_send(mark, std::move(event),
                                                  asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto result = co_await (sent() || queue.receiver_gone.wait());
  // Index 0 means that the send ended first; its own value is still false if the channel refused
  // the item.
  co_return result.index() == 0 && std::get<0>(result);
}

}  // namespace

DirectoryEventSender& DirectoryEventSender::operator=(DirectoryEventSender&& other) noexcept {
  if (this != &other) {
    // The old queue is ended before it is replaced, else its receiver would wait for events that
    // cannot come.
    end_now();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

DirectoryEventSender::~DirectoryEventSender() { end_now(); }

void DirectoryEventSender::end_now() {
  // Normally `finish` has ended the queue already. Otherwise mark the end behind the buffered
  // events if there is room, else close at once (no send of ours can be waiting now) so that
  // the consumer cannot wait forever.
  if (!queue_) return;
  auto queue = std::exchange(queue_, nullptr);
  if (!queue->channel.try_send(kEndMark, DirectoryEvent{})) queue->channel.close();
}

DirectoryEventSender::Offer DirectoryEventSender::try_send(DirectoryEvent event) {
  if (receiver_gone()) return Offer::gone;
  if (queue_->channel.try_send(boost::system::error_code{}, std::move(event))) {
    return Offer::taken;
  }
  // A refused send means a full or a closed channel. `receive` cancels the token before it closes
  // the channel, so the second look tells the two apart.
  return receiver_gone() ? Offer::gone : Offer::full;
}

wisko_base::Task<bool> DirectoryEventSender::send(DirectoryEvent event) {
  if (!queue_) co_return false;
  co_return co_await send_item(*queue_, {}, std::move(event));
}

wisko_base::Task<bool> DirectoryEventSender::send_unless_cancelled(
    DirectoryEvent event, wisko_base::CancellationToken cancel) {
  if (!queue_ || cancel.is_cancelled()) co_return false;
  // If the cancellation wins, the waiting send is cancelled. False may thus mean cancelled or
  // receiver gone.
  auto result = co_await (send(std::move(event)) || cancel.wait());
  co_return result.index() == 0 && std::get<0>(result);
}

wisko_base::Task<void> DirectoryEventSender::finish() {
  if (!queue_) co_return;
  // Taken out before the wait, so that the destructor finds no queue and cannot mark the end
  // twice.
  auto queue = std::exchange(queue_, nullptr);
  co_await send_item(*queue, kEndMark, DirectoryEvent{});
}

bool DirectoryEventSender::receiver_gone() const {
  return !queue_ || queue_->receiver_gone.is_cancelled();
}

// The sender must still hold its queue, so ask before moving it, as `PresenceLink::spawn` does.
asio::any_io_executor DirectoryEventSender::get_executor() const {
  return queue_->channel.get_executor();
}

DirectoryEventReceiver& DirectoryEventReceiver::operator=(DirectoryEventReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->receiver_gone.cancel();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

DirectoryEventReceiver::~DirectoryEventReceiver() {
  if (queue_) queue_->receiver_gone.cancel();
}

wisko_base::Task<std::optional<DirectoryEvent>> DirectoryEventReceiver::receive() {
  if (!queue_) co_return std::nullopt;
  auto [ec, event] = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == kEndMark) {
    // Ended: later receives end at once, later sends fail.
    queue_->receiver_gone.cancel();
    queue_->channel.close();
  }
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

std::pair<DirectoryEventSender, DirectoryEventReceiver> make_directory_event_queue(
    asio::any_io_executor executor, std::size_t capacity) {
  auto queue = std::make_shared<detail::EventQueue>(executor, capacity);
  return {DirectoryEventSender(queue), DirectoryEventReceiver(queue)};
}

}  // namespace wisko_core::directory
