// Two engines with real nodes on loopback against the fake directory, as two devices of one
// account would use them: what is sent to an own device arrives, is notified, recorded and
// reported once per side; a device the account does not list is refused, also once the
// directory removed it; the knocks that go with a send, also to a device that is not reachable
// yet, until its presence wakes the transfer; the sign-in after start; the work after start.

#include <gtest/gtest.h>

#include "engine_road_fixture.hpp"
#include "fake_directory/fake_directory.hpp"
#include "fake_directory/fake_presence.hpp"
#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine::testing::road {
namespace {

using wisko_test::FakeAccount;
using wisko_test::FakeDirectory;
using wisko_test::FakePresence;
using wisko_test::RecordedRequest;

class EngineRoad : public ::testing::Test, public OneAccountRoad {
 protected:
  // Starts both engines and waits until each has published its address and the work after
  // start has reached its last step, the presence link, on both.
  void start_both() {
    ASSERT_TRUE(a_->start());
    ASSERT_TRUE(b_->start());
    ASSERT_TRUE(eventually([&] { return published(*a_) && published(*b_); }));
    ASSERT_TRUE(eventually([&] { return presence_links(*fake_) >= 2; }));
  }

  // The address `d` last published, with its loopback addresses only: the test stays on
  // loopback.
  std::optional<Json> published(Device& d) { return published_at(*fake_, d.id()); }

  Json device_json(Device& d, std::string name) {
    return device_record(d.id(), std::move(name), true, *published(d));
  }

  Result<std::string> send(Device& from, std::vector<fs::path> paths, Device& to) {
    std::vector<std::string> texts;
    for (auto& p : paths) texts.push_back(p.string());
    return rt_.run(from.engine().send_files(std::move(texts), to.id()));
  }

  // The final snapshot of transfer `id` on `d`, once there is one.
  std::optional<wisko_core::TransferSnapshot> final_of(Device& d, const std::string& id) {
    return final_snapshot(d, id);
  }

  std::vector<Json> bodies(std::string_view target) const { return request_bodies(*fake_, target); }

