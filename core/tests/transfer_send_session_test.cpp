// The sending session against scripted receivers over real QUIC on 127.0.0.1: each test's
// receiver answers as a real one would, or misbehaves on purpose.

#include <blake3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "files/files.hpp"
#include "quic/scripted.hpp"
#include "wisko_core/manifest.hpp"
#include "wisko_core/protocol.hpp"
#include "wisko_core/transfer/send.hpp"

namespace wisko_core::transfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using wisko_base::Status;
using wisko_base::Task;
using wisko_p2p::BiStream;
using wisko_p2p::CloseInfo;
using wisko_p2p::Connection;
using wisko_p2p::Endpoint;
using wisko_p2p::EndpointAddr;

using wisko_test::FnHandler;

std::vector<std::uint8_t> digest_of(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::vector<std::uint8_t> out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// What a scripted receiver saw on one file stream.
struct FileSeen {
  FileHeader header;
  std::vector<std::uint8_t> bytes;  // what followed the header, without the digest
  std::vector<std::uint8_t> digest;
};

Task<wisko_base::Result<FileSeen>> read_file_stream(BiStream& s) {
  auto header = co_await read_frame<FileHeader>(s.recv);
  if (!header) co_return tl::unexpected(header.error());
  FileSeen seen{*header, {}, {}};
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await s.recv.read(buf);
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) break;
    seen.bytes.insert(seen.bytes.end(), buf.begin(), buf.begin() + *n);
  }
  if (seen.bytes.size() < 32) co_return wisko_base::fail("no digest");
  seen.digest.assign(seen.bytes.end() - 32, seen.bytes.end());
  seen.bytes.resize(seen.bytes.size() - 32);
  co_return seen;
}

// One scripted connection: the control stream and what the sender offered on it.
struct Control {
  Connection conn;
  BiStream stream;
  ControlMsg::Offer offer;

  Task<Status> reply(ControlReply r) { co_return co_await write_frame(stream.send, r); }
  Task<wisko_base::Result<ControlMsg>> next() {
    co_return co_await read_frame<ControlMsg>(stream.recv);
  }
};

class SendSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tree");
    options_.pauses = {10ms, 10ms, 10ms, 10ms};
    options_.last_reply_grace = 200ms;
  }

  fs::path add_file(const std::string& name, std::vector<std::uint8_t> content) {
    fs::path p = dir_ / "tree" / name;
    wisko_test::write_file(p, content);
    contents_[name] = std::move(content);
    return p;
  }
  const std::vector<std::uint8_t>& content(const std::string& name) { return contents_[name]; }

  // Each connection to the receiver goes to `script` with its number (0 for the first).
  using Script = std::function<Task<void>(Control&, int)>;

  // Runs one outgoing transfer of `paths` against `script`; returns the state at its end.
  std::shared_ptr<TransferState> send(std::vector<fs::path> paths, Script script,
                                      std::function<void(TransferState&)> meanwhile = {},
                                      bool receiver_reachable = true) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool blocking(2);
    wisko_p2p::EndpointConfig config;
    config.local_discovery = false;
    auto sender = *Endpoint::bind(io.get_executor(), config);
    auto receiver = *Endpoint::bind(io.get_executor(), config);
    std::atomic<int> connections{0};
    receiver->set_handler("wisko/1",
                          std::make_shared<FnHandler>([&, script](Connection c) -> Task<Status> {
                            int n = connections++;
                            auto s = co_await c.accept_bi();
                            if (!s) co_return Status{};
                            auto msg = co_await read_frame<ControlMsg>(s->recv);
                            if (!msg) co_return Status{};
                            auto* offer = std::get_if<ControlMsg::Offer>(&msg->value);
                            if (!offer) co_return Status{};
                            Control control{c, std::move(*s), std::move(*offer)};
                            {
                              std::lock_guard lock(mutex_);
                              offered_versions_.push_back(control.offer.version);
                            }
                            co_await script(control, n);
                            auto info = co_await c.closed();
                            std::lock_guard lock(mutex_);
                            closes_.push_back(info);
                            co_return Status{};
                          }));

    auto built = manifest::build(paths);
    EXPECT_TRUE(built) << (built ? "" : built.error().chain());
    auto source = std::make_shared<const SourceManifest>(std::move(*built));
    TransferId id = derive_transfer_id(sender->id(), receiver->id(), source->manifest);
    auto state = TransferState::create(id, Direction::Send, receiver->id(),
                                       source->manifest.root_name, std::nullopt);
    state->total_bytes = source->manifest.total_bytes;
    state->total_files = static_cast<std::uint32_t>(source->manifest.files.size());
    auto [events, queue] = event_queue(io.get_executor(), 4096);

    EndpointAddr to;
    to.id = receiver->id();
    if (receiver_reachable) {
      to.add(wisko_p2p::SocketAddr(asio::ip::address_v4::loopback(), receiver->port()));
    }
    OutgoingTransfer task{sender,  state, events, to, 4, source, nullptr, blocking.get_executor(),
                          options_};
    // On a strand, as the node runs it: the session's waits with `||` are not thread-safe.
    auto done = asio::co_spawn(asio::make_strand(io), run_send(std::move(task)), asio::use_future);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    if (meanwhile) meanwhile(*state);
    bool finished = done.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(finished) << "run_send did not end";
    std::this_thread::sleep_for(100ms);  // let the receiver see the close
    if (!finished) state->cancel.cancel();
    while (auto e = queue.try_receive()) events_.push_back(std::move(*e));
    sender->close();
    receiver->close();
    work.reset();
    io.stop();
    t1.join();
    t2.join();
    return state;
  }

  // Forgets what earlier runs of send() observed, for a table's next case.
  void forget_runs() {
    closes_.clear();
    offered_versions_.clear();
    events_.clear();
  }

  // Events of one kind, in order.
  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events_) {
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    }
    return out;
  }
  int final_events() const {
    return static_cast<int>(events_of<Event::TransferCompleted>().size() +
                            events_of<Event::TransferFailed>().size());
  }

  // Serves file streams until every file of `jobs` has been verified as a real receiver does:
  // the bytes from the header's offset on must complete what `held` holds. Files whose index is
  // in `refuse` get `ok` false (once each, unless `refuse_always`).
  static Task<std::vector<FileSeen>> serve_files(Control& c, std::size_t streams,
                                                 std::set<std::uint32_t> refuse = {}) {
    std::vector<FileSeen> seen;
    for (std::size_t i = 0; i < streams; ++i) {
      auto s = co_await c.conn.accept_bi();
      if (!s) break;
      auto file = co_await read_file_stream(*s);
      if (!file) break;
      bool ok = !refuse.erase(file->header.index);
      co_await write_frame(s->send, FileAck{file->header.index, ok});
      co_await s->send.finish();
      seen.push_back(std::move(*file));
    }
    co_return seen;
  }

  static std::vector<ResumeEntry> nothing_held(const Manifest& m) {
    std::vector<ResumeEntry> out;
    for (std::uint32_t i = 0; i < m.files.size(); ++i) out.push_back({i, 0, false});
    return out;
  }

  // AcceptPending, then the first 100 000 bytes of the first file stream, which stays open.
  static Task<wisko_base::Result<BiStream>> accept_pending_and_read_some(Control& c) {
    {
      ControlReply reply_ =
          ControlReply{ControlReply::AcceptPending{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    auto s = co_await c.conn.accept_bi();
    std::vector<std::uint8_t> some(100'000);
    if (s) co_await s->recv.read_exact(some);
    co_return s;
  }

  // Accept, receive every file, Done, DoneAck ok.
  static Task<void> accept_all(Control& c) {
    {
      ControlReply reply_ = ControlReply{ControlReply::AwaitingApproval{}};
      co_await c.reply(std::move(reply_));
    }
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    co_await serve_files(c, c.offer.manifest.files.size());
    auto done = co_await c.next();
    if (done && std::holds_alternative<ControlMsg::Done>(done->value)) {
      {
        ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
        co_await c.reply(std::move(reply_));
      }
    }
  }

  wisko_test::TempDir temp_{"send"};
  fs::path dir_ = temp_.path();
  SendOptions options_;
  std::map<std::string, std::vector<std::uint8_t>> contents_;
  std::mutex mutex_;
  std::vector<std::uint16_t> offered_versions_;
  std::vector<CloseInfo> closes_;
  std::vector<Event> events_;
};

bool closed_with(const CloseInfo& info, std::uint64_t code, std::string_view reason) {
  return info.kind == CloseInfo::Kind::Application && info.code == code && info.reason == reason;
}

TEST_F(SendSession, SendsEveryFileWithItsDigestAndCompletes) {
  auto a = add_file("a.bin", random_bytes(700'000, 1));  // three pieces
  auto b = add_file("b.bin", {});
  std::vector<FileSeen> seen;
  auto state = send({a, b}, [&](Control& c, int) -> Task<void> {
    EXPECT_EQ(c.offer.version, 4);
    EXPECT_FALSE(c.offer.note);
    EXPECT_EQ(c.offer.manifest.root_name, "2 items");
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    seen = co_await serve_files(c, 2);
    auto done = co_await c.next();
    EXPECT_TRUE(done && std::holds_alternative<ControlMsg::Done>(done->value));
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& f : seen) {
    const auto& want = content(f.header.index == 0 ? "a.bin" : "b.bin");
    EXPECT_EQ(f.header.id, state->id);
    EXPECT_EQ(f.header.offset, 0u);
    EXPECT_EQ(f.bytes, want);
    EXPECT_EQ(f.digest, digest_of(want));
  }
  EXPECT_EQ(state->snapshot().bytes_done, 700'000u);
  EXPECT_EQ(state->files_done, 2u);
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 0, "done"));
  EXPECT_EQ(events_of<Event::TransferCompleted>().size(), 1u);
  EXPECT_EQ(final_events(), 1);
}

TEST_F(SendSession, ResumeSendsOnlyWhatIsMissingAndHashesTheWholeFile) {
  auto a = add_file("a.bin", random_bytes(600'000, 2));
  auto b = add_file("b.bin", random_bytes(1000, 3));
  std::vector<FileSeen> seen;
  auto state = send({a, b}, [&](Control& c, int) -> Task<void> {
    std::vector<ResumeEntry> held{{0, 300'001, false}, {1, 1000, true}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    seen = co_await serve_files(c, 1);
    auto done = co_await c.next();
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen.size(), 1u);
  const auto& want = content("a.bin");
  EXPECT_EQ(seen[0].header.index, 0u);
  EXPECT_EQ(seen[0].header.offset, 300'001u);
  EXPECT_EQ(seen[0].bytes, std::vector<std::uint8_t>(want.begin() + 300'001, want.end()));
  EXPECT_EQ(seen[0].digest, digest_of(want));
  EXPECT_EQ(state->files_done, 2u);
}

TEST_F(SendSession, EverythingHeldSendsDoneAtOnce) {
  auto a = add_file("a.bin", random_bytes(5000, 4));
  bool stream_opened = false;
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    std::vector<ResumeEntry> held{{0, 5000, true}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    auto done = co_await c.next();
    EXPECT_TRUE(done && std::holds_alternative<ControlMsg::Done>(done->value));
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto more = co_await (c.conn.accept_bi() || t.async_wait(asio::use_awaitable));
    stream_opened = more.index() == 0 && std::get<0>(more).has_value();
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_FALSE(stream_opened);
  EXPECT_EQ(state->bytes_done, 5000u);
  EXPECT_EQ(state->files_done, 1u);
}

TEST_F(SendSession, RefusedDigestIsSentAgainFromTheStartAfterTheOthers) {
  auto a = add_file("a.bin", random_bytes(10'000, 5));
  auto b = add_file("b.bin", random_bytes(10'000, 6));
  std::vector<FileSeen> seen;
  options_.bytes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto state = send({a, b}, [&](Control& c, int) -> Task<void> {
    std::vector<ResumeEntry> held{{0, 4000, false}, {1, 0, false}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    std::set<std::uint32_t> refuse{0};
    seen = co_await serve_files(c, 3, refuse);
    auto done = co_await c.next();
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header.index, 0u);  // the retry comes last
  EXPECT_EQ(seen[2].header.offset, 0u);
  EXPECT_EQ(seen[2].bytes, content("a.bin"));
  EXPECT_EQ(*options_.bytes_sent, 6000u + 10'000u + 10'000u);
}

// Small files go out well ahead of their acknowledgements: a receiver that reads every file
// stream of the transfer before it acknowledges any still gets them all.
TEST_F(SendSession, SmallFilesGoOutAheadOfTheirAcknowledgements) {
  constexpr std::uint32_t kFiles = 40;
  std::vector<fs::path> paths;
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    // Built in steps: g++ 12 warns falsely (-Wrestrict) at "f" + to_string(i) + ".bin".
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    paths.push_back(add_file(name, random_bytes(4096, 100 + i)));
  }
  std::size_t before_any_ack = 0;
  std::set<std::uint32_t> indexes;
  auto state = send(paths, [&](Control& c, int) -> Task<void> {
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    std::vector<std::pair<BiStream, std::uint32_t>> unacked;
    while (unacked.size() < kFiles) {
      auto next = co_await wisko_base::with_timeout(c.conn.accept_bi(), 5s);
      if (!next || !*next) break;
      auto file = co_await read_file_stream(**next);
      if (!file) co_return;
      EXPECT_EQ(file->bytes, content("f" + std::to_string(file->header.index) + ".bin"));
      indexes.insert(file->header.index);
      unacked.emplace_back(std::move(**next), file->header.index);
    }
    before_any_ack = unacked.size();
    for (auto& [stream, index] : unacked) {
      co_await write_frame(stream.send, FileAck{index, true});
      co_await stream.send.finish();
    }
    // What did not come before the acknowledgements comes now.
    auto rest = co_await serve_files(c, kFiles - unacked.size());
    for (const auto& file : rest) indexes.insert(file.header.index);
    auto done = co_await c.next();
    EXPECT_TRUE(done && std::holds_alternative<ControlMsg::Done>(done->value));
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_EQ(before_any_ack, kFiles);
  EXPECT_EQ(indexes.size(), kFiles);
  EXPECT_EQ(state->files_done, kFiles);
}

TEST_F(SendSession, DigestRefusedTwiceFails) {
  auto a = add_file("a.bin", random_bytes(1000, 7));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    for (int i = 0; i < 2; ++i) {
      auto s = co_await c.conn.accept_bi();
      if (!s) co_return;
      auto f = co_await read_file_stream(*s);
      co_await write_frame(s->send, FileAck{0, false});
      co_await s->send.finish();
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::failed("file 0 failed verification twice"));
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 2, "failed"));
  EXPECT_EQ(final_events(), 1);
}

// Refusals and protocol errors before acceptance, one connection each.
TEST_F(SendSession, RefusalsBeforeAcceptance) {
  struct Case {
    ControlReply reply;
    std::string reason;
  };
  const Case cases[] = {
      {ControlReply{ControlReply::Reject{RejectReason::declined()}}, "declined"},
      {ControlReply{ControlReply::Reject{RejectReason::too_large()}},
       "peer rejected the transfer: transfer too large"},
      {ControlReply{ControlReply::Reject{RejectReason::not_authorized()}},
       "peer rejected the transfer: not authorized"},
      {ControlReply{ControlReply::Reject{RejectReason::other("unsafe path in manifest: x")}},
       "peer rejected the transfer: unsafe path in manifest: x"},
      {ControlReply{ControlReply::DoneAck{true, {}}}, "protocol error: unexpected DoneAck"},
  };
  auto a = add_file("a.bin", random_bytes(100, 8));
  for (const auto& c : cases) {
    closes_.clear();
    events_.clear();
    auto state = send({a}, [&](Control& ctl, int) -> Task<void> {
      {
        ControlReply reply_ = ControlReply{ControlReply::AwaitingApproval{}};
        co_await ctl.reply(std::move(reply_));
      }
      ControlReply progress{ControlReply::Progress{50}};  // ignored before acceptance
      co_await ctl.reply(std::move(progress));
      {
        ControlReply reply_ = c.reply;
        co_await ctl.reply(std::move(reply_));
      }
    });
    EXPECT_EQ(state->status(), TransferStatus::failed(c.reason)) << c.reason;
    EXPECT_FALSE(state->remote_seen) << c.reason;
    ASSERT_EQ(closes_.size(), 1u) << c.reason;
    EXPECT_TRUE(closed_with(closes_[0], 2, "failed")) << c.reason;
    EXPECT_EQ(final_events(), 1) << c.reason;
  }
}

TEST_F(SendSession, StepsDownOneVersionAtATimeWithoutPausing) {
  options_.pauses = {60s, 60s, 60s, 60s};  // a pause would time the test out
  auto a = add_file("a.bin", random_bytes(100, 9));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    if (c.offer.version > 2) {
      ControlReply refuse{ControlReply::Reject{
          RejectReason::other("unsupported protocol version " + std::to_string(c.offer.version))}};
      co_await c.reply(std::move(refuse));
      co_return;
    }
    co_await accept_all(c);
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_EQ(offered_versions_, (std::vector<std::uint16_t>{4, 3, 2}));
  ASSERT_EQ(closes_.size(), 3u);
  EXPECT_TRUE(closed_with(closes_[0], 3, "version"));
  EXPECT_TRUE(closed_with(closes_[1], 3, "version"));
  EXPECT_TRUE(closed_with(closes_[2], 0, "done"));
}

TEST_F(SendSession, ReceiverRefusingEveryVersionFails) {
  auto a = add_file("a.bin", random_bytes(100, 10));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    ControlReply refuse{ControlReply::Reject{
        RejectReason::other("unsupported protocol version " + std::to_string(c.offer.version))}};
    co_await c.reply(std::move(refuse));
  });
  EXPECT_EQ(state->status(),
            TransferStatus::failed("that device runs a Wisko version this build cannot talk to"));
  EXPECT_EQ(offered_versions_, (std::vector<std::uint16_t>{4, 3, 2, 1}));
  EXPECT_EQ(final_events(), 1);
}

TEST_F(SendSession, PeerBusyIsRetriedAndGivenUpAfterTheLimit) {
  options_.max_busy = 5;
  options_.pauses = {10ms, 60s, 60s, 60s};  // busy pauses stay at the first length
  auto a = add_file("a.bin", random_bytes(100, 11));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    {
      ControlReply reply_ = ControlReply{ControlReply::Reject{RejectReason::busy()}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::failed("peer stayed busy"));
  EXPECT_EQ(offered_versions_.size(), 6u);
  for (const auto& info : closes_) EXPECT_TRUE(closed_with(info, 3, "retry"));
  auto waits = events_of<Event::TransferProgress>();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back().snapshot.status,
            TransferStatus::waiting_for_peer("peer busy; reconnecting"));
}

TEST_F(SendSession, IncompleteDoneAckReconnectsAndResumes) {
  auto a = add_file("a.bin", random_bytes(3000, 12));
  auto b = add_file("b.bin", random_bytes(3000, 13));
  std::vector<std::vector<FileSeen>> seen(2);
  auto state = send({a, b}, [&](Control& c, int n) -> Task<void> {
    if (n == 0) {
      {
        ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
        co_await c.reply(std::move(reply_));
      }
      seen[0] = co_await serve_files(c, 2);
      co_await c.next();
      std::vector<std::uint32_t> missing{1};
      {
        ControlReply reply_ = ControlReply{ControlReply::DoneAck{false, missing}};
        co_await c.reply(std::move(reply_));
      }
      co_return;
    }
    std::vector<ResumeEntry> held{{0, 3000, true}, {1, 0, false}};
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{held}};
      co_await c.reply(std::move(reply_));
    }
    seen[1] = co_await serve_files(c, 1);
    co_await c.next();
    {
      ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
      co_await c.reply(std::move(reply_));
    }
  });
  EXPECT_EQ(state->status(), TransferStatus::completed());
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[1][0].header.index, 1u);
  ASSERT_EQ(closes_.size(), 2u);
  EXPECT_TRUE(closed_with(closes_[0], 3, "retry"));
  auto waits = events_of<Event::TransferProgress>();
  bool saw_wait = false;
  for (const auto& w : waits) {
    saw_wait |= w.snapshot.status == TransferStatus::waiting_for_peer(
                                         "receiver reports 1 incomplete files; reconnecting");
  }
  EXPECT_TRUE(saw_wait);
}

TEST_F(SendSession, ProgressAndApprovalAfterProvisionalAcceptance) {
  auto a = add_file("a.bin", random_bytes(2000, 14));
  bool pending_seen = false;
  auto state = send(
      {a},
      [&](Control& c, int) -> Task<void> {
        {
          ControlReply reply_ =
              ControlReply{ControlReply::AcceptPending{nothing_held(c.offer.manifest)}};
          co_await c.reply(std::move(reply_));
        }
        asio::steady_timer hold(co_await asio::this_coro::executor, 300ms);
        co_await hold.async_wait(asio::use_awaitable);
        co_await serve_files(c, 1);
        {
          ControlReply reply_ = ControlReply{ControlReply::Progress{1500}};
          co_await c.reply(std::move(reply_));
        }
        auto done = co_await c.next();
        {
          ControlReply reply_ = ControlReply{ControlReply::Approved{}};
          co_await c.reply(std::move(reply_));
        }
        {
          ControlReply reply_ = ControlReply{ControlReply::DoneAck{true, {}}};
          co_await c.reply(std::move(reply_));
        }
      },
      [&](TransferState& s) {
        for (int i = 0; i < 200 && !pending_seen; ++i) {
          pending_seen = s.pending_approval;
          std::this_thread::sleep_for(5ms);
        }
      });
  EXPECT_TRUE(pending_seen);
  EXPECT_EQ(state->status(), TransferStatus::completed());
  EXPECT_FALSE(state->pending_approval);
  EXPECT_EQ(state->remote_done_bytes, 2000u);
}

// A receiver that ends a running transfer: its reason reaches the sender, which stops.
TEST_F(SendSession, ReceiverEndingTheTransferWhileFilesMoveIsFinal) {
  struct Case {
    std::optional<RejectReason> reject;  // written before the close
    CloseCode close;
    std::string reason;
  };
  const Case cases[] = {
      {RejectReason::declined(), close_code::kDeclined, "declined"},
      {RejectReason::other("not accepted within an hour"), close_code::kDeclined,
       "peer rejected the transfer: not accepted within an hour"},
      {std::nullopt, close_code::kCancelled, "cancelled by the other side"},
  };
  auto a = add_file("a.bin", random_bytes(4'000'000, 15));
  for (const auto& c : cases) {
    forget_runs();
    auto state = send({a}, [&](Control& ctl, int) -> Task<void> {
      auto s = co_await accept_pending_and_read_some(ctl);
      if (c.reject) {
        ControlReply refuse{ControlReply::Reject{*c.reject}};
        co_await ctl.reply(std::move(refuse));
      }
      co_await ctl.conn.close(c.close.code, std::string(c.close.reason));
    });
    EXPECT_EQ(state->status(), TransferStatus::failed(c.reason)) << c.reason;
    EXPECT_EQ(offered_versions_.size(), 1u) << c.reason;  // no reconnect
    EXPECT_EQ(final_events(), 1) << c.reason;
  }
}

// A refusal read only after the sender's first wait for it, just before the receiver closes:
// it still decides the reason. A close with no refusal tells only that the receiver ended it.
TEST_F(SendSession, LateRefusalAfterAcceptanceKeepsItsReason) {
  struct Case {
    std::optional<RejectReason> reject;
    std::string reason;
  };
  const Case cases[] = {
      {RejectReason::other("not accepted within an hour"),
       "peer rejected the transfer: not accepted within an hour"},
      {RejectReason::declined(), "declined"},
      {std::nullopt, "the other side ended the transfer (declined)"},
  };
  options_.last_reply_grace = 300ms;
  auto a = add_file("a.bin", random_bytes(4'000'000, 25));
  for (const auto& c : cases) {
    forget_runs();
    auto state = send({a}, [&](Control& ctl, int) -> Task<void> {
      auto s = co_await accept_pending_and_read_some(ctl);
      if (s) s->recv.stop(0);  // the file fails on the sender's side at once
      // Slower than the sender's first wait for a last reply, within its wait for the close.
      asio::steady_timer slow(co_await asio::this_coro::executor, 450ms);
      co_await slow.async_wait(asio::use_awaitable);
      if (c.reject) {
        ControlReply refuse{ControlReply::Reject{*c.reject}};
        co_await ctl.reply(std::move(refuse));
      }
      co_await ctl.conn.close(close_code::kDeclined.code,
                              std::string(close_code::kDeclined.reason));
    });
    EXPECT_EQ(state->status(), TransferStatus::failed(c.reason)) << c.reason;
    EXPECT_EQ(offered_versions_.size(), 1u) << c.reason;  // no reconnect
    EXPECT_EQ(final_events(), 1) << c.reason;
  }
}

TEST_F(SendSession, FileTruncatedAfterTheOfferFails) {
  auto a = add_file("a.bin", random_bytes(600'000, 16));
  auto state = send({a}, [&](Control& c, int) -> Task<void> {
    fs::resize_file(dir_ / "tree" / "a.bin", 1000);
    {
      ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
      co_await c.reply(std::move(reply_));
    }
    co_await serve_files(c, 1);
  });
  auto reason = state->status().reason();
  EXPECT_EQ(state->status().kind(), TransferStatus::Kind::Failed);
  EXPECT_TRUE(reason.ends_with("a.bin changed while sending")) << reason;
}

TEST_F(SendSession, CancelWhileWaitingForAcceptance) {
  auto a = add_file("a.bin", random_bytes(100, 17));
  auto state = send(
      {a},
      [&](Control& c, int) -> Task<void> {
        {
          ControlReply reply_ = ControlReply{ControlReply::AwaitingApproval{}};
          co_await c.reply(std::move(reply_));
        }
        co_await c.conn.closed();  // the user never answers
      },
      [](TransferState& s) {
        for (int i = 0; i < 400; ++i) {
          if (s.status() == TransferStatus::waiting_for_peer("waiting for acceptance")) break;
          std::this_thread::sleep_for(5ms);
        }
        s.cancel.cancel();
      });
  EXPECT_EQ(state->status(), TransferStatus::cancelled());
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 1, "cancelled"));
  EXPECT_EQ(events_of<Event::TransferFailed>().size(), 1u);
}

TEST_F(SendSession, CancelWhileAFileMoves) {
  auto a = add_file("a.bin", random_bytes(8'000'000, 18));
  std::atomic<bool> reading{false};
  auto state = send(
      {a},
      [&](Control& c, int) -> Task<void> {
        {
          ControlReply reply_ = ControlReply{ControlReply::Accept{nothing_held(c.offer.manifest)}};
          co_await c.reply(std::move(reply_));
        }
        auto s = co_await c.conn.accept_bi();
        std::vector<std::uint8_t> some(300'000);
        if (s) co_await s->recv.read_exact(some);
        reading = true;
        co_await c.conn.closed();  // reads no further: the sender waits on flow control
      },
      [&](TransferState& s) {
        for (int i = 0; i < 400 && !reading; ++i) std::this_thread::sleep_for(5ms);
        s.cancel.cancel();
      });
  EXPECT_EQ(state->status(), TransferStatus::cancelled());
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closed_with(closes_[0], 1, "cancelled"));
}

TEST_F(SendSession, UnreachablePeerRetriesLogsAndWakesUp) {
  options_.pauses = {60s, 60s, 60s, 60s};
  auto a = add_file("a.bin", random_bytes(100, 19));
  auto state = send(
      {a}, {},
      [&](TransferState& s) {
        auto wait_for = [&](auto pred) {
          for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        };
        wait_for([&] { return s.status().kind() == TransferStatus::Kind::WaitingForPeer; });
        EXPECT_EQ(s.status(), TransferStatus::waiting_for_peer("peer unreachable, retrying"));
        s.wake.notify_one();  // reconnects at once instead of after 60 s
        std::this_thread::sleep_for(100ms);
        s.cancel.cancel();
      },
      false);
  EXPECT_EQ(state->status(), TransferStatus::cancelled());
  auto logs = events_of<Event::Log>();
  ASSERT_GE(logs.size(), 2u);
  // The wake restarted the count.
  EXPECT_TRUE(logs[0].message.starts_with("connect attempt 1 failed: ")) << logs[0].message;
  EXPECT_TRUE(logs[1].message.starts_with("connect attempt 1 failed: ")) << logs[1].message;
  EXPECT_EQ(logs[0].level, "debug");
  EXPECT_EQ(events_of<Event::TransferFailed>().size(), 1u);
}

TEST_F(SendSession, UnreachablePeerFailsAfterTheLimit) {
  options_.max_attempts = 3;
  options_.pauses = {1ms, 1ms, 1ms, 1ms};
  auto a = add_file("a.bin", random_bytes(100, 20));
  auto state = send({a}, {}, {}, false);
  EXPECT_EQ(state->status().kind(), TransferStatus::Kind::Failed);
  EXPECT_TRUE(state->status().reason().starts_with("could not reach peer: "))
      << state->status().reason();
  EXPECT_EQ(events_of<Event::Log>().size(), 3u);  // the last failure ends without a log line
}

}  // namespace
}  // namespace wisko_core::transfer
