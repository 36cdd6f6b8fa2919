// The node's own operations: start, the address watcher, and the registry of outgoing transfers
// (sends to a device that cannot be reached, so that they stay unfinished).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "files/files.hpp"
#include "wisko_core/node.hpp"

namespace wisko_core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a node with mDNS and relays off and sends to made-up peers that have no address, so
// transfers stay unfinished while the registry is examined. The fixture drives one io_context from
// two threads; the test thread hands each coroutine to it and blocks on the future, so those
// threads must be running before the first such call. Node events arrive through the queue made in
// SetUp. The start refusal test has no such threads and runs its own io_context to the end
// instead.
class NobodyAsks : public Authorizer {
 public:
  wisko_base::Task<Decision> authorize(const wisko_p2p::EndpointId&, const OfferSummary&) override {
    co_return Decision{Decision::Reject{RejectReason::not_authorized()}};
  }
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = event_queue(io_.get_executor());
    events_.emplace(std::move(rx));
    NodeConfig config;
    config.mdns = false;
    config.relays = RelayChoice::disabled();
    // Minute-long pauses outlast the tests, so a send that finds no peer is still waiting when
    // they look at it.
    config.send.pauses = {60s, 60s, 60s, 60s};
    // The threads come before run(), which blocks on a future that only they can complete.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto started = run(Node::start(std::move(config), std::make_shared<NobodyAsks>(), tx));
    ASSERT_TRUE(started) << started.error().chain();
    node_ = *started;
  }
  // The node is released while the threads still serve the io_context. They are joined here
  // because destroying a joinable std::thread ends the process.
  void TearDown() override {
    node_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(wisko_base::Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  fs::path file(const std::string& name, std::string_view content) {
    fs::path p = dir_ / name;
    wisko_test::write_file(p, content);
    return p;
  }

  // An address with no way to reach it: the send keeps waiting for the peer.
  static wisko_p2p::EndpointAddr unreachable() {
    // Each call makes a new key, so two calls name two different devices.
    return {wisko_p2p::SecretKey::generate().public_key(), {}};
  }

  // Waits without a time limit, so call it only when an event is due.
  std::optional<Event> next_event() {
    return asio::co_spawn(io_, events_->receive(), asio::use_future).get();
  }

  wisko_test::TempDir temp_{"node"};
  fs::path dir_ = temp_.path();
  asio::io_context io_;
  // Keeps io_.run() from returning while no coroutine is pending between two calls of run().
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<EventReceiver> events_;
  std::shared_ptr<Node> node_;
};

TEST_F(NodeTest, ReportsItsAddressFirst) {
  auto e = next_event();
  ASSERT_TRUE(e);
  auto* changed = std::get_if<Event::AddrChanged>(&e->value);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->addr.id, node_->id());
  EXPECT_TRUE(changed->addr.same_as(node_->addr()));
  EXPECT_FALSE(changed->addr.ip_addrs().empty());
  EXPECT_TRUE(node_->transfers().empty());
}

TEST_F(NodeTest, SameFilesToTheSameDeviceRunOnce) {
  auto a = file("a.txt", "hello");
  auto to = unreachable();
  auto first = run(node_->send({a}, to));
  auto second = run(node_->send({a}, to));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  auto list = node_->transfers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, wisko_base::hex::encode(*first));
  EXPECT_EQ(list[0].direction, Direction::Send);
  EXPECT_EQ(list[0].root_name, "a.txt");
  EXPECT_EQ(list[0].total_bytes, 5u);
  EXPECT_EQ(list[0].total_files, 1u);
  EXPECT_EQ(list[0].dest_dir, std::nullopt);

  // Another device, or a changed file, is another transfer.
  auto other = run(node_->send({a}, unreachable()));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  // Moving the time back an hour leaves path, size and content alone, yet the id must differ. The
  // list then holds three: the first send, the other device and the changed file.
  fs::last_write_time(a, fs::last_write_time(a) - 3600s);
  auto changed = run(node_->send({a}, to));
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *first);
  EXPECT_EQ(node_->transfers().size(), 3u);
}

TEST_F(NodeTest, CancelWakeAndForget) {
  auto to = unreachable();
  auto id = run(node_->send({file("a.txt", "x")}, to));
  ASSERT_TRUE(id);
  EXPECT_EQ(node_->wake_peer(to.id), 1u);
  EXPECT_EQ(node_->wake_peer_hex(to.id.to_hex()), 1u);
  EXPECT_EQ(node_->wake_peer_hex("not an id"), 0u);
  EXPECT_EQ(node_->wake_peer(unreachable().id), 0u);
  // An id the registry does not hold gives false.
  EXPECT_FALSE(node_->cancel(TransferId{}));

  EXPECT_TRUE(node_->cancel(*id));
  // Cancelling does not wait for the transfer to end, so its status is polled for up to 400 times
  // 5 ms, about two seconds.
  for (int i = 0; i < 400 && !node_->transfers()[0].status.is_terminal(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto list = node_->transfers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, TransferStatus::cancelled());
  EXPECT_TRUE(node_->cancel(*id));  // finished: still there, nothing changes
  EXPECT_EQ(node_->wake_peer(to.id), 0u);

  // A finished transfer stays listed until this call drops it.
  node_->forget_finished();
  EXPECT_TRUE(node_->transfers().empty());

  // Sent again after it finished: a fresh transfer with the same id.
  auto again = run(node_->send({dir_ / "a.txt"}, to));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  ASSERT_EQ(node_->transfers().size(), 1u);
  EXPECT_FALSE(node_->transfers()[0].status.is_terminal());
}

TEST_F(NodeTest, FailedManifestRegistersNothing) {
  // The file was never created, so the send fails before an entry is made.
  auto r = run(node_->send({dir_ / "missing"}, unreachable()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir_ / "missing").string() + " not found");
  EXPECT_TRUE(node_->transfers().empty());
}

TEST(NodeStart, RefusedSettings) {
  asio::io_context io;
  auto [tx, rx] = event_queue(io.get_executor());
  NodeConfig config;
  config.mdns = false;
  config.idle_timeout = std::chrono::milliseconds::max();
  auto f = asio::co_spawn(io, Node::start(std::move(config), std::make_shared<NobodyAsks>(), tx),
                          asio::use_future);
  // Without a work guard, run() returns once the start coroutine has ended, so the get() below
  // does not block.
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "idle timeout out of range");
  EXPECT_EQ(r.error().kind(), wisko_base::Error::Kind::BadSetting);
}

}  // namespace
}  // namespace wisko_core