  std::vector<Json> reports(std::string_view id, std::string_view direction) const {
    std::vector<Json> out;
    for (auto& b : bodies("/api/transfers/report")) {
      if (b.at("transfer_id") == id && b.at("direction") == direction) out.push_back(b);
    }
    return out;
  }
};

TEST_F(EngineRoad, SendToOwnDeviceArrivesNotifiedRecordedAndReportedOnce) {
  write_file(src_ / "Holiday" / "day1.txt", std::string(100'000, 'x'));
  write_file(src_ / "Holiday" / "more" / "day2.txt", "sunny");
  start_both();
  own_devices({device_json(*a_, "Ann's laptop"), device_json(*b_, "Ann's desk")});

  auto id = send(*a_, {src_ / "Holiday"}, *b_);
  ASSERT_TRUE(id) << id.error().chain();
  auto sent = final_of(*a_, *id);
  auto got = final_of(*b_, *id);
  ASSERT_TRUE(sent && got);
  EXPECT_EQ(sent->status, wisko_core::TransferStatus::completed());
  EXPECT_EQ(got->status, wisko_core::TransferStatus::completed());
  EXPECT_EQ(file_text(b_->downloads() / "Wisko" / "Holiday" / "more" / "day2.txt"), "sunny");
  EXPECT_EQ(fs::file_size(b_->downloads() / "Wisko" / "Holiday" / "day1.txt"), 100'000u);

  ASSERT_TRUE(eventually([&] { return !a_->notified("Sent").empty(); }));
  ASSERT_TRUE(eventually([&] { return !b_->notified("Received").empty(); }));
  EXPECT_EQ(a_->notified("Sent")[0].body, "Holiday to Ann's desk");
  EXPECT_EQ(b_->notified("Received")[0].body, "Holiday from Ann's laptop");
  ASSERT_EQ(b_->engine().receipts().size(), 1u);
  EXPECT_EQ(b_->engine().receipts()[0].root_name, "Holiday");
  EXPECT_TRUE(a_->engine().receipts().empty());

  ASSERT_TRUE(eventually([&] { return !reports(*id, "receive").empty(); }));
  ASSERT_TRUE(eventually([&] { return !reports(*id, "send").empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports(*id, "send").size(), 1u);
  EXPECT_EQ(reports(*id, "receive").size(), 1u);
  EXPECT_EQ(reports(*id, "send")[0].at("status"), "completed");

  // The first knock goes out with the send, naming what it carries.
  auto knocks = bodies("/api/transfers/knock");
  ASSERT_GE(knocks.size(), 1u);
  EXPECT_EQ(knocks[0].at("device_id"), b_->id());
  EXPECT_EQ(knocks[0].at("root_name"), "Holiday");
  EXPECT_EQ(knocks[0].at("total_bytes"), 100'005);
  EXPECT_EQ(knocks[0].at("attempt"), 0);
  // The transfer is over before the next pass: no second knock.
  a_->clock().advance(10s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bodies("/api/transfers/knock").size(), 1u);
}

TEST_F(EngineRoad, DeviceTheAccountDoesNotListIsRefused) {
  write_file(src_ / "secret.txt", "keep out");
  start_both();
  // B lists only itself: A is nobody to it.
  own_devices({device_json(*b_, "Ann's desk")});
  Json laptop = device_json(*a_, "Ann's laptop");
  fake_->edit([&](FakeAccount& a) { a.devices.push_back(laptop); });
  rt_.run(a_->engine().refresh());

  auto id = send(*a_, {src_ / "secret.txt"}, *b_);
  ASSERT_TRUE(id) << id.error().chain();
  auto sent = final_of(*a_, *id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status,
            wisko_core::TransferStatus::failed("peer rejected the transfer: not authorized"));
  EXPECT_FALSE(fs::exists(b_->downloads() / "Wisko" / "secret.txt"));
  ASSERT_TRUE(eventually([&] { return !a_->notified("Wisko").empty(); }));
  EXPECT_EQ(a_->notified("Wisko")[0].body,
            "Couldn't send secret.txt to Ann's desk: peer rejected the transfer: not authorized");
  EXPECT_TRUE(b_->notified("Received").empty());
}

TEST_F(EngineRoad, DeviceRemovedByTheDirectoryIsRefusedAfterARefresh) {
  write_file(src_ / "first.txt", "one");
  write_file(src_ / "second.txt", "two");
  start_both();
  own_devices({device_json(*a_, "Ann's laptop"), device_json(*b_, "Ann's desk")});
  auto first = send(*a_, {src_ / "first.txt"}, *b_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(final_of(*b_, *first));
  EXPECT_EQ(file_text(b_->downloads() / "Wisko" / "first.txt"), "one");

  // The directory no longer lists A; B refreshes; A still has B's address.
  Json desk = device_json(*b_, "Ann's desk");
  fake_->edit([&](FakeAccount& a) { a.devices = Json::array({desk}); });
  rt_.run(b_->engine().refresh());
  auto second = send(*a_, {src_ / "second.txt"}, *b_);
  ASSERT_TRUE(second);
  auto sent = final_of(*a_, *second);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status,
            wisko_core::TransferStatus::failed("peer rejected the transfer: not authorized"));
  EXPECT_FALSE(fs::exists(b_->downloads() / "Wisko" / "second.txt"));
}

TEST_F(EngineRoad, DeviceNotReachableYetIsKnockedUntilItsPresenceWakesTheTransfer) {
  auto presence = FakePresence::attach(*fake_);
  // The laptop's link is the live one the presence event goes out on; the desk's never opens.
  presence->script(FakePresence::Handshake::accept);
  presence->set_fallback(FakePresence::Handshake::stall);
  const std::uint16_t port = free_udp_port();
  b_->adjust([port](wisko_core::NodeConfig& c) { c.bind_port = port; });
  // Nothing but a wake ends the pause after a failed attempt here.
  a_->adjust([](wisko_core::NodeConfig& c) { c.send.pauses.fill(std::chrono::minutes(10)); });
  write_file(src_ / "report.pdf", std::string(5000, 'r'));
  ASSERT_TRUE(a_->start());
  ASSERT_TRUE(eventually([&] { return published(*a_).has_value() && presence->live(); }));
  own_devices({device_json(*a_, "Ann's laptop"),
               device_record(b_->id(), "Ann's desk", false, loopback_addr_json(b_->id(), port))});

  auto id = send(*a_, {src_ / "report.pdf"}, *b_);
  ASSERT_TRUE(id) << id.error().chain();
  auto knocks = [&] { return bodies("/api/transfers/knock"); };
  ASSERT_TRUE(eventually([&] { return knocks().size() == 1; }));
  EXPECT_EQ(knocks()[0], (Json{{"device_id", b_->id()},
                               {"root_name", "report.pdf"},
                               {"total_bytes", 5000},
                               {"transfer_id", *id},
                               {"attempt", 0}}));
  // Nobody answers at the desk's address: the transfer waits for its peer.
  ASSERT_TRUE(snapshot_when(*a_, *id, [](const wisko_core::TransferSnapshot& t) {
    return t.status.kind() == wisko_core::TransferStatus::Kind::WaitingForPeer;
  }));
  // Knocked again after 10 s and then every 45 s, counting the attempts while out of reach.
  for (std::size_t pass = 1; pass <= 2; ++pass) {
    ASSERT_TRUE(eventually([&] { return a_->clock().sleepers() >= 1; }));
    a_->clock().advance(pass == 1 ? 10s : 45s);
    ASSERT_TRUE(eventually([&] { return knocks().size() == pass + 1; }));
    EXPECT_EQ(knocks()[pass].at("attempt"), pass);
    EXPECT_EQ(knocks()[pass].at("transfer_id"), *id);
  }

  // The desk comes up where the directory said it would be; the transfer still waits.
  ASSERT_TRUE(b_->start());
  ASSERT_TRUE(eventually([&] { return published(*b_).has_value(); }));
  ASSERT_EQ(b_->loopback_addr().ip_addrs().at(0).port(), port);
  ASSERT_TRUE(eventually([&] { return b_->engine().lookup_device(a_->id()).has_value(); }));
  std::this_thread::sleep_for(300ms);
  auto still = snapshot_when(*a_, *id, [](const wisko_core::TransferSnapshot&) { return true; });
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status.kind(), wisko_core::TransferStatus::Kind::WaitingForPeer);

  // The directory says the desk is online: the transfer tries again at once.
  ASSERT_TRUE(presence->send_text(wisko_base::json::dump(
      Json{{"type", "presence"}, {"user_id", "u1"}, {"device_id", b_->id()}, {"online", true}})));
  auto sent = final_of(*a_, *id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, wisko_core::TransferStatus::completed());
  EXPECT_EQ(fs::file_size(b_->downloads() / "Wisko" / "report.pdf"), 5000u);
  EXPECT_TRUE(a_->engine().read_cache([&](const Cache& c) {
    for (const auto& d : c.me->devices) {
      if (d.id == b_->id()) return d.online;
    }
    return false;
  }));

  // The transfer is over: the next pass ends the knocking.
  ASSERT_TRUE(eventually([&] { return a_->clock().sleepers() >= 1; }));
  a_->clock().advance(45s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(knocks().size(), 3u);
  EXPECT_EQ(a_->clock().sleepers(), 0u);
}

TEST_F(EngineRoad, WorkAfterStartRunsItsStepsInOrder) {
  write_file(a_->data_dir() / "last-panic.txt", "  boom at line 3\n");
  fake_->edit([&](FakeAccount& a) {
    a.devices = Json::array({device_record(a_->id(), "an older name", false)});
  });
  ASSERT_TRUE(a_->start());
  ASSERT_TRUE(eventually([&] { return presence_links(*fake_) >= 1; }));

  std::vector<std::string> steps;
  for (const auto& r : fake_->requests()) {
    if (r.target == "/api/devices/addr") continue;  // the node's address, published meanwhile
    steps.push_back(r.target);
  }
  // The crash report, the account and contacts, the device name (and the refresh it causes),
  // then the presence link.
  std::vector<std::string> expected = {
      "/api/relays",         "/api/debug/panic", "/api/me",       "/api/contacts",
      "/api/devices/rename", "/api/me",          "/api/contacts", "/api/ws"};
  ASSERT_GE(steps.size(), expected.size());
  steps.resize(expected.size());
  EXPECT_EQ(steps, expected);
  auto panic = bodies("/api/debug/panic");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0], (Json{{"version", "0.2.16"}, {"message", "boom at line 3"}}));
  EXPECT_FALSE(fs::exists(a_->data_dir() / "last-panic.txt"));
  EXPECT_EQ(bodies("/api/devices/rename").at(0).at("name"), a_->engine().device_name());
}

TEST(EngineRoadSignIn, SignInAfterStartPublishesTheAddressAfterTheNetworkNotice) {
  Runtime rt;
  TempRoot root;
  auto fake = FakeDirectory::start();
  fake->edit([](FakeAccount& a) {
    a.relays = Json::array();
    a.pending_polls = 0;
  });
  auto presence = FakePresence::attach(*fake);
  presence->set_fallback(FakePresence::Handshake::accept);
  Device a(rt, root.path() / "a", fake->base_url());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(eventually([&] { return !a.emitted_names().empty(); }));
  std::this_thread::sleep_for(300ms);
  // Signed out, the node's address stays to itself.
  EXPECT_TRUE(request_bodies(*fake, "/api/devices/addr").empty());

  auto started = rt.run(a.engine().login_start());
  ASSERT_TRUE(started) << started.error().chain();
  auto polled = rt.run(a.engine().login_poll(started->device_code));
  ASSERT_TRUE(polled) << polled.error().chain();
  ASSERT_TRUE(*polled);

  // After the approved poll: the address, a pause of 1.5 s after the network notice, then the
  // account, the contacts and the presence link.
  auto requests = fake->requests();
  auto at = [&](std::string_view target, std::size_t from = 0) {
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].target == target) return i;
    }
    return requests.size();
  };
  std::size_t poll = at("/api/auth/device/poll");
  std::size_t addr = at("/api/devices/addr", poll);
  std::size_t me = at("/api/me", poll);
  std::size_t contacts = at("/api/contacts", poll);
  ASSERT_LT(poll, requests.size());
  ASSERT_LT(addr, requests.size());
  EXPECT_LT(addr, me);
  EXPECT_LT(me, contacts);
  EXPECT_LT(contacts, requests.size());
  EXPECT_GE(requests[addr].at - requests[poll].at, 1500ms);
  EXPECT_EQ(requests[addr].header("Authorization"), "Bearer tok-fake-0001");
  auto body = wisko_base::json::parse(requests[addr].body);
  ASSERT_TRUE(body);
  auto published = wisko_p2p::EndpointAddr::from_json(body->at("addr"));
  ASSERT_TRUE(published);
  EXPECT_TRUE(published->same_as(a.engine().node()->addr()));
  EXPECT_TRUE(a.engine().read_settings([](const Settings& s) { return s.token.has_value(); }));
  // The link, once up, has the address published again.
  ASSERT_TRUE(eventually([&] { return presence->live(); }));
  ASSERT_TRUE(eventually([&] { return request_bodies(*fake, "/api/devices/addr").size() >= 2; }));
  EXPECT_TRUE(a.engine().ui_state().directory_online);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing::road
