#pragma once
// What the node tells the application: `Event` values through one bounded queue, and
// `TransferSnapshot`, the outside view of one transfer. Both leave the engine as JSON whose key
// orders the user interface relies on.
//
// Values are plain data for any thread. The queue's halves are thread-safe: senders may be
// copied to any task; one task reads the receiver.
//
// Build an event in a local before handing it to a co_await expression (the g++ 12 rule in
// base/async.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/json.hpp"
#include "wisko_core/reject_reason.hpp"
#include "wisko_p2p/addr.hpp"

namespace wisko_core {

enum class Direction : std::uint8_t { Send = 0, Receive = 1 };
// "send", "receive".
std::string_view to_string(Direction direction);
wisko_base::json::Json to_json(Direction direction);

enum class PathKind : std::uint8_t { Unknown = 0, Lan = 1, Direct = 2, Relay = 3 };
// "unknown", "lan", "direct", "relay".
std::string_view to_string(PathKind kind);
wisko_base::json::Json to_json(PathKind kind);
// The stored byte form; any value above 3 reads as unknown.
PathKind path_kind_from_byte(std::uint8_t value);

class TransferStatus {
 public:
  enum class Kind : std::uint8_t {
    Preparing,
    Connecting,
    WaitingForPeer,
    Active,
    Completed,
    Failed,
    Cancelled,
  };

  static TransferStatus preparing() { return TransferStatus(Kind::Preparing); }
  static TransferStatus connecting() { return TransferStatus(Kind::Connecting); }
  static TransferStatus waiting_for_peer(std::string reason) {
    return TransferStatus(Kind::WaitingForPeer, std::move(reason));
  }
  static TransferStatus active() { return TransferStatus(Kind::Active); }
  static TransferStatus completed() { return TransferStatus(Kind::Completed); }
  static TransferStatus failed(std::string reason) {
    return TransferStatus(Kind::Failed, std::move(reason));
  }
  static TransferStatus cancelled() { return TransferStatus(Kind::Cancelled); }

  Kind kind() const { return kind_; }
  // The reason of WaitingForPeer and Failed; empty for the others.
  const std::string& reason() const { return reason_; }
  // Completed, Failed and Cancelled: nothing follows them.
  bool is_terminal() const;

  // {"state":"failed","reason":"declined"}; only WaitingForPeer and Failed carry "reason".
  wisko_base::json::Json to_json() const;
  // `Active`, or `Failed { reason: "disk \"full\"" }`: two statuses give the same text exactly
  // when they are equal, since report keys are built from it.
  std::string debug_text() const;

  bool operator==(const TransferStatus&) const = default;

 private:
  explicit TransferStatus(Kind kind, std::string reason = {})
      : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

// Lets test frameworks show a status as its debug text.
inline void PrintTo(const TransferStatus& status, std::ostream* os) { *os << status.debug_text(); }

struct TransferSnapshot {
  std::string id;  // 32 lowercase hex
  Direction direction = Direction::Send;
  std::string peer;  // 64 lowercase hex
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  std::uint64_t bytes_done = 0;
  std::uint32_t files_done = 0;
  std::uint64_t relayed_bytes = 0;
  PathKind path = PathKind::Unknown;
  std::uint64_t speed_bps = 0;
  TransferStatus status = TransferStatus::preparing();
  std::uint64_t started_at = 0;
  std::optional<std::string> dest_dir;
  std::vector<std::string> dest_paths;
  bool pending_approval = false;

  // The 16 keys in their fixed order.
  wisko_base::json::Json to_json() const;
  // Appends the 16 keys to `object` (events carry them flat after "type").
  void append_to(wisko_base::json::Json& object) const;
  bool operator==(const TransferSnapshot&) const = default;
};

struct Event {
  struct AddrChanged {
    wisko_p2p::EndpointAddr addr;
  };
  struct IncomingOffer {
    std::string id;
    std::string peer;
    std::string root_name;
    std::uint64_t total_bytes = 0;
    std::uint32_t total_files = 0;
    bool accepted = false;
    std::optional<RejectReason> reject_reason;  // set exactly when not accepted
  };
  struct TransferProgress {
    TransferSnapshot snapshot;
  };
  struct TransferCompleted {
    TransferSnapshot snapshot;
  };
  struct TransferFailed {
    TransferSnapshot snapshot;
  };
  struct Log {
    std::string level;
    std::string message;
  };
  using Variant = std::variant<AddrChanged, IncomingOffer, TransferProgress, TransferCompleted,
                               TransferFailed, Log>;

  Variant value;

  Event() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> Event(V&& v) : value(std::forward<V>(v)) {}

  // Progress and log lines may be lost when the application falls behind; the rest may not.
  bool may_be_dropped() const;
  // {"type":"...", then the variant's fields}, flat.
  wisko_base::json::Json to_json() const;
};

inline constexpr std::size_t kEventQueueCapacity = 512;

class EventSender;
class EventReceiver;
// A bounded queue with room for `capacity` events. Waits complete on the waiting coroutine's
// executor.
std::pair<EventSender, EventReceiver> event_queue(boost::asio::any_io_executor executor,
                                                  std::size_t capacity = kEventQueueCapacity);

namespace detail {
// The channel alone does not release a sender that waits for room when it is closed, so the
// queue carries its own closed signal for waiting senders to race against.
struct EventQueue {
  EventQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : channel(std::move(executor), capacity) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)> channel;
  wisko_base::CancellationToken closed;
};
}  // namespace detail

// A sending half of the node-event queue; copies share the queue.
class EventSender {
 public:
  // Without waiting: false when the queue is full or closed (the event is dropped).
  bool offer(Event event) const;
  // Waits for room: false when the queue is (or becomes) closed (the event is dropped).
  wisko_base::Task<bool> send(Event event) const;
  // By the event's kind: dropped-when-full events are offered, the others wait for room.
  // A closed queue drops the event; the caller carries on either way.
  wisko_base::Task<void> emit(Event event) const;

 private:
  friend std::pair<EventSender, EventReceiver> event_queue(boost::asio::any_io_executor,
                                                           std::size_t);
  explicit EventSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::EventQueue> queue_;
};

// The receiving half. Closing it (or dropping it) makes every later send fail and releases
// senders waiting for room; events still buffered are discarded. Dropping every sender does not
// end the queue: its owner keeps one for the life of the process.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();
  // The next event; nothing once the queue is closed.
  wisko_base::Task<std::optional<Event>> receive();
  // Without waiting: the next buffered event, if any.
  std::optional<Event> try_receive();
  void close();

 private:
  friend std::pair<EventSender, EventReceiver> event_queue(boost::asio::any_io_executor,
                                                           std::size_t);
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::EventQueue> queue_;
};

}  // namespace wisko_core
