/*
 * Drives the directory client against an in-process fake service and checks both what it sends and
 * what it makes of the answers. A test usually scripts a reply or edits the fake's account, runs
 * an operation to completion on the fixture's io_context, then compares the result or the requests
 * the fake recorded. Tables of cases cover request shapes, error texts, refused input and
 * time-outs. The cancellation tests put the caller on a strand of its own and race a call against
 * a timer. The last test checks that the token stays out of logs and error texts.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <sstream>

#include "fake_directory/fake_directory.hpp"
#include "fake_directory/run_task.hpp"
#include "wisko_base/log.hpp"
#include "wisko_core/directory/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace wisko_core::directory;
using namespace asio::experimental::awaitable_operators;
using wisko_base::Status;
using wisko_base::Task;
using wisko_test::FakeDirectory;
using wisko_test::Reply;
using wisko_test::run_task;

// Given to both the fake account and the fixture's client, and expected again in the Authorization
// header.
constexpr const char* kToken = "tok-fake-0001";

// Members are destroyed in reverse order: the client goes first, then the fake, and the io_context
// whose executor the client was given goes last.
class DirectoryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeDirectory::start();
    fake_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
    client_ = make_client(fake_->base_url(), SecretToken(kToken));
  }

  std::shared_ptr<DirectoryClient> make_client(std::string base, std::optional<SecretToken> token,
                                               ClientOptions options = {}) {
    // The client works on io_'s executor, so its calls make progress only while run() or the test
    // itself drives io_.
    return DirectoryClient::create(io_.get_executor(), base, std::move(token), std::move(options))
        .value();
  }

  template <class T>
  T run(Task<T> task) {
    return run_task(io_, std::move(task));
  }

  // The outermost text of a failed call answering any JSON.
  std::string call_error(const std::string& path, DirectoryClient* client = nullptr) {
    // A null `client` stands for the fixture's own. Success gives a marker text, so a table can
    // expect it in the same column as the errors.
    auto r = run((client ? client : client_.get())->call<Json>(Method::Get, path));
    return r ? "<success>" : r.error().message();
  }

  asio::io_context io_;
  std::unique_ptr<FakeDirectory> fake_;
  std::shared_ptr<DirectoryClient> client_;
};

// A fresh key on each call gives a well-formed id that differs from run to run, so expected texts
// have to be built from it.
std::string device_hex() { return wisko_p2p::SecretKey::generate().public_key().to_hex(); }

// Drops the answer but passes the error on, so operations with different answer types fit one
// Task<Status> signature in the tables.
template <class T>
Status status_of(wisko_base::Result<T> r) {
  if (!r) return wisko_base::fail(r.error());
  return {};
}

// Bodies are compared as text, not as parsed JSON, so the order of fields and the explicit nulls
// are part of what is checked. A renamed, reordered or omitted field fails its row.
TEST_F(DirectoryClientTest, EachOperationSendsItsRequest) {
  const std::string dev = device_hex();
  auto eid = wisko_p2p::EndpointId::parse(dev).value();
  // The resolve row below must succeed, so the fake is given an answer for this random device id
  // first.
  fake_->edit([&](wisko_test::FakeAccount& a) {
    a.resolved[dev] = Json::parse(
        R"({"device":{"id":")" + dev +
        R"(","name":"Desk","platform":"linux"},"user":{"id":"u2","email":"b@x","name":"Bo"},"relation":"contact"})");
  });
  wisko_p2p::EndpointAddr addr{eid, {}};
  addr.add(wisko_p2p::RelayUrl::parse("https://r.example/").value());
  addr.add(wisko_p2p::parse_socket_addr("192.0.2.7:49152").value());
  // The values reappear literally in the expected body of the report row, and transfer_id also in
  // the second knock row. Change them together.
  TransferReport report;
  report.transfer_id = wisko_core::parse_hex16("00112233445566778899aabbccddeeff").value();
  report.direction = "send";
  report.peer_device = eid;
  report.bytes = 10;
  report.relayed_bytes = 4;
  report.files = 2;
  report.status = "completed";
  report.started_at = 1700000000;
  report.finished_at = 1700000009;
  report.root_name = "Photos";

  using Op = std::function<Task<Status>(DirectoryClient&)>;
  struct Case {
    const char* method;
    std::string target;
    std::string body;  // empty: no body and no content type
    Op op;
  } cases[] = {
      {"GET", "/api/me", "",
       [](DirectoryClient& c) -> Task<Status> { co_return status_of(co_await c.me()); }},
      {"POST", "/api/devices/addr",
       R"({"addr":{"id":")" + dev +
           R"(","addrs":[{"Relay":"https://r.example/"},{"Ip":"192.0.2.7:49152"}]}})",
       [addr](DirectoryClient& c) { return c.publish_addr(addr); }},
      {"POST", "/api/devices/push", R"({"kind":"apns","token":null})",
       [](DirectoryClient& c) { return c.set_push_token(std::nullopt); }},
      {"POST", "/api/debug/panic", R"({"version":"0.2.16","message":"boom"})",
       [](DirectoryClient& c) { return c.report_panic("0.2.16", "boom"); }},
      {"POST", "/api/devices/rename", R"({"name":"Desk \"2\""})",
       [](DirectoryClient& c) { return c.rename_device("Desk \"2\""); }},
      {"DELETE", "/api/devices/" + dev, "",
       [dev](DirectoryClient& c) { return c.remove_device(dev); }},
      {"GET", "/api/contacts", "",
       [](DirectoryClient& c) -> Task<Status> { co_return status_of(co_await c.contacts()); }},
      {"POST", "/api/contacts/request", R"({"email":"b@x","note":null})",
       [](DirectoryClient& c) { return c.request_contact("b@x", std::nullopt); }},
      {"POST", "/api/contacts/request", R"({"email":"b@x","note":"hi"})",
       [](DirectoryClient& c) { return c.request_contact("b@x", "hi"); }},
      {"POST", "/api/contacts/u%2F1/block", "",
       [](DirectoryClient& c) { return c.contact_action("u/1", "block"); }},
      {"GET", "/api/devices/" + dev + "/resolve", "",
       [dev](DirectoryClient& c) -> Task<Status> {
         // This lambda is a coroutine that reads `dev` through its closure, so the std::function
         // holding it must outlive the task. It does: run() returns before the table is destroyed.
         co_return status_of(co_await c.resolve_device(dev));
       }},
      {"POST", "/api/transfers/report",
       R"({"transfer_id":"00112233445566778899aabbccddeeff","direction":"send","peer_device":")" +
           dev +
           R"(","bytes":10,"relayed_bytes":4,"files":2,"status":"completed","started_at":1700000000,"finished_at":1700000009,"root_name":"Photos"})",
       [report](DirectoryClient& c) { return c.report_transfer(report); }},
      {"POST", "/api/transfers/knock",
       R"({"device_id":")" + dev +
           R"(","root_name":"Photos","total_bytes":123,"transfer_id":null,"attempt":0})",
       [dev](DirectoryClient& c) { return c.knock(dev, "Photos", 123, std::nullopt, 0); }},
      {"POST", "/api/transfers/knock",
       R"({"device_id":")" + dev +
           R"(","root_name":"P","total_bytes":1,"transfer_id":"00112233445566778899aabbccddeeff","attempt":7})",
       [dev, report](DirectoryClient& c) { return c.knock(dev, "P", 1, report.transfer_id, 7); }},
      {"POST", "/api/contacts/u2/auto-accept", R"({"enabled":false})",
       [](DirectoryClient& c) { return c.set_contact_auto_accept("u2", false); }},
      {"GET", "/api/relays", "",
       [](DirectoryClient& c) -> Task<Status> { co_return status_of(co_await c.relays()); }},
      {"POST", "/api/auth/device/start",
       R"({"endpoint_id":")" + dev + R"(","device_name":"Desk","platform":"linux"})",
       [eid](DirectoryClient& c) -> Task<Status> {
         // The call passes no platform, yet the expected body says "linux", so this row holds only
         // where the client reports that platform.
         co_return status_of(co_await c.device_auth_start(eid, "Desk"));
       }},
      {"POST", "/api/auth/device/poll", R"({"device_code":"dc-0001"})",
       [](DirectoryClient& c) -> Task<Status> {
         co_return status_of(co_await c.device_auth_poll("dc-0001"));
       }},
      {"POST", "/api/auth/app/start",
       R"({"endpoint_id":")" + dev +
           R"(","device_name":"Desk","platform":"linux","code_challenge":"ch"})",
       [eid](DirectoryClient& c) -> Task<Status> {
         co_return status_of(co_await c.app_auth_start(eid, "Desk", "ch"));
       }},
      {"POST", "/api/auth/logout", "", [](DirectoryClient& c) { return c.logout(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Cleared for each row, so the count of exactly one below also catches an operation that sends
    // a second request.
    fake_->clear_requests();
    auto done = run(c.op(*client_));
    ASSERT_TRUE(done) << done.error().chain();
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.body, c.body);
    // Checked in both directions: a request without a body must not carry a content type either.
    EXPECT_EQ(r.header("Content-Type").has_value(), !c.body.empty());
    if (!c.body.empty()) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // The client sends no User-Agent header, and the test keeps it so.
    EXPECT_FALSE(r.header("User-Agent"));
  }
}

// Each answer goes through the typed operation, not call<Json>, so the field names and optional
// values of the decoders are exercised.
TEST_F(DirectoryClientTest, AnswersAreDecoded) {
  const std::string dev = device_hex();
  fake_->edit([&](wisko_test::FakeAccount& a) {
    a.devices = Json::parse(R"([{"id":")" + dev +
                            R"(","name":"Desk","platform":"linux","online":true,"last_seen":5}])");
    a.contacts = Json::parse(
        R"([{"user":{"id":"u2","email":"b@x","name":"Bo"},"status":"pending_in","note":"hi"}])");
    a.relays = Json::parse(R"(["https://r1.example/","https://r2.example/"])");
    a.resolved[dev] = Json::parse(
        R"({"device":{"id":")" + dev +
        R"(","name":"Desk","platform":"linux"},"user":{"id":"u1","email":"a@x","name":"Ann"},"relation":"own"})");
  });
  auto me = run(client_->me()).value();
  // This test sets only the devices of the account. The user's name, the device id, the limits and
  // the usage month come from the fake's defaults, and changing those there breaks the checks
  // here.
  EXPECT_EQ(me.user.name, "Ann");
  EXPECT_EQ(me.device_id, "d1");
  ASSERT_EQ(me.devices.size(), 1u);
  EXPECT_EQ(me.devices[0].last_seen, 5u);
  EXPECT_EQ(me.limits.max_devices, 5u);
  EXPECT_EQ(me.usage.month, "2026-01");

  auto contacts = run(client_->contacts()).value();
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].status, "pending_in");
  EXPECT_EQ(contacts[0].note, "hi");

  EXPECT_EQ(run(client_->relays()).value(),
            (std::vector<std::string>{"https://r1.example/", "https://r2.example/"}));
  EXPECT_EQ(run(client_->resolve_device(dev)).value().relation, "own");

  // An object with an empty `relays` list is a valid answer, while ErrorTexts expects `{}` without
  // that key to be refused.
  fake_->script("GET", "/api/relays", Reply{200, R"({"relays":[]})"});
  EXPECT_TRUE(run(client_->relays()).value().empty());
}

TEST_F(DirectoryClientTest, ErrorTexts) {
  // A failed status gives "<status> <path>: " and then the `error` text, or the raw body when that
  // field is not a string, as with {"error":5}. A success that cannot be decoded names only the
  // path. The 200 nested arrays and the 5 MiB of spaces before `{}` are well-formed JSON, so these
  // rows pin limits on depth and size.
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply{401, R"({"error":"bad","x":1})"}, "401 /api/me: bad"},
      {Reply{500, "oops"}, "500 /api/me: oops"},
      {Reply{502, ""}, "502 /api/me: "},
      {Reply{400, R"({"error":5})"}, R"(400 /api/me: {"error":5})"},
      {Reply{500, "bad \xff byte"}, "500 /api/me: bad \xEF\xBF\xBD byte"},
      {Reply{204, ""}, "decoding response of /api/me"},
      {Reply{200, ""}, "decoding response of /api/me"},
      {Reply{200, "{} x"}, "decoding response of /api/me"},
      {Reply{200, "not json"}, "decoding response of /api/me"},
      {Reply{200, std::string(200, '[') + std::string(200, ']')}, "decoding response of /api/me"},
      {Reply{200, " {}\n"}, "<success>"},
      {Reply{200, std::string(5 * 1024 * 1024, ' ') + "{}"}, "decoding response of /api/me"},
      // Redirects are not followed: the status is the answer.
      {Reply(302, "").with_header("Location", "http://127.0.0.1:1/api/me"), "302 /api/me: "},
  };
  for (const auto& c : cases) {
    fake_->script("GET", "/api/me", c.reply);
    EXPECT_EQ(call_error("/api/me"), c.text) << c.reply.body;
  }
  // Invalid UTF-8 inside a success answer is replaced before parsing.
  fake_->script("GET", "/api/me", Reply{200, "\"a\xff\""});
  EXPECT_EQ(run(client_->call<Json>(Method::Get, "/api/me")).value(), "a\xEF\xBF\xBD");

  // Here the JSON is valid but has the wrong shape for the operation. The rename row differs: its
  // answer is dropped, yet an empty body still fails because it is not JSON.
  struct Shape {
    std::string path;
    Reply reply;
    std::function<Task<Status>(DirectoryClient&)> op;
  } shapes[] = {
      {"/api/relays", Reply{200, "{}"},
       [](DirectoryClient& c) -> Task<Status> { co_return status_of(co_await c.relays()); }},
      {"/api/me", Reply{200, "{}"},
       [](DirectoryClient& c) -> Task<Status> { co_return status_of(co_await c.me()); }},
      {"/api/devices/rename", Reply{200, ""},
       [](DirectoryClient& c) { return c.rename_device("x"); }},
  };
  for (const auto& s : shapes) {
    // Rename is the one POST in the table, so the method follows from the path.
    fake_->script(s.path == "/api/devices/rename" ? "POST" : "GET", s.path, s.reply);
    auto r = run(s.op(*client_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decoding response of " + s.path);
  }
  // The same operations succeed on `{}` when they drop the answer.
  fake_->script("POST", "/api/devices/rename", Reply{200, "{}"});
  EXPECT_TRUE(run(client_->rename_device("x")));
}

TEST_F(DirectoryClientTest, UnreachableServiceAndBadBase) {
  // Binding to port 0 lets the system pick a free port. Closing the acceptor leaves a port number
  // on which a connection should be refused.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto closed_port = probe.local_endpoint().port();
  probe.close();
  // The outermost text is the same for every row, so `inner` is looked up in the whole chain to
  // tell the causes apart.
  struct Case {
    std::string base;
    std::string inner;  // a part of the cause
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port), "connecting"},
      {"", "not a URL"},
      {"127.0.0.1:80", "not a URL"},
      {"ftp://127.0.0.1", "scheme"},
      // The token must not travel in clear over a network.
      {"http://192.0.2.1:80", "loopback"},
      {"http://example.com", "loopback"},
  };
  for (const auto& c : cases) {
    // Creating a client from a bad base succeeds, since make_client() takes the value at once. The
    // fault shows only when a call is made.
    auto client = make_client(c.base, SecretToken(kToken));
    auto r = run(client->call<Json>(Method::Get, "/api/me"));
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error().message(), "calling /api/me") << c.base;
    EXPECT_NE(r.error().chain().find(c.inner), std::string::npos) << r.error().chain();
  }
}

// Trailing slashes of the base are dropped and its own path is kept, so "/base///" and "/api/me"
// join as "/base/api/me".
TEST_F(DirectoryClientTest, UrlJoiningAndTokenHeader) {
  auto client = make_client(fake_->base_url() + "/base///", std::nullopt);
  EXPECT_EQ(client->base_url(), fake_->base_url() + "/base");
  (void)run(client->call<Json>(Method::Get, "/api/me"));
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/base/api/me");
  EXPECT_FALSE(requests[0].header("Authorization"));  // no token: no header at all
  // The fake is reached by name here, which shows the loopback rule takes "localhost" as well as a
  // numeric address.
  auto by_name = make_client("http://localhost:" + std::to_string(fake_->port()), std::nullopt);
  EXPECT_TRUE(run(by_name->relays()));  // "localhost" counts as loopback
  fake_->clear_requests();

  client->set_token(SecretToken("t1"));
  EXPECT_EQ(client->token()->reveal(), "t1");
  client->set_token(std::nullopt);
  EXPECT_FALSE(client->token());

  // A control character in the token is refused rather than sent as a header.
  client->set_token(SecretToken("t1\r\nX-Injected: 1"));
  EXPECT_EQ(call_error("/api/me", client.get()), "calling /api/me");
  // The list was cleared before the token changes above, so an empty list proves the refused call
  // never reached the service.
  EXPECT_TRUE(fake_->requests().empty());
}

// The answer is held back for 300 ms and the token changes at 100 ms, which puts the change in the
// middle of the first call. That call must keep the old token and the next must carry the new one.
TEST_F(DirectoryClientTest, TokenChangedDuringACallAppliesToTheNext) {
  fake_->script("GET", "/api/me", Reply(200, "{}").after(std::chrono::milliseconds(300)));
  // The closure is a temporary that lives until the end of this full expression, so the coroutine
  // may use its captures while run() drives it.
  run([&]() -> Task<void> {
    auto change = [&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      client_->set_token(SecretToken("second"));
    };
    // `&&` waits for both sides, so the second call starts only after the token was changed and
    // the first answer arrived.
    co_await (client_->call<Json>(Method::Get, "/api/me") && change());
    co_await client_->call<Json>(Method::Get, "/api/relays");
  }());
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer second");
}

TEST_F(DirectoryClientTest, ManyCallsAtOnceShareTheClient) {
  auto results = run([&]() -> Task<std::vector<bool>> {
    auto one = [&]() -> Task<bool> { co_return (co_await client_->me()).has_value(); };
    // The operators flatten into one tuple, hence four bindings. The four calls are in flight
    // together, so the client cannot rely on one call at a time.
    auto [a, b, c, d] = co_await (one() && one() && one() && one());
    auto e = co_await one();  // over a pooled connection
    co_return std::vector<bool>{a, b, c, d, e};
  }());
  EXPECT_EQ(results, std::vector<bool>(5, true));
}

// The fake answers and then closes the connection. The next call must notice this and still
// succeed, without the caller seeing an error.
TEST_F(DirectoryClientTest, APooledConnectionClosedByTheServerIsReplaced) {
  fake_->script("GET", "/api/me", Reply{200, "{}"}.then_close());
  EXPECT_TRUE(run(client_->call<Json>(Method::Get, "/api/me")));
  EXPECT_TRUE(run(client_->relays()));
  // One request for each call: the second was neither lost nor delivered twice.
  EXPECT_EQ(fake_->requests().size(), 2u);
}

// The error depends on how far the answer got before the 300 ms ran out. Without a status the call
// itself fails; with one, the status stands and the body is taken as empty, so the 404 row shows
// no text even though its reply has an `error`.
TEST_F(DirectoryClientTest, StalledAnswersEndAtTheTimeout) {
  auto client = make_client(fake_->base_url(), SecretToken(kToken),
                            ClientOptions{std::chrono::milliseconds(300), {}});
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply(200, "{}").stalled(Reply::Stall::BeforeStatus), "calling /api/me"},
      {Reply(200, "{}").after(std::chrono::milliseconds(2000)), "calling /api/me"},
      // The status arrived, the body never completes: the body counts as empty.
      {Reply(200, "{}").stalled(Reply::Stall::AfterHeaders), "decoding response of /api/me"},
      {Reply(404, R"({"error":"x"})").stalled(Reply::Stall::AfterHeaders), "404 /api/me: "},
  };
  for (const auto& c : cases) {
    fake_->script("GET", "/api/me", c.reply);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call_error("/api/me", client.get()), c.text);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the time-out ended the call and not an early failure; the 10 ms
    // below 300 allow for coarse timing. The upper bound is loose so that a busy machine does not
    // fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  // The client still works afterwards.
  EXPECT_TRUE(run(client->me()));
}

// A caller on a strand of its own races a call against something that ends at about the moment
// the answer arrives, as a session does when its peer closes while the directory answers. The
// loser's cancellation then crosses to the client's strand while the exchange is ending; the
// moment is swept over the rounds so that many land inside that window, and none may touch what
// the ended exchange or the caller's race has freed.
TEST_F(DirectoryClientTest, ACallCancelledAsItsAnswerArrivesTouchesNothingFreed) {
  // Several threads are needed so that the caller's strand and the client's work can really run at
  // the same moment. On the fixture's single-threaded io_ the two could not overlap.
  asio::thread_pool pool(4);
  auto client = DirectoryClient::create(pool.get_executor(), fake_->base_url(), SecretToken(kToken),
                                        ClientOptions{})
                    .value();
  auto caller = asio::make_strand(pool);
  constexpr int kRounds = 600;
  auto rounds = [&]() -> Task<std::array<int, 2>> {
    // How long one call over a pooled connection takes here, to sweep the other side around it.
    auto started = std::chrono::steady_clock::now();
    constexpr int kWarmUp = 20;
    // Opens the connection and averages 20 calls, so that the cost of the first one weighs little
    // in `typical`.
    for (int i = 0; i < kWarmUp; ++i) (void)co_await client->me();
    auto typical = (std::chrono::steady_clock::now() - started) / kWarmUp;
    // Indexed by the winner of the race: 0 for the call, 1 for the sleep.
    std::array<int, 2> won{};
    for (int round = 0; round < kRounds; ++round) {
      auto calling = client->me();
      // Sweeps the sleep from 0 to 15/8 of a typical call in steps of an eighth. With 800 µs per
      // call, round 3 sleeps 300 µs, round 8 exactly 800 µs and round 15 sleeps 1500 µs; round 16
      // starts again at 0.
      auto other_side = wisko_base::sleep_for(typical * (round % 16) / 8);
      // Awaitables can only be moved, so both are handed over to the race, which cancels the loser
      // and waits for it to finish before it completes.
      auto r = co_await (std::move(calling) || std::move(other_side));
      ++won[r.index()];
      // Keeps the fake's list of recorded requests from growing over all the rounds.
      if (round % 64 == 0) fake_->clear_requests();
    }
    co_return won;
  };
  // Blocks the test's own thread, which is not one of the pool's, so all four workers stay free to
  // run the rounds.
  auto won = asio::co_spawn(caller, rounds(), asio::use_future).get();
  // Which side wins a round depends on timing, so only the total is checked: each race ended with
  // one winner.
  EXPECT_EQ(won[0] + won[1], kRounds);
  // Not cancelled, a call still gets its answer.
  auto answer = asio::co_spawn(caller, client->me(), asio::use_future).get();
  EXPECT_TRUE(answer) << answer.error().chain();
}

// A caller that gives up on a stalled call returns at once, and the exchange stops: the client
// serves the next call.
TEST_F(DirectoryClientTest, ACancelledCallReturnsAtOnceAndTheExchangeStops) {
  // No status is ever sent, so without the cancellation only the client's time-out could end this
  // call.
  fake_->script("GET", "/api/me", Reply(200, "{}").stalled(Reply::Stall::BeforeStatus));
  auto caller = asio::make_strand(io_);
  auto race = [&]() -> Task<std::size_t> {
    auto calling = client_->me();
    auto soon = wisko_base::sleep_for(std::chrono::milliseconds(50));
    auto r = co_await (std::move(calling) || std::move(soon));
    co_return r.index();
  };
  auto started = std::chrono::steady_clock::now();
  // Only queues the race. Nothing runs before io_.run() below, so asking the future for its result
  // any earlier would block for good.
  auto first = asio::co_spawn(caller, race(), asio::use_future);
  // Clears the stopped state that an earlier run may have left, with which run() would return at
  // once.
  io_.restart();
  // Returns only when io_ has no work left, so the time check below covers the client's exchange
  // as well as the race.
  io_.run();
  // Index 1 is the 50 ms sleep, so the call was the side that got cancelled.
  EXPECT_EQ(first.get(), 1u);
  // Well below the client's own time-out, which would end the exchange otherwise.
  EXPECT_LT(std::chrono::steady_clock::now() - started, ClientOptions{}.timeout / 2);
  EXPECT_TRUE(run(client_->me()));
}

// "." and ".." have to be refused outright: percent-encoding leaves dots alone, and in a URL path
// they would be read as steps between levels. A slash in a user id is accepted instead, since
// encoding makes it harmless to the path, as the "u/1" row of the request table shows. Device ids
// get no such leeway.
TEST_F(DirectoryClientTest, IdsAreCheckedBeforeTheyGoIntoAPath) {
  struct Case {
    std::function<Task<Status>(DirectoryClient&)> op;
    std::string text;
  } cases[] = {
      {[](DirectoryClient& c) { return c.remove_device("a/b"); }, "invalid device id"},
      {[](DirectoryClient& c) { return c.remove_device(""); }, "invalid device id"},
      {[](DirectoryClient& c) { return c.remove_device(std::string(64, 'A')); },
       "invalid device id"},
      {[](DirectoryClient& c) -> Task<Status> {
         co_return status_of(co_await c.resolve_device(".."));
       },
       "invalid device id"},
      {[](DirectoryClient& c) { return c.contact_action("..", "block"); }, "invalid user id"},
      {[](DirectoryClient& c) { return c.contact_action("", "accept"); }, "invalid user id"},
      {[](DirectoryClient& c) { return c.contact_action("u1", "delete"); },
       "invalid contact action"},
      {[](DirectoryClient& c) { return c.set_contact_auto_accept(".", true); }, "invalid user id"},
  };
  for (const auto& c : cases) {
    auto r = run(c.op(*client_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // No row may reach the service: a check made after sending would give the same text but leave a
  // request here.
  EXPECT_TRUE(fake_->requests().empty());
  // The percent sign is encoded too, so that text which already looks encoded is not decoded into
  // something else. "~" and "." stay as they are.
  EXPECT_EQ(encode_path_segment("a b/c%d~e.f"), "a%20b%2Fc%25d~e.f");
}

// Takes the client through a success, a refused token, an answer cut off after its headers, one
// that never starts and a failed connection, collecting log lines and error texts along the way.
// The token is distinctive, so a plain text search finds it anywhere.
TEST_F(DirectoryClientTest, TheTokenNeverReachesALogLineOrAnErrorText) {
  const std::string secret = "tok-SECRET-4711";
  fake_->edit([&](wisko_test::FakeAccount& a) { a.session_token = secret; });
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  wisko_base::log::add_sink(sink);
  // Lowers the threshold to debug, so that the more detailed lines are searched as well.
  wisko_base::log::init("debug");

  // The short time-out keeps the two stalled replies below from slowing the test.
  auto client = make_client(fake_->base_url(), SecretToken(secret),
                            ClientOptions{std::chrono::milliseconds(200), {}});
  std::string errors;
  auto note = [&](const Status& s) {
    // Takes the whole chain, since a token could hide in an inner cause that message() does not
    // show.
    if (!s) errors += s.error().chain() + "\n";
  };
  note(status_of(run(client->me())));
  fake_->script("GET", "/api/me", Reply{401, R"({"error":"bad token"})"});
  note(status_of(run(client->me())));
  fake_->script("GET", "/api/me", Reply(200, "{}").stalled(Reply::Stall::AfterHeaders));
  note(status_of(run(client->me())));
  fake_->script("GET", "/api/me", Reply(200, "{}").stalled(Reply::Stall::BeforeStatus));
  note(status_of(run(client->me())));
  auto unreachable = make_client("http://127.0.0.1:1", SecretToken(secret));
  note(status_of(run(unreachable->me())));
  // Logs a token object on purpose, to show that the formatter hides its value even when a caller
  // passes it straight to the logger.
  wisko_base::log::Logger("wisko_core::directory").info("token {}", SecretToken(secret));

  // The sink refers to `logged`, a local stream, so it has to leave the logging set-up before this
  // test returns. The default filter is then restored for the tests that follow.
  wisko_base::log::remove_sink(sink);
  wisko_base::log::init(wisko_base::log::kDefaultFilter);
  std::ostringstream streamed;
  streamed << SecretToken(secret);

  // With nothing captured, the searches below would pass without proving anything, so both texts
  // must be non-empty first.
  EXPECT_FALSE(logged.str().empty());
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(logged.str().find(secret), std::string::npos) << logged.str();
  EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
  EXPECT_EQ(streamed.str(), "[redacted]");
  EXPECT_EQ(fmt::format("{}", SecretToken(secret)), "[redacted]");
  // The secret really went out in the header, so its absence from the texts above is not because
  // it was never used.
  EXPECT_EQ(fake_->requests()[0].header("Authorization"), "Bearer " + secret);
}

}  // namespace
