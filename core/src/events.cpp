/*
 * Converts transfer states and events to JSON and debug text, and carries events from senders to a
 * receiver over a shared queue of limited capacity. An event enters through EventSender: emit
 * tries once for events that may be dropped and otherwise waits in send until the queue takes the
 * event or the receiver closes it. EventReceiver takes events out, and closing it, also by
 * destruction or by assigning over it, releases the waiting senders. Both ends hold the queue by
 * shared pointer, so it outlives whichever end goes first.
 */
#include "wisko_core/events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace wisko_core {

namespace asio = boost::asio;
using wisko_base::json::Json;

std::string_view to_string(Direction direction) {
  return direction == Direction::Receive ? "receive" : "send";
}

Json to_json(Direction direction) { return std::string(to_string(direction)); }

std::string_view to_string(PathKind kind) {
  switch (kind) {
    case PathKind::Lan:
      return "lan";
    case PathKind::Direct:
      return "direct";
    case PathKind::Relay:
      return "relay";
    case PathKind::Unknown:
      break;
  }
  // Also the answer for a value outside the enumerators, which matches no case.
  return "unknown";
}

Json to_json(PathKind kind) { return std::string(to_string(kind)); }

// The cast ties bytes 0 to 3 to the numeric values of PathKind, so renumbering the enumerators
// changes what a byte means. A larger byte, say 7, becomes Unknown instead of an invalid
// enumerator.
PathKind path_kind_from_byte(std::uint8_t value) {
  return value <= 3 ? static_cast<PathKind>(value) : PathKind::Unknown;
}

namespace {

struct StatusName {
  std::string_view state;  // JSON
  std::string_view debug;  // variant name
};

// Keeps both spellings of a state in one place, so that to_json and debug_text cannot disagree on
// which state they name.
StatusName status_name(TransferStatus::Kind kind) {
  using K = TransferStatus::Kind;
  switch (kind) {
    case K::Preparing:
      return {"preparing", "Preparing"};
    case K::Connecting:
      return {"connecting", "Connecting"};
    case K::WaitingForPeer:
      return {"waiting_for_peer", "WaitingForPeer"};
    case K::Active:
      return {"active", "Active"};
    case K::Completed:
      return {"completed", "Completed"};
    case K::Failed:
      return {"failed", "Failed"};
    case K::Cancelled:
      break;
  }
  return {"cancelled", "Cancelled"};
}

// Decides for both text forms whether the reason is shown; for other states a stored reason is
// left out.
bool has_reason(TransferStatus::Kind kind) {
  return kind == TransferStatus::Kind::WaitingForPeer || kind == TransferStatus::Kind::Failed;
}

// A quoted text in which quotes, backslashes and control characters are escaped, so that
// different texts never give the same quoted form.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Plain char may be signed: byte 0xC3 would then compare as -61, below 0x20, and be escaped as
    // a control character.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xf];
          out += '}';
        } else {
          // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// True once `event` is in the queue; false when the queue closed first.
wisko_base::Task<bool> send_or_closed(std::shared_ptr<detail::EventQueue> queue, Event event) {
  using namespace asio::experimental::awaitable_operators;
  // Built in locals (the g++ 12 rule in base/async.hpp).
  auto sending = queue->channel.async_send(boost::system::error_code{}, std::move(event),
                                           asio::as_tuple(asio::use_awaitable));
  auto closing = queue->closed.wait();
  auto sent = co_await (std::move(sending) || std::move(closing));
  // Index 0 means the send ended first, but it may have ended with an error, which as_tuple
  // delivers as a value instead of throwing; only a clear error code means the event was queued.
  co_return sent.index() == 0 && !std::get<0>(std::get<0>(sent));
}

}  // namespace

bool TransferStatus::is_terminal() const {
  return kind_ == Kind::Completed || kind_ == Kind::Failed || kind_ == Kind::Cancelled;
}

Json TransferStatus::to_json() const {
  Json out = Json::object();
  out["state"] = std::string(status_name(kind_).state);
  if (has_reason(kind_)) out["reason"] = reason_;
  return out;
}

std::string TransferStatus::debug_text() const {
  std::string out(status_name(kind_).debug);
  // A failure with reason a"b reads Failed { reason: "a\"b" }.
  if (has_reason(kind_)) out += " { reason: " + debug_quoted(reason_) + " }";
  return out;
}

