// The receive handler's limits on offers nobody has authorized yet, over real QUIC on loopback
// with a scripted sender: connections beyond the cap are refused as busy before their offer is
// read, big offers are decoded one budget at a time, and an honest offer of many files still
// goes through.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "quic/scripted.hpp"
#include "transfer/recv.hpp"

namespace wisko_core::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wisko_base::Task;
using wisko_p2p::BiStream;
using wisko_p2p::Connection;
using wisko_p2p::Endpoint;

void run(std::function<Task<void>(asio::any_io_executor)> body, std::chrono::seconds limit = 90s) {
  wisko_test::run_on_two_threads(std::move(body), limit);
}

// `n` one-byte files under the folder `root`: about ten bytes of frame each.
Manifest many_files(const std::string& root, std::uint32_t n) {
  Manifest m;
  m.root_name = root;
  for (std::uint32_t i = 0; i < n; ++i) m.files.push_back({root + "/" + std::to_string(i), 1, {}});
  m.total_bytes = n;
  return m;
}

constexpr std::uint32_t kBigFiles = 60'000;  // about 600 KB of frame
constexpr std::size_t kBudget = 1 << 20;     // room for one big offer, not two

// Answers every offer once `open` is cancelled, and counts the offers it holds at once: each
// holds its decoded manifest while it waits here.
class GateAuthorizer : public Authorizer {
 public:
  wisko_base::CancellationToken open;
  bool accept = false;
  fs::path folder;
  std::chrono::milliseconds hold{0};
  std::atomic<int> calls{0};

  Task<Decision> authorize(const wisko_p2p::EndpointId&, const OfferSummary& offer) override {
    ++calls;
    const bool big = offer.total_files >= kBigFiles;
    enter(big);
    co_await open.wait();
    co_await wisko_base::sleep_for(hold);
    leave(big);
    // Built in named locals (the g++ 12 rule in base/async.hpp).
    if (accept) {
      Decision d = Decision::Accept{folder};
      co_return d;
    }
    Decision d = Decision::Reject{RejectReason::not_authorized()};
    co_return d;
  }

  int most_big_at_once() {
    std::lock_guard lock(mutex_);
    return most_big_;
  }

 private:
  void enter(bool big) {
    std::lock_guard lock(mutex_);
    if (big) most_big_ = std::max(most_big_, ++big_);
  }
  void leave(bool big) {
    std::lock_guard lock(mutex_);
    if (big) --big_;
  }
  std::mutex mutex_;
  int big_ = 0, most_big_ = 0;
};

// The disk pool outlives every io_context: a session may post to it after its harness went.
asio::thread_pool& disk_pool() {
  static asio::thread_pool pool{2};
  return pool;
}

// A receiving handler on one endpoint and a scripted sender on another.
struct Harness {
  asio::any_io_executor ex;
  wisko_test::TempDir temp{"offer-limits"};
  std::shared_ptr<GateAuthorizer> auth = std::make_shared<GateAuthorizer>();
  std::shared_ptr<Inner> inner;
  std::shared_ptr<Endpoint> receiver, sender;
  std::shared_ptr<WiskoProtocol> handler;
  std::optional<EventReceiver> events_rx;
  std::future<void> drained;

  Harness(asio::any_io_executor e, RecvOptions options) : ex(e) {
    auth->folder = temp.path() / "Downloads";
    auto [tx, rx] = event_queue(ex);
    events_rx.emplace(std::move(rx));
    inner = std::make_shared<Inner>(auth, tx, 4);
    receiver = Endpoint::bind(ex, wisko_p2p::EndpointConfig{}).value();
    sender = Endpoint::bind(ex, wisko_p2p::EndpointConfig{}).value();
    handler =
        std::make_shared<WiskoProtocol>(inner, receiver->id(), disk_pool().get_executor(), options);
    receiver->set_handler("wisko/1", handler);
    drained = asio::co_spawn(ex, drain(), asio::use_future);
  }
  ~Harness() {
    sender->close();
    receiver->close();
    events_rx->close();
    drained.wait();
  }
  Task<void> drain() {
    while (auto e = co_await events_rx->receive()) {
    }
  }
  Task<bool> until(std::function<bool()> ready, std::chrono::milliseconds limit = 20s) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (ready()) co_return true;
      co_await wisko_base::sleep_for(10ms);
    }
    co_return ready();
  }
};

// One connection of the scripted sender, with its control stream.
struct Peer {
  Connection conn;
  BiStream control;

  static Task<Peer> open(Harness& h) {
    wisko_p2p::EndpointAddr addr;
    addr.id = h.receiver->id();
    addr.add(wisko_p2p::SocketAddr(asio::ip::address_v4::loopback(), h.receiver->port()));
    auto conn = (co_await h.sender->connect(addr, "wisko/1")).value();
    auto control = (co_await conn.open_bi()).value();
    Peer peer{std::move(conn), std::move(control)};
    co_return peer;
  }
  // A new connection that has offered `m`.
  static Task<Peer> offering(Harness& h, const Manifest& m) {
    auto peer = co_await open(h);
    const TransferId id = derive_transfer_id(h.sender->id(), h.receiver->id(), m);
    // Built apart (the g++ 12 rule in base/async.hpp).
    const ControlMsg message{ControlMsg::Offer{kProtocolVersion, id, m, std::nullopt}};
    EXPECT_TRUE(co_await write_frame(peer.control.send, message));
    co_return peer;
  }
  Task<wisko_base::Result<ControlReply>> reply() {
    co_return co_await read_frame<ControlReply>(control.recv);
  }
  // The replies up to the answer: "awaiting" and then the refusal's text, or "accepted {n}".
  Task<std::string> answer() {
    std::string out;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await reply();
      if (!r) co_return out + "(no reply: " + r.error().message() + ")";
      if (std::holds_alternative<ControlReply::AwaitingApproval>(r->value)) {
        out += "awaiting, ";
        continue;
      }
      if (auto* rej = std::get_if<ControlReply::Reject>(&r->value))
        co_return out + rej->reason.display();
      if (auto* acc = std::get_if<ControlReply::Accept>(&r->value))
        co_return out + "accepted " + std::to_string(acc->resume.size());
      co_return out + "(another reply)";
    }
    co_return out;
  }
};

