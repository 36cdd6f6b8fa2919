// The node's events: the engine's reaction to each, then what the windows are told.

#include <string>

#include "engine_private.hpp"

namespace wisko_desktop::engine {

using wisko_core::Direction;
using wisko_core::Event;
using wisko_core::TransferStatus;

wisko_base::Task<void> Engine::handle_event(Event event) {
  if (const auto* changed = std::get_if<Event::AddrChanged>(&event.value)) {
    bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
    // Signed out, nothing is published: a later sign-in publishes the address of that moment.
    if (signed_in) (void)co_await state_->client->publish_addr(changed->addr);
  } else if (const auto* offer = std::get_if<Event::IncomingOffer>(&event.value)) {
    if (offer->accepted) {
      if (auto target = target_for_peer(offer->peer)) {
        (void)shell().open_drop_window(target->first, target->second, false);
      }
    }
  } else if (const auto* completed = std::get_if<Event::TransferCompleted>(&event.value)) {
    const auto& snapshot = completed->snapshot;
    clear_outbox(snapshot.id);
    forget_approval(snapshot.id);
    std::string peer = peer_display(snapshot.peer);
    if (snapshot.direction == Direction::Receive) {
      // Recorded first: whatever the notice leads to (the list of received items) finds it.
      record_receipt(snapshot);
      notify_transfer(snapshot.id, snapshot.peer, "Received", snapshot.root_name + " from " + peer,
                      false);
    } else {
      notify_transfer(snapshot.id, snapshot.peer, "Sent", snapshot.root_name + " to " + peer,
                      false);
    }
    co_await report(snapshot);
  } else if (const auto* failed = std::get_if<Event::TransferFailed>(&event.value)) {
    const auto& snapshot = failed->snapshot;
    clear_outbox(snapshot.id);
    forget_approval(snapshot.id);
    // A cancelled transfer is reported but not notified: the user cancelled it, or knows.
    if (snapshot.status.kind() != TransferStatus::Kind::Cancelled) {
      std::string reason = snapshot.status.kind() == TransferStatus::Kind::Failed
                               ? snapshot.status.reason()
                               : std::string("failed");
      std::string peer = peer_display(snapshot.peer);
      std::string text =
          snapshot.direction == Direction::Send
              ? "Couldn't send " + snapshot.root_name + " to " + peer + ": " + reason
              : "Couldn't receive " + snapshot.root_name + " from " + peer + ": " + reason;
      notify_transfer(snapshot.id, snapshot.peer, "Wisko", std::move(text), false);
    }
    co_await report(snapshot);
  }

  // The windows hear of an event only after the directory calls above have ended.
  (void)shell().emit("wisko://event", event.to_json());
  update_tray();
  if (std::holds_alternative<Event::TransferProgress>(event.value)) {
    emit_transfers();
  } else {
    emit_state();
  }
}

wisko_base::Task<void> event_pump(std::shared_ptr<Engine> engine,
                                  wisko_core::EventReceiver events) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    co_await engine->handle_event(std::move(*event));
  }
}

}  // namespace wisko_desktop::engine
