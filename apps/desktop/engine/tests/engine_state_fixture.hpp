#pragma once
// For the state group's tests: an engine with a fixed identity and, when a test asks, a real node
// in its node cell; and a way to put in place what the other groups' operations would.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "engine_fixture.hpp"
#include "engine_test_access.hpp"
#include "wisko_core/node.hpp"
#include "wisko_desktop/engine/engine.hpp"

namespace wisko_desktop::engine::testing {

namespace asio = boost::asio;

// A fixed key, so that endpoint ids, and the golden files with them, stay the same.
inline wisko_p2p::SecretKey key(std::uint8_t seed) {
  wisko_p2p::SecretKey::Bytes bytes{};
  bytes.fill(seed);
  return wisko_p2p::SecretKey::from_bytes(bytes);
}
inline std::string id_of(std::uint8_t seed) { return key(seed).public_key().to_hex(); }

class NobodyAsks : public wisko_core::Authorizer {
 public:
  wisko_base::Task<wisko_core::Decision> authorize(const wisko_p2p::EndpointId&,
                                                   const wisko_core::OfferSummary&) override {
    co_return wisko_core::Decision{
        wisko_core::Decision::Reject{wisko_core::RejectReason::not_authorized()}};
  }
};

class StateFixture : public EngineFixture {
 protected:
  void SetUp() override {
    // This device's key, fixed.
    write_text(file("identity.key"), std::string(64, '1'));
    engine_ = engine();
    ASSERT_TRUE(engine_);
    me_ = engine_->endpoint_id();
  }
  void TearDown() override {
    // The node closes its endpoint on its executor.
    engine_.reset();
    node_.reset();
    work_.reset();
    node_io_.stop();
    for (auto& t : threads_) t.join();
  }

  void start_node() {
    auto [tx, rx] = wisko_core::event_queue(node_io_.get_executor());
    node_events_.emplace(std::move(rx));
    wisko_core::NodeConfig config;
    config.secret_key = key(0x11);
    config.mdns = false;
    config.relays = wisko_core::RelayChoice::disabled();
    config.send.pauses.fill(std::chrono::seconds(60));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { node_io_.run(); });
    auto started = asio::co_spawn(node_io_,
                                  wisko_core::Node::start(std::move(config),
                                                          std::make_shared<NobodyAsks>(), tx),
                                  asio::use_future)
                       .get();
    ASSERT_TRUE(started) << started.error().chain();
    node_ = *started;
    EngineTestAccess::set_node(*engine_, node_);
  }

  // Starts sending one file to a device that never answers; the transfer stays live.
  std::string send_to(std::uint8_t peer_seed, const std::string& name) {
    fs::path path = root_ / "out" / name;
    write_text(path, "hello " + name);
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000)));
    wisko_p2p::EndpointAddr to{key(peer_seed).public_key(), {}};
    auto id = asio::co_spawn(node_io_, node_->send({path}, to), asio::use_future).get();
    EXPECT_TRUE(id) << id.error().chain();
    return id ? hex(*id) : "";
  }
  static std::string hex(const wisko_core::TransferId& id) { return wisko_core::hex16(id); }

  std::shared_ptr<Engine> engine_;
  std::string me_;
  asio::io_context node_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{node_io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<wisko_core::EventReceiver> node_events_;
  std::shared_ptr<wisko_core::Node> node_;
};

}  // namespace wisko_desktop::engine::testing
