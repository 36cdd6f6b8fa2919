// The node-event pump: what the engine does for each kind of event, and what the windows are
// told afterwards, in order.

#include <gtest/gtest.h>

#include "engine_road_fixture.hpp"
#include "fake_directory/fake_directory.hpp"

namespace wisko_desktop::engine::testing::road {
namespace {

using wisko_core::Direction;
using wisko_core::Event;
using wisko_core::TransferSnapshot;
using wisko_core::TransferStatus;
using wisko_test::FakeAccount;
using wisko_test::FakeDirectory;
using wisko_test::Reply;

// Goes both to the fake account and to each signed-in device, so the two sides agree on the
// session.
constexpr const char* kToken = "tok-fake-0001";
// A new key is generated on each call, so ids differ from run to run. Expected texts are therefore
// built from the constants below, never from literal ids.
std::string some_id() { return wisko_p2p::SecretKey::generate().public_key().to_hex(); }
const std::string kOwn = some_id();
const std::string kContact = some_id();
// No test puts this id in the peer cache, so it stands for a peer the engine has no name for.
const std::string kStranger = some_id();

// Each test feeds events straight to the engine and then looks at two recorders: the device's
// shell for what the windows and the user were told, and the fake directory for the requests that
// went out.
class EventPump : public ::testing::Test {
 protected:
  EventPump() : fake_(FakeDirectory::start()) {
    fake_->edit([](FakeAccount& a) { a.session_token = kToken; });
  }

  // Replaces the current device, so a reference from an earlier call dangles afterwards. The new
  // device uses the same folder "a", with whatever the one before left there; its shell starts
  // with nothing recorded.
  Device& device(bool signed_in = true) {
    device_.emplace(rt_, root_.path() / "a", fake_->base_url(),
                    signed_in ? std::optional<std::string>(kToken) : std::nullopt);
    // The two entries lead to different names: the expectations call the first peer by its device,
    // "Laptop", and the second by its person, "Bob", although that entry has a device name too.
    device_->engine().write_cache([](Cache& c) {
      c.peers[kOwn] = PeerEntry{"u1", "Ann", "Laptop", true, true};
      c.peers[kContact] = PeerEntry{"u2", "Bob", "Bob's desk", false, true};
    });
    return *device_;
  }

  // The id is fixed, so two snapshots made here describe the same transfer. Progress stands at 10
  // of 10 bytes whatever the status; tests that need a failure set only the status and the kind of
  // event.
  TransferSnapshot snapshot(Direction direction, std::string peer, TransferStatus status) {
    TransferSnapshot s;
    s.id = "0123456789abcdef0123456789abcdef";
    s.direction = direction;
    s.peer = std::move(peer);
    s.root_name = "Holiday";
    s.total_bytes = 10;
    s.total_files = 1;
    s.bytes_done = 10;
    s.files_done = 1;
    s.status = std::move(status);
    s.started_at = 1'750'000'000;
    fs::path got = root_.path() / "got" / "Holiday";
    // Puts a real file of 10 bytes, as many as total_bytes says, where dest_paths points, so the
    // destination exists when the engine handles the event.
    write_file(got / "a.txt", "0123456789");
    s.dest_dir = (root_.path() / "got").string();
    s.dest_paths = {got.string()};
    return s;
  }

  // Blocks until the engine is done with the event, so a check on the next line sees all its
  // effects. Needs an earlier call of device(), as it dereferences device_.
  void handle(Event e) { rt_.run(device_->engine().handle_event(std::move(e))); }

  // Counts exact matches of the target since the last clear_requests(), adding each comparison as
  // 0 or 1.
  std::size_t requests_to(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.target == target;
    return n;
  }