TEST(RecvOfferLimits, ConnectionsBeyondTheCapAreRefusedAsBusyUntilOffersAreDecided) {
  run([](asio::any_io_executor ex) -> Task<void> {
    RecvOptions options;
    options.max_undecided = 2;
    Harness h(ex, options);
    auto first = co_await Peer::offering(h, many_files("a", 3));
    auto second = co_await Peer::offering(h, many_files("b", 3));
    EXPECT_TRUE(co_await h.until([&] { return h.auth->calls == 2; }));

    auto third = co_await Peer::offering(h, many_files("c", 3));
    auto refused = co_await third.reply();
    auto* rej = refused ? std::get_if<ControlReply::Reject>(&refused->value) : nullptr;
    EXPECT_TRUE(rej && rej->reason == RejectReason::busy())
        << (refused ? "another reply" : refused.error().chain());
    EXPECT_EQ(h.auth->calls, 2);

    h.auth->open.cancel();
    EXPECT_EQ(co_await first.answer(), "awaiting, not authorized");
    EXPECT_EQ(co_await second.answer(), "awaiting, not authorized");
    // Decided offers give their places back.
    auto fourth = co_await Peer::offering(h, many_files("d", 3));
    EXPECT_EQ(co_await fourth.answer(), "awaiting, not authorized");
    for (auto* p : {&first, &second, &third, &fourth}) co_await p->conn.close(0, "");
  });
}

TEST(RecvOfferLimits, ManyBigOffersAtOnceAreDecodedOneBudgetAtATime) {
  run([](asio::any_io_executor ex) -> Task<void> {
    RecvOptions options;
    options.max_offer_bytes = kBudget;
    Harness h(ex, options);
    EXPECT_GT(encode_message(many_files("x", kBigFiles)).size(), kBudget / 2);
    h.auth->open.cancel();
    h.auth->hold = 50ms;

    constexpr int kPeers = 8;
    std::mutex mutex;
    std::vector<std::string> answers;
    for (int i = 0; i < kPeers; ++i) {
      asio::co_spawn(
          ex,
          [](Harness& h, Manifest m, std::mutex& mutex,
             std::vector<std::string>& answers) -> Task<void> {
            auto peer = co_await Peer::offering(h, m);
            auto answer = co_await peer.answer();
            co_await peer.conn.close(0, "");
            std::lock_guard lock(mutex);
            answers.push_back(std::move(answer));
          }(h, many_files("big" + std::to_string(i), kBigFiles), mutex, answers),
          asio::detached);
    }
    EXPECT_TRUE(co_await h.until(
        [&] {
          std::lock_guard lock(mutex);
          return answers.size() == kPeers;
        },
        60s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, std::vector<std::string>(kPeers, "awaiting, not authorized"));
    EXPECT_EQ(h.auth->calls, kPeers);
    EXPECT_EQ(h.auth->most_big_at_once(), 1);
  });
}

TEST(RecvOfferLimits, SmallOffersAreNotHeldUpBehindABigOne) {
  run([](asio::any_io_executor ex) -> Task<void> {
    RecvOptions options;
    options.max_offer_bytes = kBudget;
    Harness h(ex, options);
    auto big = co_await Peer::offering(h, many_files("big", kBigFiles));
    EXPECT_TRUE(co_await h.until([&] { return h.auth->calls == 1; }));
    auto small = co_await Peer::offering(h, many_files("small", 2));
    EXPECT_TRUE(co_await h.until([&] { return h.auth->calls == 2; }));

    // A second big one does not fit beside the first: it is not decoded while that one waits.
    auto later = co_await Peer::offering(h, many_files("later", kBigFiles));
    co_await wisko_base::sleep_for(500ms);
    EXPECT_EQ(h.auth->calls, 2);

    h.auth->open.cancel();
    EXPECT_EQ(co_await big.answer(), "awaiting, not authorized");
    EXPECT_EQ(co_await small.answer(), "awaiting, not authorized");
    EXPECT_EQ(co_await later.answer(), "awaiting, not authorized");
    EXPECT_EQ(h.auth->most_big_at_once(), 1);
    for (auto* p : {&big, &small, &later}) co_await p->conn.close(0, "");
  });
}

TEST(RecvOfferLimits, AnHonestOfferOfManyFilesIsAccepted) {
  struct Case {
    const char* name;
    std::size_t budget;
  };
  const Case cases[] = {
      {"default budget", RecvOptions{}.max_offer_bytes},
      {"budget smaller than the offer", 64 << 10},
  };
  for (const auto& c : cases) {
    run([&](asio::any_io_executor ex) -> Task<void> {
      RecvOptions options;
      options.max_offer_bytes = c.budget;
      Harness h(ex, options);
      h.auth->accept = true;
      h.auth->open.cancel();
      constexpr std::uint32_t kFiles = 100'000;
      auto peer = co_await Peer::offering(h, many_files("photos", kFiles));
      EXPECT_EQ(co_await peer.answer(), "awaiting, accepted " + std::to_string(kFiles)) << c.name;
      co_await peer.conn.close(0, "");
    });
  }
}

}  // namespace
}  // namespace wisko_core::transfer
