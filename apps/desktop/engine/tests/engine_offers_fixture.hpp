/*
 * Gives offer tests a working engine whose directory is a fake and whose coroutines run on io_,
 * pumped from the test itself. SetUp puts one token on both sides and builds the engine and its
 * authorizer; set_account then writes the account straight into the cache, so known devices need
 * no request. A decision goes from offer() through decide() to drive(), which runs io_ in short
 * slices until the future is ready. SetUp does not call set_account, so a test that needs contacts
 * has to do it.
 */
#pragma once
// An engine signed in against the fake directory, with an account of own devices and contacts,
// and the means to run its tasks while timers on the manual clock stay pending.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "fake_directory/fake_directory.hpp"
#include "wisko_core/authorizer.hpp"
#include "wisko_core/node.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_desktop::engine::testing {

using wisko_core::directory::ContactInfo;
using wisko_core::directory::DeviceInfo;
using wisko_core::directory::MeResponse;
using wisko_core::directory::UserInfo;
using wisko_test::FakeDirectory;
using wisko_test::Reply;
using namespace std::chrono_literals;

inline constexpr const char* kOffersToken = "tok-fake-0001";

inline wisko_p2p::EndpointId new_device_id() {
  // The secret half is dropped at once, so such an id can be decided on but no node can ever
  // answer for it.
  return wisko_p2p::SecretKey::generate().public_key();
}

inline DeviceInfo device_info(const wisko_p2p::EndpointId& id, std::string name,
                              bool online = false) {
  DeviceInfo d;
  d.id = id.to_hex();
  d.name = std::move(name);
  d.platform = "linux";
  d.online = online;
  return d;
}

inline ContactInfo contact_info(std::string id, std::string name, std::string status,
                                std::vector<DeviceInfo> devices) {
  ContactInfo c;
  c.user = UserInfo{id, id + "@example.com", std::move(name), false};
  c.status = std::move(status);
  c.devices = std::move(devices);
  return c;
}

class OffersFixture : public EngineFixture {
 protected:
  void SetUp() override {
    fake_ = FakeDirectory::start();
    fake_->edit([](wisko_test::FakeAccount& a) { a.session_token = kOffersToken; });
    secrets_->set_token(SecretToken(kOffersToken));
    make_engine(fake_->base_url());
  }

  // A test may call this again for another address or timeout. engine_ and authorizer_ are then
  // both replaced, since an authorizer belongs to the engine that made it.
  void make_engine(std::string api_base,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto p = parts(std::move(api_base));
    p.client_options.timeout = timeout;
    auto made = Engine::create(std::move(p));
    ASSERT_TRUE(made) << made.error().chain();
    engine_ = std::move(made->engine);
    engine_->wait_for_saves();  // the start's keychain read
    shell_->clear_emitted();
    authorizer_ = engine_->make_authorizer();
  }

  // The account: Ann with two devices of her own; Bob an accepted contact with two devices,
  // Cid asking to be one, Dee asked, Eve blocked.
  void set_account() {
    MeResponse me;
    me.user = UserInfo{"u1", "ann@example.com", "Ann", false};
    me.device_id = "d1";
    me.devices = {device_info(own_, "Ann's laptop"), device_info(own2_, "Ann's desk")};
    // The order is relied on: tests reach Bob as contacts[0] and drop his second device with
    // pop_back.
    std::vector<ContactInfo> contacts = {
        contact_info("u2", "Bob", "accepted",
                     {device_info(bob_, "Bob's phone"), device_info(bob2_, "Bob's tower")}),
        contact_info("u3", "Cid", "pending_in", {device_info(cid_, "Cid's")}),
        contact_info("u4", "Dee", "pending_out", {device_info(dee_, "Dee's")}),
        contact_info("u5", "Eve", "blocked", {device_info(eve_, "Eve's")}),
    };
    set_cache(std::move(me), std::move(contacts));
  }

  void set_cache(std::optional<MeResponse> me, std::vector<ContactInfo> contacts) {
    engine_->write_cache([&](Cache& c) {
      // The peers are built before me and contacts are moved away; the other way round they would
      // be built from moved-from values.
      c.peers = build_peers(me, contacts);
      c.me = std::move(me);
      c.contacts = std::move(contacts);
    });
  }

  void sign_out() {
    engine_->write_settings([](Settings& s) { s.set_token(std::nullopt); });
  }

  wisko_core::OfferSummary offer(const wisko_p2p::EndpointId& from, std::string root = "Photos",
                                 std::uint64_t bytes = 1000, std::uint32_t files = 3) {
    wisko_core::OfferSummary o;
    o.root_name = std::move(root);
    o.peer = from;
    // ids_ rises once per byte and wraps at 256. With 16-byte ids the first offer starts 1, 3, 5
    // and the second 17, 19, 21; the seventeenth would repeat the first.
    for (std::size_t i = 0; i < o.id.size(); ++i) o.id[i] = static_cast<std::uint8_t>(++ids_ + i);
    o.total_bytes = bytes;
    o.total_files = files;
    return o;
  }

  wisko_core::Decision decide(const wisko_core::OfferSummary& o) {
    return drive(authorizer_->authorize(o.peer, o));
  }

  // Runs `task` to its end while other tasks (timers on the manual clock) stay pending.
  template <class T>
  T drive(wisko_base::Task<T> task, std::chrono::milliseconds limit = 10s) {
    // When a task throws, co_spawn still has to hand over a default-made result. The optional
    // supplies one, so T needs no default constructor.
    auto wrapped = [](wisko_base::Task<T> t) -> wisko_base::Task<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto done = boost::asio::co_spawn(io_, wrapped(std::move(task)), boost::asio::use_future);
    run_until([&] { return done.wait_for(0s) == std::future_status::ready; }, limit);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the task did not finish";
    // get() rethrows whatever the task threw, so an exception surfaces in the calling test.
    return std::move(*done.get());
  }
  void drive(wisko_base::Task<void> task, std::chrono::milliseconds limit = 10s) {
    auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    run_until([&] { return done.wait_for(0s) == std::future_status::ready; }, limit);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the task did not finish";
    done.get();
  }

  // Runs the engine's tasks until `ready` holds or `limit` passes; true when it holds.
  bool run_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
    // The limit is real time, not the manual clock, so a test that never advances the clock still
    // ends.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that ran out of work counts as stopped and would run nothing more until
      // restarted.
      io_.restart();
      // At most one handler runs per turn, so `ready` is looked at again after each.
      io_.run_one_for(2ms);
    }
    return true;
  }
  // Lets every task that can go on do so.
  void settle() {
    // poll() never waits, so timers that are not due stay pending. Twenty rounds are a bound, no
    // promise that network traffic has arrived.
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      io_.poll();
    }
  }

  std::vector<wisko_test::RecordedRequest> requests_to(std::string_view prefix) const {
    std::vector<wisko_test::RecordedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<FakeDirectory> fake_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<wisko_core::Authorizer> authorizer_;
  std::uint8_t ids_ = 0;

  const wisko_p2p::EndpointId own_ = new_device_id(), own2_ = new_device_id();
  const wisko_p2p::EndpointId bob_ = new_device_id(), bob2_ = new_device_id();
  const wisko_p2p::EndpointId cid_ = new_device_id(), dee_ = new_device_id();
  // stranger_ is left out of set_account on purpose: neither the account nor a contact lists it.
  const wisko_p2p::EndpointId eve_ = new_device_id(), stranger_ = new_device_id();
};

}  // namespace wisko_desktop::engine::testing