// Adds to an object the caller supplies, so that Event::to_json can put these fields beside "type"
// at the top level.
void TransferSnapshot::append_to(Json& o) const {
  o["id"] = id;
  // Qualified because the member to_json hides the free functions of that name.
  o["direction"] = wisko_core::to_json(direction);
  o["peer"] = peer;
  o["root_name"] = root_name;
  o["total_bytes"] = total_bytes;
  o["total_files"] = total_files;
  o["bytes_done"] = bytes_done;
  o["files_done"] = files_done;
  o["relayed_bytes"] = relayed_bytes;
  o["path"] = wisko_core::to_json(path);
  o["speed_bps"] = speed_bps;
  o["status"] = status.to_json();
  o["started_at"] = started_at;
  o["dest_dir"] = dest_dir ? Json(*dest_dir) : Json(nullptr);
  // Set before the loop so that a transfer without paths still gives an empty array.
  o["dest_paths"] = Json::array();
  for (const auto& p : dest_paths) o["dest_paths"].push_back(p);
  o["pending_approval"] = pending_approval;
}

Json TransferSnapshot::to_json() const {
  Json out = Json::object();
  append_to(out);
  return out;
}

bool Event::may_be_dropped() const {
  return std::holds_alternative<TransferProgress>(value) || std::holds_alternative<Log>(value);
}

Json Event::to_json() const {
  Json out = Json::object();
  auto tagged = [&](const char* type) { out["type"] = type; };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AddrChanged>) {
          tagged("addr_changed");
          out["addr"] = e.addr.to_json();
        } else if constexpr (std::is_same_v<T, IncomingOffer>) {
          tagged("incoming_offer");
          out["id"] = e.id;
          out["peer"] = e.peer;
          out["root_name"] = e.root_name;
          out["total_bytes"] = e.total_bytes;
          out["total_files"] = e.total_files;
          out["accepted"] = e.accepted;
          out["reject_reason"] = e.reject_reason ? e.reject_reason->to_json() : Json(nullptr);
        } else if constexpr (std::is_same_v<T, TransferProgress>) {
          tagged("transfer_progress");
          e.snapshot.append_to(out);
        } else if constexpr (std::is_same_v<T, TransferCompleted>) {
          tagged("transfer_completed");
          e.snapshot.append_to(out);
        } else if constexpr (std::is_same_v<T, TransferFailed>) {
          tagged("transfer_failed");
          e.snapshot.append_to(out);
        } else {
          // A new event alternative without its own branch stops the build here instead of being
          // written as a log.
          static_assert(std::is_same_v<T, Log>);
          tagged("log");
          out["level"] = e.level;
          out["message"] = e.message;
        }
      },
      value);
  return out;
}

// Never waits: a full or closed queue gives false, and the event is lost.
bool EventSender::offer(Event event) const {
  return queue_->channel.try_send(boost::system::error_code{}, std::move(event));
}

wisko_base::Task<bool> EventSender::send(Event event) const {
  // Built in a local (the g++ 12 rule in base/async.hpp); raced on a strand, as senders run on
  // any executor.
  auto racing = send_or_closed(queue_, std::move(event));
  co_return co_await wisko_base::on_strand(std::move(racing));
}

wisko_base::Task<void> EventSender::emit(Event event) const {
  if (event.may_be_dropped()) {
    // The result is ignored, so a dropped event goes unnoticed by the caller.
    offer(std::move(event));
  } else {
    auto sending = send(std::move(event));
    co_await std::move(sending);
  }
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // Closes the old queue before letting go of it, since senders still waiting on it share its
    // ownership and would otherwise wait on with no receiver.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() {
  // A receiver that was moved from holds no queue and has nothing to close.
  if (!queue_) return;
  // Wakes sends that are waiting for room; closing the channel then makes later sends and offers
  // fail.
  queue_->closed.cancel();
  queue_->channel.close();
}

wisko_base::Task<std::optional<Event>> EventReceiver::receive() {
  // The copy keeps the queue alive while this coroutine is suspended, even if the receiver is
  // destroyed meanwhile.
  auto queue = queue_;
  auto [ec, event] = co_await queue->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

std::optional<Event> EventReceiver::try_receive() {
  std::optional<Event> out;
  // The handler runs before try_receive returns, or not at all when nothing is ready, so capturing
  // a local by reference is sound. An empty queue and a closed one both give nullopt.
  queue_->channel.try_receive([&](boost::system::error_code ec, Event event) {
    if (!ec) out = std::move(event);
  });
  return out;
}

std::pair<EventSender, EventReceiver> event_queue(asio::any_io_executor executor,
                                                  std::size_t capacity) {
  auto queue = std::make_shared<detail::EventQueue>(std::move(executor), capacity);
  return {EventSender(queue), EventReceiver(queue)};
}

}  // namespace wisko_core