  // Members are destroyed from the last to the first: the device goes before the directory it
  // talks to, its folder and the runtime that runs its coroutines. Keep device_ last.
  Runtime rt_;
  TempRoot root_;
  std::unique_ptr<FakeDirectory> fake_;
  std::optional<Device> device_;
};

TEST_F(EventPump, FinishedTransfersNotifyRecordAndReport) {
  struct Case {
    const char* name;
    Direction direction;
    std::string peer;
    TransferStatus status;
    bool finished;  // completed rather than failed
    // Empty means that nothing may be shown.
    std::optional<Notification> notification;
    std::size_t receipts;
    std::string reported;
  };
  // Sets title and body only, which are the two fields compared below.
  auto note = [](std::string title, std::string body) {
    Notification n;
    n.title = std::move(title);
    n.body = std::move(body);
    return n;
  };
  // Only a completed receive leaves a receipt. The event's kind outweighs an odd status: a failed
  // event with an active status is reported as "failed", and that word stands in for the missing
  // reason. A cancelled transfer also arrives as a failed event, yet it is reported as "cancelled"
  // and shows nothing. The stranger appears as the first 8 characters of its id and an ellipsis.
  const std::vector<Case> cases = {
      {"received_from_own_device", Direction::Receive, kOwn, TransferStatus::completed(), true,
       note("Received", "Holiday from Laptop"), 1, "completed"},
      {"sent_to_contact", Direction::Send, kContact, TransferStatus::completed(), true,
       note("Sent", "Holiday to Bob"), 0, "completed"},
      {"send_failed", Direction::Send, kContact, TransferStatus::failed("peer busy"), false,
       note("Wisko", "Couldn't send Holiday to Bob: peer busy"), 0, "failed"},
      {"receive_failed_unknown_peer", Direction::Receive, kStranger,
       TransferStatus::failed("disk full"), false,
       note("Wisko", "Couldn't receive Holiday from " + kStranger.substr(0, 8) + "…: disk full"), 0,
       "failed"},
      {"failed_event_without_failed_status", Direction::Send, kOwn, TransferStatus::active(), false,
       note("Wisko", "Couldn't send Holiday to Laptop: failed"), 0, "failed"},
      {"cancelled", Direction::Send, kOwn, TransferStatus::cancelled(), false, std::nullopt, 0,
       "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one transfer id, so each gets its own folder and device; otherwise an
    // outcome recorded by an earlier case could keep the next one from being reported.
    TempRoot root;
    // The directory is shared by the cases, so its request list has to start empty for the counts
    // below.
    fake_->clear_requests();
    Device d(rt_, root.path(), fake_->base_url(), std::string(kToken));
    d.engine().write_cache([](Cache& cache) {
      cache.peers[kOwn] = PeerEntry{"u1", "Ann", "Laptop", true, true};
      cache.peers[kContact] = PeerEntry{"u2", "Bob", "Bob's desk", false, true};
    });
    auto s = snapshot(c.direction, c.peer, c.status);
    Event e = c.finished ? Event(Event::TransferCompleted{s}) : Event(Event::TransferFailed{s});
    // Taken before the event is moved into the engine; it is compared later with what the windows
    // received.
    Json wire = e.to_json();
    rt_.run(d.engine().handle_event(std::move(e)));

    auto shown = d.shell().notifications();
    if (c.notification) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, c.notification->title);
      EXPECT_EQ(shown[0].body, c.notification->body);
    } else {
      EXPECT_TRUE(shown.empty());
    }
    EXPECT_EQ(d.engine().receipts().size(), c.receipts);
    // Finished transfers open no drop window, not even a receive from an own device.
    EXPECT_TRUE(d.shell().drop_windows().empty());

    auto reports = fake_->requests();
    std::vector<Json> bodies;
    for (const auto& r : reports) {
      if (r.target == "/api/transfers/report") bodies.push_back(*wisko_base::json::parse(r.body));
    }
    // Stops the case here when there is no report, as the next line reads the first body.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at("status"), c.reported);

    auto names = d.emitted_names();
    // Guards the subtraction below, which would wrap around with fewer than two names. Only the
    // last two are checked, so other emissions may come before them.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "wisko://event");
    EXPECT_EQ(names.back(), "wisko://state");
    EXPECT_EQ(d.shell().emitted("wisko://event").back(), wire);

    // The same outcome again is not reported twice.
    auto again = snapshot(c.direction, c.peer, c.status);
    Event e2 =
        c.finished ? Event(Event::TransferCompleted{again}) : Event(Event::TransferFailed{again});
    rt_.run(d.engine().handle_event(std::move(e2)));
    // Requests were cleared only at the start of the case, so a count of 1 covers both events.
    EXPECT_EQ(requests_to("/api/transfers/report"), 1u);
  }
}

// The directory holds its answer back for 400 ms. The test waits for the request to arrive, looks
// 150 ms later while the answer is still due, and must find no event yet; after the handler ends
// there is exactly one.
TEST_F(EventPump, TheReportIsAnsweredBeforeTheWindowsHear) {
  auto& d = device();
  fake_->script("POST", "/api/transfers/report", Reply(200, "{}").after(400ms));
  Event e{Event::TransferCompleted{snapshot(Direction::Send, kOwn, TransferStatus::completed())}};
  // Shared with the coroutine, so the promise stays valid for it even if a failed assertion ends
  // the test early.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The lambda captures nothing and takes all it needs as parameters. It is a temporary that is
  // gone after this statement, while the coroutine runs on; parameters are kept in the coroutine's
  // frame, captures would dangle.
  rt_.spawn([](Engine& engine, Event event,
               std::shared_ptr<std::promise<void>> done) -> wisko_base::Task<void> {
    co_await engine.handle_event(std::move(event));
    done->set_value();
  }(d.engine(), std::move(e), done));
  ASSERT_TRUE(eventually([&] { return requests_to("/api/transfers/report") == 1; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(d.shell().emitted("wisko://event").empty());
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(d.shell().emitted("wisko://event").size(), 1u);
}

// The window's key depends on the peer: an own device gives "device:" and its endpoint id, a
// contact gives "contact:" and the user id, here "contact:u2". An unknown sender opens no window
// even when accepted, and neither does a refused offer from an own device.
TEST_F(EventPump, AcceptedOffersOpenTheSendersDropWindow) {
  struct Case {
    const char* name;
    std::string peer;
    bool accepted;
    std::vector<OpenedDropWindow> windows;
  };
  const std::vector<Case> cases = {
      {"own_device", kOwn, true, {{"device:" + kOwn, "Laptop", false}}},
      {"contact", kContact, true, {{"contact:u2", "Bob", false}}},
      {"unknown", kStranger, true, {}},
      {"refused", kOwn, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so windows and emitted names of the case before are not counted.
    auto& d = device();
    Event::IncomingOffer offer;
    offer.id = "0123456789abcdef0123456789abcdef";
    offer.peer = c.peer;
    offer.root_name = "x";
    offer.accepted = c.accepted;
    if (!c.accepted) offer.reject_reason = wisko_core::RejectReason::not_authorized();
    handle(Event(offer));
    EXPECT_EQ(d.shell().drop_windows(), c.windows);
    EXPECT_EQ(d.emitted_names(), (std::vector<std::string>{"wisko://event", "wisko://state"}));
  }
}

// Progress is followed by the transfers alone, a log line by the whole state. In both cases the
// event itself comes first.
TEST_F(EventPump, ProgressUpdatesTheTransfersAndLogsTheState) {
  auto& d = device();
  handle(Event(Event::TransferProgress{snapshot(Direction::Send, kOwn, TransferStatus::active())}));
  EXPECT_EQ(d.emitted_names(), (std::vector<std::string>{"wisko://event", "wisko://transfers"}));
  // Without this the names from the progress event would still lead the next list, which is
  // compared as a whole.
  d.shell().clear();
  handle(Event(Event::Log{"debug", "hello"}));
  EXPECT_EQ(d.emitted_names(), (std::vector<std::string>{"wisko://event", "wisko://state"}));
  // The device is signed in, so the empty list shows that neither kind of event calls the
  // directory.
  EXPECT_TRUE(fake_->requests().empty());
}

// Being signed out suppresses only the request; the windows get the same two messages either way.
TEST_F(EventPump, AddressIsPublishedOnlyWhileSignedIn) {
  wisko_p2p::EndpointAddr addr;
  // Any valid endpoint id would do here; that it is also a cached peer plays no part in the
  // checks.
  addr.id = *wisko_p2p::EndpointId::parse(kOwn);
  addr.add(*wisko_p2p::parse_socket_addr("127.0.0.1:4000"));
  for (bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    fake_->clear_requests();
    auto& d = device(signed_in);
    handle(Event(Event::AddrChanged{addr}));
    EXPECT_EQ(requests_to("/api/devices/addr"), signed_in ? 1u : 0u);
    EXPECT_EQ(d.emitted_names(), (std::vector<std::string>{"wisko://event", "wisko://state"}));
  }
  // A refused publication changes nothing for the pump.
  fake_->script("POST", "/api/devices/addr", Reply::error(500, "no"));
  auto& d = device(true);
  handle(Event(Event::AddrChanged{addr}));
  EXPECT_EQ(d.emitted_names(), (std::vector<std::string>{"wisko://event", "wisko://state"}));
}

TEST_F(EventPump, PumpHandlesEventsInQueueOrder) {
  // An engine without a node, on a queue of the test's: the pump never ends, and the engine
  // goes with the runtime.
  auto& d = device(false);
  // The sender stays in scope to the end of the test, and all five events are queued before the
  // pump starts.
  auto [sender, receiver] = wisko_core::event_queue(rt_.executor());
  for (int i = 0; i < 5; ++i) sender.offer(Event(Event::Log{"info", std::to_string(i)}));
  rt_.spawn(event_pump(d.shared(), std::move(receiver)));
  // Waits for the number first; the order is then read from the messages, which must run from "0"
  // to "4".
  ASSERT_TRUE(eventually([&] { return d.shell().emitted("wisko://event").size() == 5; }));
  auto events = d.shell().emitted("wisko://event");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(events[i].at("message"), std::to_string(i));
}

}  // namespace
}  // namespace wisko_desktop::engine::testing::road
