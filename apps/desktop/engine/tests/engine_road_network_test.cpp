// A network change as the host announces it: one engine, signed in, with its node, its presence
// link and the fake directory in a network namespace of the test's own. An address added to an
// interface there must reach the node, and the new address must be published to the directory;
// a fresh link replaces the old one, unseen by the windows, and the account is fetched again.
// Needs root, like every namespace test; skipped otherwise.

#include <gtest/gtest.h>

#include "engine_road_fixture.hpp"
#include "fake_directory/fake_directory.hpp"
#include "fake_directory/fake_presence.hpp"
#include "netns/netns.hpp"
#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine::testing::road {
namespace {

using wisko_test::FakeAccount;
using wisko_test::FakeDirectory;
using wisko_test::FakePresence;
using wisko_test::NetLab;

constexpr const char* kToken = "tok-fake-0001";
constexpr const char* kNewAddress = "10.79.0.1";

// Whether the published body at `r` names `ip` among the device's addresses.
bool publishes(const wisko_test::RecordedRequest& r, std::string_view ip) {
  if (r.target != "/api/devices/addr") return false;
  auto body = wisko_base::json::parse(r.body);
  if (!body || !body->contains("addr")) return false;
  auto addr = wisko_p2p::EndpointAddr::from_json(body->at("addr"));
  if (!addr) return false;
  for (const auto& a : addr->ip_addrs()) {
    if (a.address().to_string() == ip) return true;
  }
  return false;
}

class EngineRoadNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wisko_test::netns_unavailable()) GTEST_SKIP() << *why;
    lab_ = NetLab::create().value();
    ns_ = lab_->add_namespace("n").value();
    auto other = lab_->add_namespace("o").value();
    link_ = lab_->add_veth(ns_, other).value();
    // Made on a thread inside the namespace: the runtime's threads, the fake's and every socket
    // they open (the netlink one included) are there.
    auto made = wisko_test::run_in_netns(ns_, [&] {
      rt_.emplace();
      fake_ = FakeDirectory::start();
    });
    ASSERT_TRUE(made) << made.error().chain();
    fake_->edit([](FakeAccount& a) {
      a.session_token = kToken;
      a.relays = Json::array();
      a.devices = Json::array();
    });
    presence_ = FakePresence::attach(*fake_);
    presence_->set_fallback(FakePresence::Handshake::accept);
    device_.emplace(*rt_, root_.path() / "a", fake_->base_url(), std::string(kToken));
  }

  void TearDown() override {
    device_.reset();
    presence_.reset();
    fake_.reset();
    rt_.reset();
    lab_.reset();
  }

  bool online() { return device_->engine().ui_state().directory_online; }

  std::unique_ptr<NetLab> lab_;
  std::string ns_;
  wisko_test::VethPair link_;
  TempRoot root_;
  std::optional<Runtime> rt_;
  std::unique_ptr<FakeDirectory> fake_;
  std::shared_ptr<FakePresence> presence_;
  std::optional<Device> device_;
};

TEST_F(EngineRoadNetwork, AddedAddressReplacesThePresenceLinkUnseenAndIsPublished) {
  ASSERT_TRUE(device_->start());
  // The work after start has run to its last step and the link is up.
  ASSERT_TRUE(eventually([&] { return presence_->accepted() == 1 && online(); }));
  std::this_thread::sleep_for(300ms);
  const std::size_t requests_before = fake_->requests().size();
  const std::size_t emitted_before = device_->shell().emitted().size();
  for (const auto& r : fake_->requests()) ASSERT_FALSE(publishes(r, kNewAddress));

  ASSERT_TRUE(
      lab_->run_ok(ns_, {"ip", "addr", "add", std::string(kNewAddress) + "/24", "dev", link_.a}));

  auto since_change = [&] {
    auto all = fake_->requests();
    return std::vector<wisko_test::RecordedRequest>(all.begin() + requests_before, all.end());
  };
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : since_change()) {
      if (publishes(r, kNewAddress)) return true;
    }
    return false;
  })) << "the new address never reached the directory";
  ASSERT_TRUE(eventually([&] { return presence_->accepted() == 2 && online(); }))
      << "no fresh presence link after the change";

  // The fresh link connected within the grace: the windows never showed the directory offline.
  auto online_flags = [&] {
    std::vector<bool> flags;
    auto emitted = device_->shell().emitted();
    for (std::size_t i = emitted_before; i < emitted.size(); ++i) {
      if (emitted[i].event != "wisko://state") continue;
      flags.push_back(emitted[i].payload.at("directory_online").get<bool>());
    }
    return flags;
  };
  ASSERT_TRUE(eventually([&] {
    auto flags = online_flags();
    return !flags.empty() && flags.back();
  }));
  for (bool flag : online_flags()) EXPECT_TRUE(flag) << "\"Reconnecting\" flashed";

  // After the change: the new address, a fresh link, and the account then the contacts.
  ASSERT_TRUE(eventually([&] {
    int contacts = 0;
    for (const auto& r : since_change()) contacts += r.target == "/api/contacts";
    return contacts >= 1;
  }));
  std::vector<std::string> seen;
  for (const auto& r : since_change()) {
    if (publishes(r, kNewAddress)) {
      seen.push_back("addr");
    } else if (r.target.rfind("/api/ws", 0) == 0 || r.target == "/api/me" ||
               r.target == "/api/contacts") {
      seen.push_back(r.target.substr(0, 7) == "/api/ws" ? "/api/ws" : r.target);
    }
  }
  auto first = [&](std::string_view what) {
    return std::find(seen.begin(), seen.end(), what) - seen.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(seen.size());
  EXPECT_LT(first("addr"), end);
  EXPECT_LT(first("/api/ws"), end);
  EXPECT_LT(first("/api/me"), first("/api/contacts"));
  EXPECT_LT(first("/api/contacts"), end);
  // The node's record carries the new address too.
  bool in_record = false;
  for (const auto& a : device_->engine().node()->addr().ip_addrs()) {
    in_record |= a.address().to_string() == kNewAddress;
  }
  EXPECT_TRUE(in_record);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing::road
