// A device that comes up at an address the sender did not know when it sent: two engines with
// real nodes on loopback, no relays, against the fake directory. The send starts while the
// account lists the receiver without an address, or at one where nothing listens any more; the
// receiver then starts, publishes where it listens and its presence says it is online. The
// waiting transfer must go to the new address, whether the sender learns it from the account
// data or only from the directory's look-up of that device.

#include <gtest/gtest.h>

#include "engine_road_fixture.hpp"
#include "fake_directory/fake_directory.hpp"
#include "fake_directory/fake_presence.hpp"

namespace wisko_desktop::engine::testing::road {
namespace {

using wisko_test::FakeAccount;
using wisko_test::FakeDirectory;
using wisko_test::FakePresence;

enum class Listed { without_address, at_stale_address };
enum class NewAddressIn { directory_lookup, refreshed_account };

// Trying the address it has (nobody answers at a stale one until the attempt times out), or
// pausing after it failed.
bool waiting(const wisko_core::TransferSnapshot& t) {
  using Kind = wisko_core::TransferStatus::Kind;
  return t.status.kind() == Kind::Connecting || t.status.kind() == Kind::WaitingForPeer;
}

struct Case {
  const char* name;
  Listed listed;
  NewAddressIn learned;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EngineRoadAddress : public ::testing::TestWithParam<Case>, public OneAccountRoad {
 protected:
  std::optional<Json> published(Device& d) { return published_at(*fake_, d.id()); }
};

TEST_P(EngineRoadAddress, WaitingSendGoesToTheAddressTheDevicePublishedOnceItIsOnline) {
  const Case& c = GetParam();
  auto presence = FakePresence::attach(*fake_);
  // The laptop's link is the live one the presence event goes out on; the desk's never opens.
  presence->script(FakePresence::Handshake::accept);
  presence->set_fallback(FakePresence::Handshake::stall);
  // Nothing but a wake ends the pause after a failed attempt here.
  a_->adjust([](wisko_core::NodeConfig& cfg) { cfg.send.pauses.fill(std::chrono::minutes(10)); });
  write_file(src_ / "plan.txt", std::string(20'000, 'p'));
  ASSERT_TRUE(a_->start());
  ASSERT_TRUE(eventually([&] { return published(*a_).has_value() && presence->live(); }));
  Json laptop = device_record(a_->id(), "Ann's laptop", true, *published(*a_));
  Json listed = c.listed == Listed::without_address ? Json(nullptr)
                                                    : loopback_addr_json(b_->id(), free_udp_port());
  own_devices({laptop, device_record(b_->id(), "Ann's desk", false, listed)});

  auto id = rt_.run(a_->engine().send_files({(src_ / "plan.txt").string()}, b_->id()));
  ASSERT_TRUE(id) << id.error().chain();
  ASSERT_TRUE(
      snapshot_when(*a_, *id, [](const wisko_core::TransferSnapshot& t) { return waiting(t); }));

  // The desk starts where nobody expected it and says so to the directory.
  ASSERT_TRUE(b_->start());
  ASSERT_TRUE(eventually([&] { return published(*b_).has_value(); }));
  ASSERT_TRUE(eventually([&] { return b_->engine().lookup_device(a_->id()).has_value(); }));
  Json desk = device_record(b_->id(), "Ann's desk", true, *published(*b_));
  if (c.learned == NewAddressIn::directory_lookup) {
    fake_->edit([&](FakeAccount& a) {
      a.resolved[b_->id()] = Json{{"device", desk}, {"user", a.user}, {"relation", "own"}};
    });
  } else {
    fake_->edit([&](FakeAccount& a) { a.devices = Json::array({laptop, desk}); });
    rt_.run(a_->engine().refresh());
  }
  // Knowing the address is not enough: the transfer still tries the old one, or waits.
  std::this_thread::sleep_for(300ms);
  auto still = snapshot_when(*a_, *id, [](const wisko_core::TransferSnapshot&) { return true; });
  ASSERT_TRUE(still);
  EXPECT_TRUE(waiting(*still)) << still->status.to_json().dump();

  // The directory says the desk is online: the transfer goes to where it listens now.
  ASSERT_TRUE(presence->send_text(wisko_base::json::dump(
      Json{{"type", "presence"}, {"user_id", "u1"}, {"device_id", b_->id()}, {"online", true}})));
  auto sent = final_snapshot(*a_, *id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, wisko_core::TransferStatus::completed());
  auto got = final_snapshot(*b_, *id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, wisko_core::TransferStatus::completed());
  EXPECT_EQ(file_text(b_->downloads() / "Wisko" / "plan.txt"), std::string(20'000, 'p'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRoadAddress,
    ::testing::Values(Case{"ListedWithoutAddressFoundByTheDirectory", Listed::without_address,
                           NewAddressIn::directory_lookup},
                      Case{"ListedWithoutAddressFoundInTheAccount", Listed::without_address,
                           NewAddressIn::refreshed_account},
                      Case{"ListedAtAStaleAddressFoundByTheDirectory", Listed::at_stale_address,
                           NewAddressIn::directory_lookup},
                      Case{"ListedAtAStaleAddressFoundInTheAccount", Listed::at_stale_address,
                           NewAddressIn::refreshed_account}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wisko_desktop::engine::testing::road
