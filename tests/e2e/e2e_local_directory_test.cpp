// The local directory (the fake directory keeping one account) as the application meets it:
// the real directory client and presence link of several devices against it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "fake_directory/account_keeping.hpp"
#include "wisko_core/directory/client.hpp"
#include "wisko_core/directory/presence.hpp"
#include "wisko_core/directory/signin.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace wisko_core::directory;
using wisko_base::json::Json;
using wisko_test::AccountKeeping;
using wisko_test::FakeDirectory;

// The directory is told to ping every 100ms, so the 1s silence limit spans about ten pings. A link
// then counts as silent only when the pings really stop, and a refused one retries several times
// within half a second.
PresenceTimings fast() {
  PresenceTimings t;
  t.ping_interval = 100ms;
  t.silence_limit = 1s;
  t.first_backoff = 50ms;
  t.max_backoff = 200ms;
  t.token_wait = 50ms;
  return t;
}

// Races the queue against a timer: the operator cancels whichever loses and gives a variant whose
// index names the winner, 0 for the queue and 1 for the timer. A quiet link thus gives an empty
// result after `limit` instead of hanging the test.
wisko_base::Task<std::optional<DirectoryEvent>> receive_within(DirectoryEventReceiver& rx,
                                                               std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(got));
}

// The test body runs on GoogleTest's thread, while clients and presence links run on `io_`, driven
// by `thread_`. The two meet in `run`, which blocks the test until a task has finished on the
// other thread.
class LocalDirectoryTest : public ::testing::Test {
 protected:
  // One device of the account: its own client, and its presence link once started.
  struct Device {
    // A fresh key for each device, since the directory tells devices apart by this id's text
    // alone.
    wisko_p2p::EndpointId id = wisko_p2p::SecretKey::generate().public_key();
    std::shared_ptr<DirectoryClient> client;
    // Empty until `link` fills it; `next` dereferences it unchecked, so `link` must come first.
    std::optional<DirectoryEventReceiver> events;
    wisko_base::CancellationToken cancel;
    std::string hex() const { return id.to_hex(); }
  };

  void SetUp() override {
    directory_ = FakeDirectory::start();
    wisko_test::AccountKeepingOptions options;
    options.log = [this](const std::string& line) {
      // The log can grow while the test reads it from another thread, so both sides take the lock.
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    options.ping_interval = 100ms;
    account_ = AccountKeeping::attach(*directory_, std::move(options));
  }
  // The order matters: links are cancelled while `io_` still runs, the pause gives them time to
  // wind down, and only then is the context stopped. The join must come before the members go, as
  // destroying a joinable thread ends the program.
  void TearDown() override {
    for (auto& d : devices_) d->cancel.cancel();
    std::this_thread::sleep_for(100ms);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(wisko_base::Task<T> task) {
    // `get` blocks until the task is done and rethrows what it threw. Calling this from a handler
    // on `io_` would wait for ever, as the only thread running tasks would be the one waiting.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  // Each device is held by pointer, so the references the tests keep stay valid when a later call
  // grows `devices_`.
  Device& device() {
    devices_.push_back(std::make_unique<Device>());
    auto& d = *devices_.back();
    d.client =
        DirectoryClient::create(io_.get_executor(), directory_->base_url(), std::nullopt).value();
    return d;
  }
  // The page at `url`, fetched as a browser would.
  wisko_base::Result<std::string> open(const std::string& url) {
    return run(DirectoryClient::fetch(io_.get_executor(), url, 1 << 20));
  }
  // A device-code sign-in completed by opening its address.
  Device& signed_in(const std::string& name) {
    Device& d = device();
    auto started = run(d.client->device_auth_start(d.id, name)).value();
    auto page = open(started.verification_url);
    EXPECT_TRUE(page && page->find("is signed in") != std::string::npos);
    // One poll is enough: the directory records the approval before it answers the page request
    // above.
    auto done = run(d.client->device_auth_poll(started.device_code)).value();
    EXPECT_TRUE(done);
    if (done) d.client->set_token(done->token);
    return d;
  }
  void link(Device& d) {
    // The sending half moves into the link and the receiving half stays with the device. The
    // client should hold a token by now, or the directory refuses the link.
    auto [tx, rx] = make_directory_event_queue(io_.get_executor());
    d.events.emplace(std::move(rx));
    PresenceLink::spawn(d.client, std::move(tx), d.cancel, fast());
  }
  // The next event on `d`'s link within `limit`; nothing when none came.
  std::optional<DirectoryEvent> next(Device& d, std::chrono::milliseconds limit = 3s) {
    return run(receive_within(*d.events, limit));
  }
  // Skips other events, such as a change to the device list. Each wait has the full default limit
  // of its own, and an empty result means that one of them ran out.
  std::optional<DirectoryEvent> next_presence(Device& d) {
    for (;;) {
      auto e = next(d);
      if (!e || e->is<DirectoryEvent::Presence>()) return e;
    }
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The result points into `me`, so it is valid only as long as that response. A temporary
  // response lasts to the end of the full expression, which is enough for the one-line checks
  // below.
  const DeviceInfo* find(const MeResponse& me, const Device& d) {
    for (const auto& x : me.devices) {
      if (x.id == d.hex()) return &x;
    }
    return nullptr;
  }

  std::unique_ptr<FakeDirectory> directory_;
  std::shared_ptr<AccountKeeping> account_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  asio::io_context io_;
  // Keeps `io_.run()` from returning while no task is queued, as between two calls of `run`.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Starts running as soon as it is constructed, so `io_` and `work_` must be declared before it.
  std::thread thread_{[this] { io_.run(); }};
  // Declared last and so destroyed first, while `io_` still exists for the clients' sake.
  std::vector<std::unique_ptr<Device>> devices_;
};

// Follows one code through its life: pending, approved by the page, exchanged once for a token,
// then gone.
TEST_F(LocalDirectoryTest, ADeviceCodeStaysPendingUntilItsAddressIsOpened) {
  Device& d = device();
  auto started = run(d.client->device_auth_start(d.id, "Desk")).value();
  EXPECT_EQ(started.interval_secs, 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(started.verification_url, m,
                               std::regex(R"(http://127\.0\.0\.1:\d+/device\?code=(.+))")));
  // Codes hold only letters, digits and a hyphen, so the address carries them without
  // percent-encoding and the texts can be compared directly.
  EXPECT_EQ(m[1].str(), started.user_code);
  // The address is told, with the device's name.
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0], "sign-in \"Desk\": open " + started.verification_url);

  EXPECT_FALSE(run(d.client->device_auth_poll(started.device_code)).value());
  // Polled twice, because asking about a pending code must not use it up.
  EXPECT_FALSE(run(d.client->device_auth_poll(started.device_code)).value());
  // Another code is no approval.
  auto wrong = open(directory_->base_url() + "/device?code=NOPE-NOPE");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message().substr(0, 4), "404 ");
  EXPECT_FALSE(run(d.client->device_auth_poll(started.device_code)).value());

  auto page = open(started.verification_url).value();
  EXPECT_NE(page.find("<b>Desk</b> is signed in"), std::string::npos) << page;
  auto done = run(d.client->device_auth_poll(started.device_code)).value();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->device_id, d.hex());
  // `SetUp` sets no user, so the account has the options' default one: this name, and the id
  // "u-you" seen in the presence events.
  EXPECT_EQ(done->user.name, "You");
  // A used code is gone.
  auto again = run(d.client->device_auth_poll(started.device_code));
  ASSERT_FALSE(again);
  // The directory answers a used code with the status "expired" in a normal reply; the client
  // turns that into this error.
  EXPECT_EQ(again.error().message(), "device auth expired");

