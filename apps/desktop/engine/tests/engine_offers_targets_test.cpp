// The sending side's look-ups and the hand-over stores: a device's address, a share target's
// device, sending and discarding handed-over items, and the outbox.

#include <gtest/gtest.h>

#include "engine_offers_fixture.hpp"

namespace wisko_desktop::engine::testing {
namespace {

using wisko_p2p::EndpointAddr;

// Checks how the sending side finds a device's address and picks the device for a share key, and
// how handed-over and outgoing folders are deleted. The fixture first fills an account and a relay
// list; a test then edits the cache or the outbox, calls the engine and compares the result. The
// look-ups read the cache and settings, while the hand-over tests watch three things together: the
// outbox count, the folders on disk and the events sent to the shell. The two small helpers
// dereference the parse result unchecked, so they must be given valid text.
wisko_p2p::TransportAddr ip(std::string_view text) { return *wisko_p2p::parse_socket_addr(text); }
wisko_p2p::TransportAddr relay(std::string_view text) { return *wisko_p2p::RelayUrl::parse(text); }

class Targets : public OffersFixture {
 protected:
  void SetUp() override {
    OffersFixture::SetUp();
    set_account();
    // The middle entry does not parse as a relay URL. The look-up has to skip it and still use the
    // other two.
    engine_->write_settings([](Settings& s) {
      s.relays = {"https://relay-a.example/", "not a relay url", "https://relay-b.example/"};
    });
  }
  // Writes the address under both the own devices and the contacts' devices. An id found in
  // neither list leaves the cache unchanged, and the own profile must already be set because it is
  // dereferenced.
  void set_addr(const wisko_p2p::EndpointId& device, EndpointAddr addr) {
    engine_->write_cache([&](Cache& c) {
      for (auto& d : c.me->devices) {
        if (d.id == device.to_hex()) d.addr = addr;
      }
      for (auto& contact : c.contacts) {
        for (auto& d : contact.devices) {
          if (d.id == device.to_hex()) d.addr = addr;
        }
      }
    });
  }
};

TEST_F(Targets, AddressOfADevice) {
  set_addr(own2_, EndpointAddr{own2_, {ip("192.0.2.7:49152")}});
  set_addr(bob_, EndpointAddr{bob_, {ip("192.0.2.8:1000"), relay("https://bobs.example/")}});
  // A stored address that names another endpoint does not belong to this device.
  set_addr(bob2_, EndpointAddr{own2_, {ip("192.0.2.9:1000")}});

  struct Case {
    const char* name;
    wisko_p2p::EndpointId device;
    std::vector<wisko_p2p::TransportAddr> stored;
  };
  const std::vector<Case> cases = {
      {"own_with_address", own2_, {ip("192.0.2.7:49152")}},
      {"own_without_address", own_, {}},
      {"contact_with_address", bob_, {ip("192.0.2.8:1000"), relay("https://bobs.example/")}},
      {"address_of_another_endpoint", bob2_, {}},
      {"not_in_the_account", stranger_, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto addr = engine_->addr_for(c.device.to_hex());
    ASSERT_TRUE(addr) << addr.error().chain();
    // The expected address is the stored part plus both valid relays. For the contact with an
    // address that makes four entries: one IP address, its own relay and the two configured ones.
    // A device without a usable address still gets the two relays.
    EndpointAddr want{c.device, c.stored};
    want.add(relay("https://relay-a.example/"));
    want.add(relay("https://relay-b.example/"));
    EXPECT_EQ(*addr, want);
  }
}

TEST_F(Targets, BadDeviceIds) {
  // Only malformed ids are an error: 64 characters that are not hex, or 63 that are. A well-formed
  // id outside the account succeeds in the test above.
  for (const std::string& bad :
       std::vector<std::string>{"", "device", std::string(64, 'z'), std::string(63, 'a')}) {
    SCOPED_TRACE(bad);
    auto addr = engine_->addr_for(bad);
    ASSERT_FALSE(addr);
    EXPECT_EQ(addr.error().message(), "bad device id");
  }
}

TEST_F(Targets, DeviceOfAShareTarget) {
  engine_->write_cache([&](Cache& c) {
    c.contacts.push_back(contact_info("u6", "Fay", "accepted", {}));
    c.contacts.push_back(
        contact_info("u7", "Gil", "accepted",
                     {device_info(new_device_id(), "off"), device_info(cid_, "on", true)}));
  });
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> device;
  };
  // Text after "device:" is returned unchecked, even when empty. For a contact an online device
  // wins over its place in the list, and with none online the first one is taken.
  const std::vector<Case> cases = {
      {"device_as_given", "device:anything at all", "anything at all"},
      {"device_empty", "device:", ""},
      {"contact_all_offline_first_device", "user:u2", bob_.to_hex()},
      {"contact_online_device_not_first", "user:u7", cid_.to_hex()},
      {"contact_without_devices", "user:u6", std::nullopt},
      {"unknown_contact", "user:u99", std::nullopt},
      {"drop_window_key", "contact:u2", std::nullopt},
      {"no_colon", "u2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_->device_for_target(c.key), c.device);
  }
}

TEST_F(Targets, ShareSendWithoutADeviceKeepsTheItems) {
  fs::path folder = root_ / "share-1";
  fs::create_directories(folder);
  EngineTestAccess::outbox(*engine_).hand_over(SharePending{folder, {folder / "a.txt"}});
  auto sent = drive(engine_->share_send("contact:u2"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "that recipient has no device to send to");
  // A key that leads to no device must not consume the hand-over: the entry and its folder stay,
  // and no event goes out.
  EXPECT_EQ(EngineTestAccess::outbox(*engine_).handed_over(), 1u);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(shell_->emitted().empty());
}

TEST_F(Targets, ARefusedShareSendDeletesTheItemsAtOnce) {
  fs::path one = root_ / "share-1", two = root_ / "share-2", outside = root_ / "kept.txt";
  fs::create_directories(one);
  fs::create_directories(two);
  write_text(one / "a.txt", "a");
  write_text(outside, "k");
  EngineTestAccess::outbox(*engine_).hand_over(SharePending{one, {one / "a.txt"}});
  // This item lies outside its folder. Deletion goes by the folder and not by the item paths, so
  // the outside file has to survive.
  EngineTestAccess::outbox(*engine_).hand_over(SharePending{two, {outside}});
  // No node runs: the send is refused.
  auto sent = drive(engine_->share_send("device:" + bob_.to_hex()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(EngineTestAccess::outbox(*engine_).handed_over(), 0u);
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  EXPECT_TRUE(fs::exists(outside));
  // Two hand-overs are dropped, yet the state event goes out once.
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
  EXPECT_TRUE(shell_->drop_windows().empty());
}

TEST_F(Targets, DiscardingTheHandOver) {
  fs::path one = root_ / "share-1", outside = root_ / "kept.txt";
  fs::create_directories(one);
  write_text(outside, "k");
  EngineTestAccess::outbox(*engine_).hand_over(SharePending{one, {outside}});
  // The folder was never created, so discarding has to drop an entry whose folder is missing.
  EngineTestAccess::outbox(*engine_).hand_over(SharePending{root_ / "never-made", {}});
  engine_->share_discard();
  EXPECT_EQ(EngineTestAccess::outbox(*engine_).handed_over(), 0u);
  EXPECT_FALSE(fs::exists(one));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(shell_->emitted("wisko://state").size(), 1u);
}

TEST_F(Targets, TheOutboxDeletesFoldersOfEndedTransfers) {
  const std::string id(32, 'a'), other(32, 'b');
  fs::path one = root_ / "out-1", two = root_ / "out-2";
  fs::create_directories(one / "sub");
  fs::create_directories(two);
  EngineTestAccess::outbox(*engine_).keep(id, {one});
  EngineTestAccess::outbox(*engine_).keep(other, {two});
  engine_->clear_outbox(std::string(32, 'c'));  // no entry: nothing
  EXPECT_TRUE(fs::exists(one));
  // The folder goes together with its subfolder, while the other transfer's folder stays because
  // entries are kept by transfer id.
  engine_->clear_outbox(id);
  EXPECT_FALSE(fs::exists(one));
  EXPECT_TRUE(fs::exists(two));
  EXPECT_TRUE(EngineTestAccess::outbox(*engine_).kept(id).empty());
  engine_->clear_outbox(id);  // once only
  EXPECT_TRUE(fs::exists(two));
}

}  // namespace
}  // namespace wisko_desktop::engine::testing
