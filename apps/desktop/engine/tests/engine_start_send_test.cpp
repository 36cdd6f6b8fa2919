// Sending to a device: the failures that send nothing, paths and file URLs, and the knocks on
// a device that is not reachable yet, on the engine's clock.

#include <gtest/gtest.h>

#include "engine_road_fixture.hpp"
#include "fake_directory/fake_directory.hpp"

namespace wisko_desktop::engine::testing::road {
namespace {

using wisko_test::FakeAccount;
using wisko_test::FakeDirectory;

constexpr const char* kToken = "tok-fake-0001";

std::string some_device_id() { return wisko_p2p::SecretKey::generate().public_key().to_hex(); }

class EngineSend : public ::testing::Test {
 protected:
  EngineSend() : fake_(FakeDirectory::start()) {
    fake_->edit([](FakeAccount& a) {
      a.session_token = kToken;
      a.relays = Json::array();
    });
    src_ = root_.path() / "src";
    write_file(src_ / "notes.txt", std::string(1000, 'n'));
    write_file(src_ / "Photos" / "a.jpg", std::string(3000, 'a'));
    write_file(src_ / "Photos" / "deeper" / "b.jpg", std::string(5000, 'b'));
  }

  Device& device(bool signed_in = true) {
    device_.emplace(rt_, root_.path() / "a", fake_->base_url(),
                    signed_in ? std::optional<std::string>(kToken) : std::nullopt);
    return *device_;
  }

  Result<std::string> send(std::vector<std::string> paths, std::string to) {
    return rt_.run(device_->engine().send_files(std::move(paths), std::move(to)));
  }

  std::vector<Json> knocks() const {
    std::vector<Json> out;
    for (const auto& r : fake_->requests()) {
      if (r.target == "/api/transfers/knock") out.push_back(*wisko_base::json::parse(r.body));
    }
    return out;
  }

  std::optional<wisko_core::TransferSnapshot> transfer(const std::string& id) {
    for (auto& t : device_->engine().node()->transfers()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }

  Runtime rt_;
  TempRoot root_;
  std::unique_ptr<FakeDirectory> fake_;
  fs::path src_;
  std::optional<Device> device_;
};

TEST_F(EngineSend, FailuresSendNothing) {
  auto& d = device();
  auto early = send({(src_ / "notes.txt").string()}, some_device_id());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "engine not ready");

  // No pump: what is emitted comes from the sends alone.
  ASSERT_TRUE(d.start(false));
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string to;
    std::string error;
  };
  std::string missing = (src_ / "missing.txt").string();
  const std::vector<Case> cases = {
      {"bad_device_id", {(src_ / "notes.txt").string()}, "not-a-device", "bad device id"},
      {"bad_device_id_short_hex", {(src_ / "notes.txt").string()}, "abcd", "bad device id"},
      {"second_path_missing",
       {(src_ / "notes.txt").string(), missing},
       some_device_id(),
       missing + " not found"},
      {"file_url_of_nothing", {"file://" + missing}, some_device_id(), missing + " not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = send(c.paths, c.to);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_TRUE(d.engine().node()->transfers().empty());
    // The windows hear of no transfer. The work after start, signed in, runs meanwhile and
    // emits states of its own, so their number says nothing.
    for (const auto& state : d.shell().emitted("wisko://state")) {
      EXPECT_TRUE(state["transfers"].empty()) << state.dump();
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(knocks().empty());
}

TEST_F(EngineSend, FileUrlIsSentAsTheFileItNames) {
  auto& d = device(false);
  ASSERT_TRUE(d.start(false));
  auto emits = d.shell().emitted("wisko://state").size();
  std::string url = "file://" + (src_ / "Photos").string();
  auto sent = send({url}, some_device_id());
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(sent->size(), 32u);
  auto t = transfer(*sent);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root_name, "Photos");
  EXPECT_EQ(t->total_bytes, 8000u);
  EXPECT_EQ(d.shell().emitted("wisko://state").size(), emits + 1);
  // Signed out: no knock, the transfer runs all the same.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(knocks().empty());
}

TEST_F(EngineSend, UnreachableDeviceIsKnockedOnTheSchedule) {
  auto& d = device();
  ASSERT_TRUE(d.start());
  std::string to = some_device_id();
  auto sent = send({(src_ / "Photos").string(), (src_ / "notes.txt").string()}, to);
  ASSERT_TRUE(sent) << sent.error().chain();

  // The first knock at once, then one after 10 s and every 45 s; `attempt` counts the first
  // four while the device cannot be reached.
  auto knocked = [&](std::size_t n) {
    return eventually([&] { return knocks().size() >= n && d.clock().sleepers() > 0; });
  };
  ASSERT_TRUE(knocked(1));
  auto first = knocks()[0];
  EXPECT_EQ(first.at("device_id"), to);
  EXPECT_EQ(first.at("transfer_id"), *sent);
  EXPECT_EQ(first.at("attempt"), 0);
  // What the transfer carries, not the size of a folder's own entry.
  EXPECT_EQ(first.at("root_name"), "2 items");
  EXPECT_EQ(first.at("total_bytes"), 9000);

  const std::vector<std::pair<std::chrono::seconds, int>> schedule = {
      {10s, 1}, {45s, 2}, {45s, 3}, {45s, 0}, {45s, 0}};
  std::size_t n = 1;
  for (const auto& [wait, attempt] : schedule) {
    d.clock().advance(wait - 1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(knocks().size(), n) << "knocked early";
    d.clock().advance(1s);
    ASSERT_TRUE(knocked(++n));
    EXPECT_EQ(knocks().back().at("attempt"), attempt);
  }
  // At most 40 knocks in all.
  while (d.clock().sleepers() > 0 && n < 45) {
    d.clock().advance(45s);
    ++n;
    eventually(
        [&] {
          auto k = knocks().size();
          return k >= std::min<std::size_t>(n, 40) && (k == 40 || d.clock().sleepers() > 0);
        },
        5s);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(knocks().size(), 40u);
  EXPECT_EQ(d.clock().sleepers(), 0u);
}

TEST_F(EngineSend, CancelledTransferEndsItsKnocks) {
  auto& d = device();
  ASSERT_TRUE(d.start());
  auto sent = send({(src_ / "notes.txt").string()}, some_device_id());
  ASSERT_TRUE(sent);
  ASSERT_TRUE(eventually([&] { return knocks().size() == 1 && d.clock().sleepers() > 0; }));
  d.engine().node()->cancel(*wisko_core::parse_hex16(*sent));
  ASSERT_TRUE(eventually([&] {
    auto t = transfer(*sent);
    return t && t->status.is_terminal();
  }));
  d.clock().advance(10s);
  EXPECT_TRUE(eventually([&] { return d.clock().sleepers() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(knocks().size(), 1u);
}

}  // namespace
}  // namespace wisko_desktop::engine::testing::road