  // Approval alone does not sign the client in: its calls are refused until the token is set on
  // it.
  EXPECT_EQ(run(d.client->me()).error().message(), "401 /api/me: unauthorized");
  d.client->set_token(done->token);
  auto me = run(d.client->me()).value();
  EXPECT_EQ(me.device_id, d.hex());
  ASSERT_EQ(me.devices.size(), 1u);
  EXPECT_EQ(me.devices[0].name, "Desk");
  // Only an open presence link makes a device online; calls with its token do not.
  EXPECT_FALSE(me.devices[0].online);
  EXPECT_TRUE(run(d.client->relays()).value().empty());
}

TEST_F(LocalDirectoryTest, ABrowserSignInEndsWithTheLinkThatCompletesIt) {
  Device& d = device();
  auto pkce = make_pkce();
  auto started = run(d.client->app_auth_start(d.id, "Laptop", pkce.challenge)).value();
  EXPECT_FALSE(started.google_url);
  auto page = open(started.email_url).value();
  std::smatch m;
  // The page escapes the link, so the pattern expects "&amp;" between the parameters. The search
  // finds the link's first appearance, in the href, and the code ends at the closing quote.
  ASSERT_TRUE(std::regex_search(page, m,
                                std::regex("wisko://auth\\?pending=([^&\"]+)&amp;code=([^\"'<]+)")))
      << page;
  EXPECT_EQ(m[1].str(), started.pending);
  // A verifier from another pair does not fit the challenge. The refusal leaves the sign-in
  // pending, so the right verifier still works below.
  auto bad = run(d.client->app_auth_exchange(started.pending, m[2].str(), make_pkce().verifier));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "400 /api/auth/app/exchange: invalid code verifier");
  auto done = run(d.client->app_auth_exchange(started.pending, m[2].str(), pkce.verifier)).value();
  EXPECT_EQ(done.device_id, d.hex());
  d.client->set_token(done.token);
  EXPECT_EQ(run(d.client->me()).value().devices.at(0).name, "Laptop");
}

