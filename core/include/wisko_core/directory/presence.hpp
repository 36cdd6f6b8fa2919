#pragma once
// The presence link: one WebSocket to the directory's "/api/ws" while the user is signed in. Each
// text the service sends becomes a `DirectoryEvent` in a bounded queue that the engine consumes;
// the link adds `Connected` when it comes up and `Disconnected` when a live link is lost. It pings
// every 20 s, gives up on a link silent for more than 75 s, and reconnects with a back-off of 1 s
// doubling up to 30 s. It runs as one task until its cancellation token is cancelled or the
// engine's end of the queue is gone.
//
// Beyond the plain loop: every connection attempt, ping and closing handshake is bounded by a
// time-out of its own and by the cancellation, so that a stalled service cannot hold the task;
// and once the token is cancelled nothing more leaves the link, not even a late `Connected`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_core/directory/events.hpp"

namespace wisko_core::directory {

class DirectoryClient;

inline constexpr std::size_t kPresenceQueueCapacity = 128;

namespace detail {
// An error code carried through the channel marks the end of the queue, after every buffered
// event. The channel is never closed while a send may wait (this Asio's close leaves a waiting
// send stranded), so a gone receiver is told by a token of its own.
struct EventQueue {
  EventQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : channel(executor, capacity) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DirectoryEvent)>
      channel;
  wisko_base::CancellationToken receiver_gone;
};
}  // namespace detail

class DirectoryEventReceiver;

// The producing half of the queue; the link is its only user. Thread-safe.
class DirectoryEventSender {
 public:
  enum class Offer { taken, full, gone };

  DirectoryEventSender(DirectoryEventSender&&) noexcept = default;
  DirectoryEventSender& operator=(DirectoryEventSender&&) noexcept;
  ~DirectoryEventSender();

  // Without waiting.
  Offer try_send(DirectoryEvent event);
  // Waits for room; false when the receiver is gone (the event is then discarded).
  wisko_base::Task<bool> send(DirectoryEvent event);
  // Waits for room or the cancellation; false when cancelled first or the receiver is gone.
  wisko_base::Task<bool> send_unless_cancelled(DirectoryEvent event,
                                               wisko_base::CancellationToken cancel);
  // Ends the queue behind the events already in it (waiting for room for the end mark).
  wisko_base::Task<void> finish();
  bool receiver_gone() const;
  boost::asio::any_io_executor get_executor() const;

 private:
  friend std::pair<DirectoryEventSender, DirectoryEventReceiver> make_directory_event_queue(
      boost::asio::any_io_executor, std::size_t);
  explicit DirectoryEventSender(std::shared_ptr<detail::EventQueue> queue)
      : queue_(std::move(queue)) {}
  void end_now();
  std::shared_ptr<detail::EventQueue> queue_;
};

// The consuming half, kept by the engine. Dropping it tells the link that nobody listens.
class DirectoryEventReceiver {
 public:
  DirectoryEventReceiver(DirectoryEventReceiver&&) noexcept = default;
  DirectoryEventReceiver& operator=(DirectoryEventReceiver&&) noexcept;
  ~DirectoryEventReceiver();

  // The next event; nothing once the link has ended and every event before the end was taken
  // (or when this wait is cancelled).
  wisko_base::Task<std::optional<DirectoryEvent>> receive();

 private:
  friend std::pair<DirectoryEventSender, DirectoryEventReceiver> make_directory_event_queue(
      boost::asio::any_io_executor, std::size_t);
  explicit DirectoryEventReceiver(std::shared_ptr<detail::EventQueue> queue)
      : queue_(std::move(queue)) {}
  std::shared_ptr<detail::EventQueue> queue_;
};

// A bounded queue of `capacity` events. The link's task runs on `executor` (through a strand).
std::pair<DirectoryEventSender, DirectoryEventReceiver> make_directory_event_queue(
    boost::asio::any_io_executor executor, std::size_t capacity = kPresenceQueueCapacity);

// The link's times; tests shorten them.
struct PresenceTimings {
  std::chrono::milliseconds ping_interval = std::chrono::seconds(20);
  std::chrono::milliseconds silence_limit = std::chrono::seconds(75);
  std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(30);
  std::chrono::milliseconds token_wait = std::chrono::seconds(2);
  // Resolving, TCP, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // One ping, or the closing handshake.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
};

class PresenceLink {
 public:
  // Starts `run` on the queue's executor and returns at once; nobody awaits the task.
  static void spawn(std::shared_ptr<DirectoryClient> client, DirectoryEventSender events,
                    wisko_base::CancellationToken cancel, PresenceTimings timings = {});
  // The task itself. It ends the queue when it ends.
  static wisko_base::Task<void> run(std::shared_ptr<DirectoryClient> client,
                                    DirectoryEventSender events,
                                    wisko_base::CancellationToken cancel,
                                    PresenceTimings timings = {});
};

// The link's URL for a base URL: the first "http" becomes "ws", then "/api/ws" follows.
std::string presence_url(std::string_view base_url);

}  // namespace wisko_core::directory