// Reads A's events strictly in order, so an unexpected extra event makes a later check fail.
TEST_F(LocalDirectoryTest, TheOtherDevicesHearOfPresenceAddressesAndKnocks) {
  Device& a = signed_in("A");
  link(a);
  // A must be connected before B signs in: events go only to links open at that moment and are not
  // kept for later ones.
  auto up = next(a);
  ASSERT_TRUE(up && up->is<DirectoryEvent::Connected>());
  Device& b = signed_in("B");
  // B joining the account is news to A.
  auto joined = next(a);
  ASSERT_TRUE(joined && joined->is<DirectoryEvent::DevicesChanged>());
  link(b);
  auto b_up = next(b);
  ASSERT_TRUE(b_up && b_up->is<DirectoryEvent::Connected>());

  // B is announced because this is its first open link.
  auto online = next_presence(a);
  ASSERT_TRUE(online);
  EXPECT_EQ(*online->get<DirectoryEvent::Presence>(),
            (DirectoryEvent::Presence{"u-you", b.hex(), true}));
  auto me = run(a.client->me()).value();
  ASSERT_EQ(me.devices.size(), 2u);
  ASSERT_TRUE(find(me, b));
  EXPECT_TRUE(find(me, b)->online);
  EXPECT_TRUE(find(me, a)->online);

  // B's address: stored, listed, resolvable, and announced to A only.
  auto addr = wisko_p2p::EndpointAddr::from_json(
                  Json{{"id", b.hex()}, {"addrs", Json::array({{{"Ip", "127.0.0.1:40001"}}})}})
                  .value();
  ASSERT_TRUE(run(b.client->publish_addr(addr)));
  auto changed = next(a);
  ASSERT_TRUE(changed && changed->is<DirectoryEvent::DevicesChanged>());
  EXPECT_EQ(find(run(a.client->me()).value(), b)->addr, addr);
  auto resolved = run(a.client->resolve_device(b.hex())).value();
  EXPECT_EQ(resolved.relation, "own");
  EXPECT_EQ(resolved.device.addr, addr);
  auto unknown =
      run(a.client->resolve_device(wisko_p2p::SecretKey::generate().public_key().to_hex()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().substr(0, 4), "404 ");
  // The same address again is no news.
  ASSERT_TRUE(run(b.client->publish_addr(addr)));

  // A knock reaches the device knocked on.
  ASSERT_TRUE(run(b.client->knock(a.hex(), "Photos", 1234, std::nullopt, 0)));
  // This must be the very next event: had publishing the same address again been announced, a
  // device change would turn up here instead.
  auto knock = next(a);
  ASSERT_TRUE(knock && knock->is<DirectoryEvent::Knock>());
  EXPECT_EQ(*knock->get<DirectoryEvent::Knock>(),
            (DirectoryEvent::Knock{b.hex(), "You", "Photos", 1234}));

  // B going away is told too, and B is listed offline, last seen now.
  b.cancel.cancel();
  auto offline = next_presence(a);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline->get<DirectoryEvent::Presence>(),
            (DirectoryEvent::Presence{"u-you", b.hex(), false}));
  auto later = run(a.client->me()).value();
  EXPECT_FALSE(find(later, b)->online);
  EXPECT_TRUE(find(later, b)->last_seen.has_value());
  // A's link stays up: the directory's pings keep it alive past the silence limit.
  EXPECT_FALSE(next(a, 1500ms).has_value());
  EXPECT_EQ(account_->live_links(), 1u);
}

TEST_F(LocalDirectoryTest, TokensEndWithSignOutAndRemovalAndTheLinkChecksThem) {
  Device& a = signed_in("A");
  Device& b = signed_in("B");
  // A link without a valid token is refused.
  Device& stranger = device();
  stranger.client->set_token(SecretToken("tok-guess"));
  link(stranger);
  // Retries are 50ms to 200ms apart, so the wait covers several refused attempts and not just the
  // first.
  EXPECT_FALSE(next(stranger, 500ms).has_value());
  EXPECT_EQ(account_->live_links(), 0u);

  ASSERT_TRUE(run(b.client->rename_device("B2")));
  EXPECT_EQ(find(run(a.client->me()).value(), b)->name, "B2");
  // A removes B: B's token is void, and B is no longer listed or resolvable.
  ASSERT_TRUE(run(a.client->remove_device(b.hex())));
  EXPECT_EQ(run(b.client->me()).error().message(), "401 /api/me: unauthorized");
  auto me = run(a.client->me()).value();
  EXPECT_EQ(me.devices.size(), 1u);
  EXPECT_FALSE(run(a.client->resolve_device(b.hex())));
  // Signing out ends A's token.
  ASSERT_TRUE(run(a.client->logout()));
  EXPECT_EQ(run(a.client->me()).error().message(), "401 /api/me: unauthorized");
  // Signing out voids the token but keeps the device, so A is still listed; only B, which was
  // removed, is gone.
  EXPECT_EQ(account_->devices().size(), 1u);
}

}  // namespace
