// The receive handler over real QUIC on loopback, driven by a scripted sender that speaks the
// protocol frames directly: hostile offers, receiving, resuming, provisional acceptance, cancel,
// and the reconnect watchdog.

#include <blake3.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "coro/co_assert.hpp"
#include "files/files.hpp"
#include "quic/scripted.hpp"
#include "transfer/partial.hpp"
#include "transfer/recv.hpp"

namespace wisko_core::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wisko_base::Task;
using wisko_p2p::BiStream;
using wisko_p2p::Connection;
using wisko_p2p::Endpoint;

using wisko_test::read_file;
using wisko_test::write_file;

// The two threads are needed, not just faster: ~Harness blocks one of them in pumped.wait() until
// the pump coroutine ends, and that coroutine needs the other one to run on.
void run(std::function<Task<void>(asio::any_io_executor)> body, std::chrono::seconds limit = 60s) {
  wisko_test::run_on_two_threads(std::move(body), limit);
}

// The fixed seed gives the same bytes on every run, so a failure repeats. Each rng() call yields
// 32 bits, of which the cast keeps the low 8. Tests give each file its own seed, so contents
// swapped between two files would show up in a comparison.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// BLAKE3 digest of all of `data` in its default 32-byte length. It follows a file's bytes on the
// wire, and covers the file from byte 0 even when only the tail is sent.
std::array<std::uint8_t, 32> digest_of(std::string_view data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// One file of an offer. The path is relative to the receiver's folder, and mtime is in whole
// seconds since the epoch, as it is later compared with st_mtime; nullopt offers the file without
// a time.
struct Item {
  std::string path;
  std::string content;
  std::optional<std::uint64_t> mtime = std::nullopt;
};

// Builds a manifest that agrees with itself: the sizes come from the contents and total_bytes is
// their sum, so 700,000 + 300,000 + 0 gives 1,000,000. At least one item or one folder is
// required, because the root name is taken from the first of them.
Manifest manifest_of(const std::vector<Item>& items, std::vector<std::string> dirs = {}) {
  Manifest m;
  // Reads dirs.front(), so it has to come before `dirs` is moved into the manifest below.
  m.root_name = items.empty() ? dirs.front() : std::string(top_level_name(items.front().path));
  for (const auto& i : items) {
    m.files.push_back({i.path, i.content.size(), i.mtime});
    m.total_bytes += i.content.size();
  }
  m.dirs = std::move(dirs);
  return m;
}

// Answers offers by `mode`. Accept and Reject decide at once; Ask returns the receiving end of a
// oneshot and keeps the sending end, so the decision stays open until the test calls answer(). The
// call count lets tests prove that an offer was settled without asking.
class TestAuthorizer : public Authorizer {
 public:
  enum class Mode { Accept, Ask, Reject };
  Mode mode = Mode::Accept;
  fs::path folder;
  // Atomic because authorize() may run on one io thread while the test body reads the count on the
  // other.
  std::atomic<int> calls{0};

  Task<Decision> authorize(const wisko_p2p::EndpointId&, const OfferSummary& offer) override {
    ++calls;
    // Built in named locals (the g++ 12 rule in base/async.hpp).
    if (mode == Mode::Reject) {
      Decision d = Decision::Reject{RejectReason::busy()};
      co_return d;
    }
    if (mode == Mode::Accept) {
      Decision d = Decision::Accept{folder};
      co_return d;
    }
    // The name is the hex of the transfer id, which lets a test work out the same staging path by
    // itself. The folder exists before the decision is handed back.
    auto staging = folder / ".wisko-pending" / wisko_base::hex::encode(offer.id);
    fs::create_directories(staging);
    auto [tx, rx] = wisko_base::oneshot<Verdict>();
    {
      // Guards verdicts_ against answer() on the other io thread. The block ends the lock before
      // the coroutine returns its decision.
      std::lock_guard lock(mutex_);
      verdicts_.push_back(std::move(tx));
    }
    Decision d = Decision::Ask{staging, folder, std::move(rx)};
    co_return d;
  }
  // Settles the oldest open question, first in, first out. Returns false when none is waiting, so
  // a test that answers before the offer reached authorize() fails on its expectation instead of
  // going on unanswered.
  bool answer(Verdict v) {
    std::lock_guard lock(mutex_);
    if (verdicts_.empty()) return false;
    auto tx = std::move(verdicts_.front());
    verdicts_.erase(verdicts_.begin());
    return tx.send(v);
  }

 private:
  std::mutex mutex_;
  std::vector<wisko_base::OneShotSender<Verdict>> verdicts_;
};

// The disk pool of every harness. A session can still be suspended on the io_context when its
// harness goes, and post to the pool afterwards; the pool must outlive every io_context.
asio::thread_pool& disk_pool() {
  // Built on first use and kept until the process exits, so all harnesses share these two threads
  // and no harness has to wait for the pool to drain.
  static asio::thread_pool pool{2};
  return pool;
}

// A receiving node's handler and a scripted sender, on two endpoints.
struct Harness {
  asio::any_io_executor ex;
  wisko_test::TempDir temp{"recv"};
  // Initialised from `temp`, so it must stay declared after it. Files that should never be
  // written, such as root/outside, are looked for here, beside the download folder but still
  // inside the temporary one.
  fs::path root = temp.path();
  // The harness only names this folder and does not create it; one test relies on that to show
  // that refused offers leave no trace on disk.
  fs::path dest;
  std::shared_ptr<TestAuthorizer> auth = std::make_shared<TestAuthorizer>();
  std::shared_ptr<Inner> inner;
  std::shared_ptr<Endpoint> receiver, sender;
  std::shared_ptr<WiskoProtocol> handler;
  // Optional because the receiver only comes into being in the constructor body, together with its
  // sending half.
  std::optional<EventReceiver> events_rx;
  std::mutex events_mutex;
  std::vector<Event> events;
  std::future<void> pumped;  // the pump writes `events` until it ends

  // The order matters: the handler needs the receiver's id, so the endpoint is bound first, and
  // the handler is registered before a Peer can connect. The pump starts last because it reads
  // events_rx through `this`.
  Harness(asio::any_io_executor e, RecvOptions options = {}) : ex(e) {
    dest = root / "Downloads";
    auth->folder = dest;
    auto [tx, rx] = event_queue(ex);
    events_rx.emplace(std::move(rx));
    inner = std::make_shared<Inner>(auth, tx, 4);
    wisko_p2p::EndpointConfig c;
    receiver = Endpoint::bind(ex, c).value();
    sender = Endpoint::bind(ex, wisko_p2p::EndpointConfig{}).value();
    handler =
        std::make_shared<WiskoProtocol>(inner, receiver->id(), disk_pool().get_executor(), options);
    receiver->set_handler("wisko/1", handler);
    pumped = asio::co_spawn(ex, pump(), asio::use_future);
  }
  // Closing the event queue is what lets pump() leave its loop, so it has to come before the wait.
  // The wait itself keeps the pump from touching `events` and its mutex after they are destroyed.
  ~Harness() {
    sender->close();
    receiver->close();
    events_rx->close();
    pumped.wait();  // runs on the other io thread
  }
  // Moves events from the queue into `events` until the queue ends. The lock is taken only after
  // the await has delivered an event, so it is never held while the coroutine is suspended.
  Task<void> pump() {
    while (auto e = co_await events_rx->receive()) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(*e));
    }
  }
  // Returns copies, in order of arrival, of the events that hold a T. The result is a snapshot:
  // the pump runs on its own, so an event just caused may not be in it yet, and tests wait with
  // until() first.
  template <class T>
  std::vector<T> events_of() {
    std::lock_guard lock(events_mutex);
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* t = std::get_if<T>(&e.value)) out.push_back(*t);
    return out;
  }
  // Polls `ready` until it holds or `limit` passes.
  Task<bool> until(std::function<bool()> ready, std::chrono::milliseconds limit = 5s) {
    // Counts the sleeps asked for, not the clock: 5s in steps of 10ms is 500 polls, and on a busy
    // machine they take longer than 5s in all.
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
      if (ready()) co_return true;
      co_await wisko_base::sleep_for(10ms);
    }
    // One more look after the last sleep; without it a condition that came true in the final 10ms
    // would be reported as a timeout.
    co_return ready();
  }
  // Null when the transfer is not registered. Otherwise the caller shares ownership, so the state
  // stays valid after the lookup, whatever happens to the map entry.
  std::shared_ptr<TransferState> state(const TransferId& id) {
    return inner->with_transfers([&](TransferMap& m) {
      auto it = m.find(id);
      return it == m.end() ? nullptr : it->second;
    });
  }
  std::size_t registered() {
    return inner->with_transfers([](TransferMap& m) { return m.size(); });
  }
  // The id follows from both endpoint ids and the manifest, so the same manifest offered again
  // within one harness is the same transfer. Resuming and repeated refusals in these tests rest on
  // that.
  TransferId id_of(const Manifest& m) {
    return derive_transfer_id(sender->id(), receiver->id(), m);
  }
};

// One connection of the scripted sender.
struct Peer {
  // The connection carries one control stream for offers, replies and Done, while each file
  // travels on a further stream opened by send_file(). The usual order is open, offer, replies up
  // to Accept, files, done, and the final reply.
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
  // A new connection that has offered `m`, past its first reply (that it awaits approval).
  static Task<Peer> offering(Harness& h, const TransferId& id, const Manifest& m) {
    // The first reply is dropped unchecked, so the next reply() yields the decision. Tests that
    // care about AwaitingApproval itself call open() and offer() instead.
    auto peer = co_await open(h);
    co_await peer.offer(id, m);
    (void)co_await peer.reply();
    co_return peer;
  }
  // The version can be set to try the handler's limits: 0 is refused, while 9, above the usual 4,
  // is still accepted.
  Task<void> offer(const TransferId& id, const Manifest& m, std::uint16_t version = 4) {
    // Built apart (the g++ 12 rule in base/async.hpp).
    const ControlMsg message{ControlMsg::Offer{version, id, m, std::nullopt}};
    auto wrote = co_await write_frame(control.send, message);
    EXPECT_TRUE(wrote);
  }
  // The next reply other than Progress.
  Task<wisko_base::Result<ControlReply>> reply() {
    // Progress frames come on the receiver's own timer and can fall between any two replies, so
    // they are skipped here. A failed read is returned at once; looping on it would never end.
    while (true) {
      auto r = co_await read_frame<ControlReply>(control.recv);
      if (!r || !std::holds_alternative<ControlReply::Progress>(r->value)) co_return r;
    }
  }
  Task<void> done() {
    const ControlMsg message{ControlMsg::Done{}};
    EXPECT_TRUE(co_await write_frame(control.send, message));
  }
  // Sends `content` from `offset` (stopping after `cut` bytes when set) and the digest of
  // `whole`; the receiver's FileAck.
  Task<wisko_base::Result<FileAck>> send_file(const TransferId& id, std::uint32_t index,
                                              std::uint64_t offset, const std::string& whole,
                                              std::optional<std::size_t> cut = {}) {
    // Every file gets its own bidirectional stream: header, bytes and digest go out on it, and the
    // FileAck comes back on the same one.
    auto s = (co_await conn.open_bi()).value();
    const FileHeader header{id, index, offset};
    EXPECT_TRUE(co_await write_frame(s.send, header));
    // An offset past the end would make substr throw, so for such a header nothing but the header
    // is sent. An offset equal to the size is valid and sends no bytes, just the digest.
    if (offset <= whole.size()) {
      std::string_view rest = std::string_view(whole).substr(offset);
      if (cut) rest = rest.substr(0, *cut);
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
      if (!bytes.empty()) (void)co_await s.send.write_all(bytes);
      // A cut stream ends where the digest should follow, so the receiver is left with bytes it
      // cannot verify. This stands in for a transfer that breaks off in the middle of a file.
      if (cut) {
        (void)co_await s.send.finish();
        co_return co_await read_frame<FileAck>(s.recv);
      }
      // Taken over `whole`, not over `rest`. With 300,000 of 600,000 bytes already held, the
      // second half is sent but the digest covers all of it, which is how a change in the held
      // half is noticed.
      auto d = digest_of(whole);
      (void)co_await s.send.write_all(d);
    }
    (void)co_await s.send.finish();
    co_return co_await read_frame<FileAck>(s.recv);
  }
};

// Null both for a failed read and for a reply of another kind. The pointer leads into `r`, so a
// reply whose fields are read afterwards must first be kept in a named variable.
template <class T>
const T* as(const wisko_base::Result<ControlReply>& r) {
  return r ? std::get_if<T>(&r->value) : nullptr;
}

// Never fails by itself: a broken read or another kind of reply gives a fixed text, which then
// shows up in the failed comparison.
std::string reject_text(const wisko_base::Result<ControlReply>& r) {
  auto* rej = as<ControlReply::Reject>(r);
  return rej ? rej->reason.display() : "(no reject)";
}

TEST(RecvSession, HostileOffersAreRefusedWithoutWriting) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    auto ok = manifest_of({{"a.txt", "hello"}});
    struct Case {
      std::string name;
      Manifest manifest;
      // When nullopt, the id that properly belongs to the manifest is used, so that only the other
      // flaw of the case can be the cause of the refusal.
      std::optional<TransferId> id;
      std::uint16_t version;
      std::string want;
    };
    // The file has 5 bytes and the manifest claims 1. The id is derived from the altered manifest,
    // so the id check passes and the wrong total is what gets refused.
    auto lie = ok;
    lie.total_bytes = 1;
    // Paths are refused for leaving the folder, for being absolute and for entering the receiver's
    // own working areas. In the "file over folder" case `a` would have to be a file and the parent
    // folder of `a/b` at once, and it is reported as a duplicate of `a`.
    std::vector<Case> cases = {
        {"dot-dot",
         manifest_of({{"../outside/x", "evil"}}),
         {},
         4,
         "unsafe path in manifest: ../outside/x"},
        {"absolute",
         manifest_of({{"a", "x"}, {(h.root / "abs").string(), "evil"}}),
         {},
         4,
         "unsafe path in manifest: " + (h.root / "abs").string()},
        {"partial area",
         manifest_of({{".wisko-partial/x.json", "{}"}}),
         {},
         4,
         "unsafe path in manifest: .wisko-partial/x.json"},
        {"pending area",
         manifest_of({}, {".wisko-pending"}),
         {},
         4,
         "unsafe path in manifest: .wisko-pending"},
        {"foreign id", ok, TransferId{}, 4, "transfer id does not match its manifest"},
        {"total lie", lie, {}, 4, "invalid manifest"},
        {"duplicate",
         manifest_of({{"a.txt", "1"}, {"a.txt", "2"}}),
         {},
         4,
         "duplicate path in manifest: a.txt"},
        {"file over folder",
         manifest_of({{"a", "1"}, {"a/b", "2"}}),
         {},
         4,
         "duplicate path in manifest: a"},
        {"version 0", ok, {}, 0, "unsupported protocol version 0"},
        {"empty", Manifest{"x", {}, {}, 0}, {}, 4, "empty transfer"},
    };
    for (const auto& c : cases) {
      auto peer = co_await Peer::open(h);
      co_await peer.offer(c.id.value_or(h.id_of(c.manifest)), c.manifest, c.version);
      // Reads the frame directly instead of through reply(): the very first answer must be the
      // refusal, with no AwaitingApproval or Progress before it.
      auto r = co_await read_frame<ControlReply>(peer.control.recv);
      EXPECT_EQ(reject_text(r), c.want) << c.name << (r ? "" : r.error().chain());
      co_await peer.conn.close(0, "");
    }
    // The refusals came before the authorizer was asked, before a transfer was registered and
    // before the download folder was created.
    EXPECT_EQ(h.auth->calls.load(), 0);
    EXPECT_EQ(h.registered(), 0u);
    EXPECT_FALSE(fs::exists(h.dest));
    EXPECT_FALSE(fs::exists(h.root / "outside"));
    EXPECT_FALSE(fs::exists(h.root / "abs"));
    EXPECT_TRUE(h.events_of<Event::IncomingOffer>().empty());
  });
}

TEST(RecvSession, ReceivesUnderPlannedNamesAndConfirmsARepeatedOffer) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    // A file of the same name is already there, so the offered report.pdf must be planned as
    // "report (2).pdf" and leave this one untouched. Photos has no such clash and keeps its name.
    write_file(h.dest / "report.pdf", "theirs");
    std::vector<Item> items = {{"report.pdf", random_bytes(700'000, 1), 1'600'000'000},
                               {"Photos/a.jpg", random_bytes(300'000, 2)},
                               {"Photos/empty.txt", ""}};
    auto m = manifest_of(items, {"Photos", "Photos/sub"});
    auto id = h.id_of(m);
    auto peer = co_await Peer::open(h);
    co_await peer.offer(id, m, 9);
    EXPECT_TRUE(as<ControlReply::AwaitingApproval>(co_await peer.reply()));
    auto accept = co_await peer.reply();
    CO_ASSERT_TRUE(as<ControlReply::Accept>(accept));
    // Entries read index, offset, complete. Nothing is held yet, so each file starts at 0, and
    // even the empty one still has to be sent to count as complete.
    EXPECT_EQ(as<ControlReply::Accept>(accept)->resume,
              (std::vector<ResumeEntry>{{0, 0, false}, {1, 0, false}, {2, 0, false}}));
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      auto ack = co_await peer.send_file(id, i, 0, items[i].content);
      EXPECT_TRUE(ack && ack->ok && ack->index == i);
    }
    co_await peer.done();
    auto done = co_await peer.reply();
    CO_ASSERT_TRUE(as<ControlReply::DoneAck>(done));
    EXPECT_TRUE(as<ControlReply::DoneAck>(done)->ok);
    co_await peer.conn.close(0, "done");

    EXPECT_EQ(read_file(h.dest / "report.pdf"), "theirs");
    EXPECT_EQ(read_file(h.dest / "report (2).pdf"), items[0].content);
    EXPECT_EQ(read_file(h.dest / "Photos/a.jpg"), items[1].content);
    EXPECT_TRUE(fs::is_regular_file(h.dest / "Photos/empty.txt"));
    EXPECT_TRUE(fs::is_directory(h.dest / "Photos/sub"));
    struct stat st {};
    ::stat((h.dest / "report (2).pdf").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1'600'000'000);
    // The event passes through the queue and the pump, so it can arrive after the DoneAck. The
    // partial area is looked at only once completion has been reported.
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferCompleted>().empty(); }));
    EXPECT_FALSE(fs::exists(h.dest / ".wisko-partial"));
    auto completed = h.events_of<Event::TransferCompleted>();
    CO_ASSERT_EQ(completed.size(), 1u);
    // Lists what landed at the top level and not each file: three files and a subfolder give two
    // paths, with the renamed one under its new name.
    EXPECT_EQ(completed[0].snapshot.dest_paths,
              (std::vector<std::string>{(h.dest / "report (2).pdf").string(),
                                        (h.dest / "Photos").string()}));
    EXPECT_EQ(completed[0].snapshot.bytes_done, m.total_bytes);
    auto offers = h.events_of<Event::IncomingOffer>();
    CO_ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers[0].accepted);

    // The final acknowledgement got lost: the same offer again is confirmed, not received twice.
    auto again = co_await Peer::open(h);
    co_await again.offer(id, m);
    auto all = co_await again.reply();
    CO_ASSERT_TRUE(as<ControlReply::Accept>(all));
    // Complete files report their full size as offset. For the empty file offset 0 is also the
    // full size, so only the flag tells it from a file not yet received.
    EXPECT_EQ(as<ControlReply::Accept>(all)->resume,
              (std::vector<ResumeEntry>{{0, 700'000, true}, {1, 300'000, true}, {2, 0, true}}));
    co_await again.done();
    auto ack = co_await again.reply();
    EXPECT_TRUE(as<ControlReply::DoneAck>(ack) && as<ControlReply::DoneAck>(ack)->ok);
    co_await again.conn.close(0, "done");
    // The checks below are that nothing more happens, for which there is no condition to poll, so
    // a second copy or event is given a moment to appear.
    co_await wisko_base::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(h.dest / "report (3).pdf"));
    EXPECT_EQ(h.events_of<Event::TransferCompleted>().size(), 1u);
    // Still one call: the repeated offer was confirmed from what is known of the transfer, without
    // asking for approval again.
    EXPECT_EQ(h.auth->calls.load(), 1);
  });
}

TEST(RecvSession, BadFileHeadersAreRefused) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    auto m = manifest_of({{"f.bin", "0123456789"}});
    auto id = h.id_of(m);
    auto peer = co_await Peer::offering(h, id, m);
    EXPECT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
    TransferId other{};
    other.fill(7);
    struct Case {
      TransferId id;
      std::uint32_t index;
      std::uint64_t offset;
    };
    // One wrong field each: the id of another transfer, index 1 where a single file leaves only
    // index 0, and offset 11 in a file of 10 bytes.
    for (auto c : {Case{other, 0, 0}, Case{id, 1, 0}, Case{id, 0, 11}}) {
      auto ack = co_await peer.send_file(c.id, c.index, c.offset, "0123456789");
      EXPECT_TRUE(ack && !ack->ok && ack->index == c.index) << c.index << " " << c.offset;
    }
    // After Accept the file is there under its final name but empty; none of the refused streams
    // wrote into it.
    EXPECT_EQ(fs::file_size(h.dest / "f.bin"), 0u);
    co_await peer.done();
    auto done = co_await peer.reply();
    CO_ASSERT_TRUE(as<ControlReply::DoneAck>(done));
    // A refused file counts as not received, so Done is answered with its index for the sender to
    // send again.
    EXPECT_EQ(as<ControlReply::DoneAck>(done)->missing, std::vector<std::uint32_t>{0});
    co_await peer.conn.close(3, "retry");
  });
}

TEST(RecvSession, ResumesWhereItStoppedAndCatchesAFileChangedOnDisk) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    auto content = random_bytes(600'000, 3);
    auto m = manifest_of({{"big.bin", content}});
    auto id = h.id_of(m);
    {
      auto peer = co_await Peer::offering(h, id, m);
      EXPECT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
      (void)co_await peer.send_file(id, 0, 0, content, 300'000);
      // Leaves time for the partial bytes to reach the disk before the connection goes; the size
      // checked below must be exactly 300,000.
      co_await wisko_base::sleep_for(100ms);
      co_await peer.conn.close(3, "retry");
    }
    // Tells that the first session is over and the transfer is kept for a returning sender. Until
    // then the file could still change, so its size is read and its content edited only
    // afterwards.
    auto state_waiting = [&] {
      auto s = h.state(id);
      return s && s->status().kind() == TransferStatus::Kind::WaitingForPeer;
    };
    EXPECT_TRUE(co_await h.until(state_waiting));
    EXPECT_NE(h.state(id)->status().reason().find("; waiting for sender to reconnect"),
              std::string::npos);
    auto held = fs::file_size(h.dest / "big.bin");
    EXPECT_EQ(held, 300'000u);

    // Someone edits the part already received: the digest of the whole file tells.
    {
      std::fstream f(h.dest / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10);
      // XOR with 0xff flips every bit, so the byte differs whatever it was. The size stays the
      // same, which means the resume offset cannot reveal the edit.
      f.put(static_cast<char>(content[10] ^ 0xff));
    }
    auto peer = co_await Peer::offering(h, id, m);
    auto accept = co_await peer.reply();
    CO_ASSERT_TRUE(as<ControlReply::Accept>(accept));
    EXPECT_EQ(as<ControlReply::Accept>(accept)->resume,
              (std::vector<ResumeEntry>{{0, held, false}}));
    // Sends the second 300,000 bytes correctly, yet the digest over all 600,000 does not match
    // because of byte 10, so the file is refused.
    auto ack = co_await peer.send_file(id, 0, held, content);
    EXPECT_TRUE(ack && !ack->ok);
    // The mismatch cannot tell which byte is wrong, so everything held is dropped and the file has
    // to be sent again from 0, as the next call does.
    EXPECT_EQ(fs::file_size(h.dest / "big.bin"), 0u);
    ack = co_await peer.send_file(id, 0, 0, content);
    EXPECT_TRUE(ack && ack->ok);
    co_await peer.done();
    auto done = co_await peer.reply();
    EXPECT_TRUE(as<ControlReply::DoneAck>(done) && as<ControlReply::DoneAck>(done)->ok);
    co_await peer.conn.close(0, "done");
    EXPECT_EQ(read_file(h.dest / "big.bin"), content);
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferCompleted>().empty(); }));
  });
}

// While the answer is open, files are already received, but into a staging folder. Approval moves
// them to the download folder; a decline or an expiry removes them. Each flow gets its own
// harness, as a verdict stays with the transfer.
TEST(RecvSession, ProvisionalAcceptance) {
  enum class Flow { ApproveWhileFlowing, DeclineWhileFlowing, ExpireAfterDone };
  for (auto flow : {Flow::ApproveWhileFlowing, Flow::DeclineWhileFlowing, Flow::ExpireAfterDone}) {
    run([flow](asio::any_io_executor ex) -> Task<void> {
      Harness h(ex);
      h.auth->mode = TestAuthorizer::Mode::Ask;
      auto content = random_bytes(100'000, 4);
      auto m = manifest_of({{"doc.txt", content}});
      auto id = h.id_of(m);
      auto staging = h.dest / ".wisko-pending" / wisko_base::hex::encode(id);
      auto peer = co_await Peer::open(h);
      co_await peer.offer(id, m);
      EXPECT_TRUE(as<ControlReply::AwaitingApproval>(co_await peer.reply()));
      EXPECT_TRUE(as<ControlReply::AcceptPending>(co_await peer.reply()));
      auto ack = co_await peer.send_file(id, 0, 0, content);
      EXPECT_TRUE(ack && ack->ok);
      // The file is acknowledged and whole before anyone has approved it, and lies only in the
      // staging folder.
      EXPECT_EQ(read_file(staging / "doc.txt"), content);
      EXPECT_TRUE(h.state(id)->pending_approval.load());

      if (flow == Flow::ApproveWhileFlowing) {
        EXPECT_TRUE(h.auth->answer(Verdict::Accept));
        EXPECT_TRUE(as<ControlReply::Approved>(co_await peer.reply()));
        co_await peer.done();
        auto done = co_await peer.reply();
        // On failure the message shows which kind of reply came instead, or 99 when the read
        // itself failed, along with the transfer's status.
        EXPECT_TRUE(as<ControlReply::DoneAck>(done) && as<ControlReply::DoneAck>(done)->ok)
            << (done ? done->value.index() : 99) << " " << h.state(id)->status().debug_text();
        co_await peer.conn.close(0, "done");
        EXPECT_EQ(read_file(h.dest / "doc.txt"), content);
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(h.state(id)->pending_approval.load());
        EXPECT_TRUE(
            co_await h.until([&] { return h.state(id)->status() == TransferStatus::completed(); }));
        co_return;
      }
      if (flow == Flow::DeclineWhileFlowing) {
        EXPECT_TRUE(h.auth->answer(Verdict::Decline));
        EXPECT_EQ(reject_text(co_await peer.reply()), "declined");
        // After a decline the receiver itself closes the connection, following the Reject with a
        // close code and the same reason.
        auto info = co_await peer.conn.closed();
        EXPECT_EQ(info.code, 2u);
        EXPECT_EQ(info.reason, "declined");
      } else {
        // Done is sent while the approval is still open. The answer to it is then the refusal that
        // the expired verdict brings, not a DoneAck.
        co_await peer.done();
        EXPECT_TRUE(h.auth->answer(Verdict::Expire));
        EXPECT_EQ(reject_text(co_await peer.reply()), "not accepted within an hour");
        co_await peer.conn.close(2, "failed");
      }
      EXPECT_TRUE(co_await h.until([&] { return !fs::exists(staging); }));
      EXPECT_FALSE(fs::exists(h.dest / "doc.txt"));
      EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferFailed>().empty(); }));
      // Both refusals end as cancelled, not as failed, although they are announced by the
      // TransferFailed event.
      EXPECT_EQ(h.events_of<Event::TransferFailed>()[0].snapshot.status,
                TransferStatus::cancelled());
      // The refusal sticks: the same transfer offered again is refused without asking, for the
      // same reason.
      auto again = co_await Peer::open(h);
      co_await again.offer(id, m);
      EXPECT_EQ(reject_text(co_await again.reply()),
                flow == Flow::DeclineWhileFlowing ? "declined" : "not accepted within an hour");
      EXPECT_EQ(h.auth->calls.load(), 1);
      co_await again.conn.close(0, "");
    });
  }
}

TEST(RecvSession, CancelSticks) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    auto m = manifest_of({{"a.bin", random_bytes(1000, 5)}});
    auto id = h.id_of(m);
    auto peer = co_await Peer::offering(h, id, m);
    EXPECT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
    // Cancels on the receiving side, with no message from the sender. The sender must learn of it
    // twice: as a Reject on the control stream and then as the close code and reason.
    h.state(id)->cancel.cancel();
    EXPECT_EQ(reject_text(co_await peer.reply()), "cancelled");
    auto info = co_await peer.conn.closed();
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "cancelled");
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferFailed>().empty(); }));
    EXPECT_EQ(h.state(id)->status(), TransferStatus::cancelled());

    // The ended transfer is still remembered under its id, so offering it again brings back the
    // cancellation rather than a new start.
    auto again = co_await Peer::open(h);
    co_await again.offer(id, m);
    EXPECT_EQ(reject_text(co_await again.reply()), "cancelled");
    co_await again.conn.close(0, "");
  });
}

// A sidecar is put in place before the first offer, under the name this transfer's own would have.
// It renames the top-level folder `x` to a place beyond the download folder. The file must still
// land in `x` there, and the folder outside must stay empty.
TEST(RecvSession, PlantedSidecarCannotRedirectFiles) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    auto outside = h.root / "outside";
    fs::create_directories(outside);
    auto m = manifest_of({{"x/authorized_keys", "ssh-ed25519 AAAA"}});
    auto id = h.id_of(m);
    for (auto target : {outside.string(), std::string("../outside")})
      write_file(h.dest / ".wisko-partial" / (wisko_base::hex::encode(id) + ".json"),
                 R"j({"rename":{"x":")j" + target + R"j("},"complete":[],"total_files":1})j");
    auto peer = co_await Peer::offering(h, id, m);
    EXPECT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
    auto ack = co_await peer.send_file(id, 0, 0, "ssh-ed25519 AAAA");
    EXPECT_TRUE(ack && ack->ok);
    co_await peer.conn.close(3, "retry");
    EXPECT_EQ(read_file(h.dest / "x/authorized_keys"), "ssh-ed25519 AAAA");
    EXPECT_TRUE(fs::is_empty(outside));
  });
}

// A file the sender keeps reporting as sent but that never arrives ends the transfer, with the
// reason on both sides, rather than being retried for as long as the sender would go on.
TEST(RecvSession, FileMissingAtEveryDoneEndsTheTransfer) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    std::vector<Item> items = {{"never.bin", random_bytes(5000, 7)},
                               {"fine.bin", random_bytes(3000, 8)}};
    auto m = manifest_of(items);
    auto id = h.id_of(m);
    const std::string reason = "gave up on never.bin: still missing after 3 attempts";
    for (int attempt = 1; attempt <= 3; ++attempt) {
      // Each attempt is a new connection, and so a new session, with the same id. The count of
      // failed attempts therefore has to be kept with the transfer and not with the session.
      auto peer = co_await Peer::offering(h, id, m);
      CO_ASSERT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
      if (attempt == 1) {
        auto ack = co_await peer.send_file(id, 1, 0, items[1].content);
        EXPECT_TRUE(ack && ack->ok);
      }
      // The first file's stream breaks off every time.
      (void)co_await peer.send_file(id, 0, 0, items[0].content, 1000);
      co_await peer.done();
      auto answer = co_await peer.reply();
      // The first two times the receiver answers with the missing index and keeps the transfer. At
      // the third Done it gives up and sends a Reject where the DoneAck would be.
      if (attempt < 3) {
        auto* ack = as<ControlReply::DoneAck>(answer);
        CO_ASSERT_TRUE(ack);
        EXPECT_FALSE(ack->ok);
        EXPECT_EQ(ack->missing, std::vector<std::uint32_t>{0});
        co_await peer.conn.close(3, "retry");
        auto waiting = [&] {
          auto s = h.state(id);
          return s && s->status().kind() == TransferStatus::Kind::WaitingForPeer;
        };
        // The next offer waits until the previous session has wound down, so the attempts follow
        // one another and do not overlap.
        EXPECT_TRUE(co_await h.until(waiting));
      } else {
        EXPECT_EQ(reject_text(answer), reason);
        co_await peer.conn.close(2, "failed");
      }
    }
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferFailed>().empty(); }));
    EXPECT_EQ(h.state(id)->status(), TransferStatus::failed(reason));
    EXPECT_EQ(h.events_of<Event::TransferFailed>().size(), 1u);
    EXPECT_EQ(read_file(h.dest / "fine.bin"), items[1].content);  // what did arrive stays
  });
}

// Verified files are written to the sidecar in batches; the count of files done never runs
// ahead of what the saved sidecar holds.
TEST(RecvSession, FilesDoneFollowsTheSavedSidecar) {
  run([](asio::any_io_executor ex) -> Task<void> {
    RecvOptions options;
    options.sidecar_saves = {std::chrono::hours(1), UINT64_MAX};  // only at session ends
    options.progress_interval = std::chrono::hours(1);            // one tick, at the start
    Harness h(ex, options);
    std::vector<Item> items = {{"a.bin", random_bytes(2000, 9)}, {"b.bin", random_bytes(3000, 10)}};
    auto m = manifest_of(items);
    auto id = h.id_of(m);
    auto sidecar = h.dest / ".wisko-partial" / (wisko_base::hex::encode(id) + ".json");
    auto saved_complete = [&]() -> std::size_t {
      auto decoded = Sidecar::decode(read_file(sidecar));
      // 99 is more files than this transfer has, so a sidecar that cannot be decoded fails every
      // comparison instead of passing for an empty one.
      return decoded ? decoded->complete.size() : 99;
    };
    {
      auto peer = co_await Peer::offering(h, id, m);
      CO_ASSERT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
      co_await wisko_base::sleep_for(100ms);  // past the first tick
      auto ack = co_await peer.send_file(id, 0, 0, items[0].content);
      EXPECT_TRUE(ack && ack->ok);
      // The file is verified and acknowledged, but its record exists only in memory so far.
      // Counting it now would promise more than a restart could find on disk.
      EXPECT_EQ(saved_complete(), 0u);
      EXPECT_EQ(h.state(id)->files_done.load(), 0u);
      co_await peer.conn.close(3, "retry");
    }
    // The session's end saves it, and only then is it counted.
    auto waiting = [&] {
      auto s = h.state(id);
      return s && s->status().kind() == TransferStatus::Kind::WaitingForPeer;
    };
    EXPECT_TRUE(co_await h.until(waiting));
    EXPECT_EQ(saved_complete(), 1u);
    EXPECT_EQ(h.state(id)->files_done.load(), 1u);

    auto peer = co_await Peer::offering(h, id, m);
    auto accept = co_await peer.reply();
    CO_ASSERT_TRUE(as<ControlReply::Accept>(accept));
    // The first file is complete because the saved sidecar says so; the second was never sent and
    // starts at 0.
    EXPECT_EQ(as<ControlReply::Accept>(accept)->resume,
              (std::vector<ResumeEntry>{{0, 2000, true}, {1, 0, false}}));
    co_await wisko_base::sleep_for(100ms);  // past this session's first tick, as above
    auto ack = co_await peer.send_file(id, 1, 0, items[1].content);
    EXPECT_TRUE(ack && ack->ok);
    // The second file is acknowledged but not yet saved, so the count stays at 1 until the session
    // ends and brings it to 2.
    EXPECT_EQ(h.state(id)->files_done.load(), 1u);
    co_await peer.done();
    auto done = co_await peer.reply();
    EXPECT_TRUE(as<ControlReply::DoneAck>(done) && as<ControlReply::DoneAck>(done)->ok);
    co_await peer.conn.close(0, "done");
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferCompleted>().empty(); }));
    auto completed = h.events_of<Event::TransferCompleted>();
    CO_ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].snapshot.files_done, 2u);
  });
}

// The resume depends on the sidecar: when it cannot be saved, the transfer ends on both sides
// instead of receiving on, whether the save was due with a file or on the session's tick.
TEST(RecvSession, FailedSidecarSaveEndsTheSession) {
  struct Case {
    std::string name;
    SidecarSaves saves;
    bool acked;  // a file whose record cannot be saved is not acknowledged
  };
  // With limits out of reach the record is left for the tick, so the file is acknowledged first
  // and the session fails afterwards. With limits of zero the save is due along with the file, and
  // its failure takes the acknowledgement away.
  const Case cases[] = {
      {"on the tick", {std::chrono::hours(1), UINT64_MAX}, true},
      {"with the file", {std::chrono::milliseconds(0), 0}, false},
  };
  for (const auto& c : cases) {
    run([&c](asio::any_io_executor ex) -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      RecvOptions options;
      options.sidecar_saves = c.saves;
      // The tick comes well after the small file has arrived, on a sanitized build too: a tick
      // before it would end the session before the file that the first case expects acknowledged.
      options.progress_interval = 1s;
      Harness h(ex, options);
      // The second file is never sent. The transfer thus stays unfinished, and the failed save is
      // the only thing that can end it.
      std::vector<Item> items = {{"a.bin", random_bytes(2000, 11)},
                                 {"b.bin", random_bytes(10, 12)}};
      auto m = manifest_of(items);
      auto id = h.id_of(m);
      auto peer = co_await Peer::offering(h, id, m);
      CO_ASSERT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
      // The partial area turns into something no sidecar can be written in (root ignores modes).
      fs::remove_all(h.dest / ".wisko-partial");
      // A plain file now has the folder's name, so opening anything below it fails with "Not a
      // directory", the text expected in the reason.
      write_file(h.dest / ".wisko-partial", "not a folder");
      auto ack = co_await peer.send_file(id, 0, 0, items[0].content);
      EXPECT_EQ(ack && ack->ok, c.acked) << c.name;
      // Whichever finishes first wins and the other is cancelled. Index 0 means the reply came; a
      // receiver that just went on would end as index 1 after 20s instead of hanging the test.
      auto answer = co_await (peer.reply() || wisko_base::sleep_for(20s));
      CO_ASSERT_EQ(answer.index(), 0u);
      const std::string reason = "saving the sidecar failed: Not a directory";
      EXPECT_EQ(reject_text(std::get<0>(answer)), reason) << c.name;
      EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferFailed>().empty(); }));
      EXPECT_EQ(h.state(id)->status(), TransferStatus::failed(reason)) << c.name;
      co_await peer.conn.close(2, "failed");
    });
  }
}

TEST(RecvSession, WatchdogFailsATransferWhoseSenderStaysAway) {
  run([](asio::any_io_executor ex) -> Task<void> {
    RecvOptions options;
    options.reconnect_watchdog = 300ms;
    Harness h(ex, options);
    auto m = manifest_of({{"a.bin", random_bytes(1000, 6)}});
    auto id = h.id_of(m);
    auto peer = co_await Peer::offering(h, id, m);
    EXPECT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
    // The sender announces a retry but never returns. After 300ms the watchdog ends the transfer,
    // well within the 5s that until() allows.
    co_await peer.conn.close(3, "retry");
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferFailed>().empty(); }));
    auto failed = h.events_of<Event::TransferFailed>();
    CO_ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].snapshot.status, TransferStatus::failed("sender did not come back"));
  });
}

// Files sent all at once, each on its own stream, as a sender's workers send small files: how
// each stream ended, for the test to look at once all have.
struct Flight {
  std::mutex mutex;
  std::vector<int> acks;  // per file: 1 acknowledged ok, 0 refused, -1 broken off, 2 not sent
  // The coroutines hold references to this Flight, the Peer and the items, so a test waits until
  // `ended` equals `sent` before it lets them go or reads `acks` without the lock.
  std::atomic<std::size_t> ended{0}, sent{0}, ok{0};
  // Called once, when this many files are acknowledged ok.
  std::size_t cut_at = 0;
  std::function<void()> cut;

  // Sends file i of `items` from `offsets[i]` (nothing where that is nullopt), tolerating a
  // connection that goes while they are on their way.
  void send(asio::any_io_executor ex, Peer& peer, const TransferId& id,
            const std::vector<Item>& items,
            const std::vector<std::optional<std::uint64_t>>& offsets) {
    acks.assign(items.size(), 2);
    // The coroutines all use the one connection, and the io_context runs on two threads. The
    // strand lets just one of them run at a time, while their waits still overlap.
    auto strand = asio::make_strand(ex);
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      if (!offsets[i]) continue;
      ++sent;
      // The id, index and offset are copied into the coroutine, but the peer and the content are
      // taken by reference and must stay alive until it ends.
      asio::co_spawn(strand, one(peer, id, i, *offsets[i], items[i].content), asio::detached);
    }
  }
  Task<void> one(Peer& peer, TransferId id, std::uint32_t index, std::uint64_t offset,
                 const std::string& whole) {
    // Stays at -1 unless a matching acknowledgement is read, so a failure at any step counts as
    // broken off.
    int result = -1;
    auto opened = co_await peer.conn.open_bi();
    if (opened) {
      auto& s = *opened;
      const FileHeader header{id, index, offset};
      // The offset must not exceed the size, or substr throws; the resuming test checks this
      // before it passes offsets on.
      auto rest = std::string_view(whole).substr(offset);
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
      const auto digest = digest_of(whole);
      auto wrote = co_await write_frame(s.send, header);
      // Each step runs only if the one before it succeeded, so a connection lost on the way skips
      // straight to recording the result.
      if (wrote && !bytes.empty()) wrote = co_await s.send.write_all(bytes);
      if (wrote) wrote = co_await s.send.write_all(digest);
      if (wrote) wrote = co_await s.send.finish();
      if (wrote) {
        auto ack = co_await read_frame<FileAck>(s.recv);
        if (ack && ack->index == index) result = ack->ok ? 1 : 0;
      }
    }
    {
      std::lock_guard lock(mutex);
      acks[index] = result;
    }
    // The atomic increment gives each value once, so `cut` runs for exactly one file. With cut_at
    // left at 0 it never runs, since the count is at least 1 here.
    if (result == 1 && ++ok == cut_at && cut) cut();
    // Must stay the last step: once `ended` reaches `sent`, the test may destroy this Flight.
    ++ended;
  }
};

// Spreads the files over seven folders in sizes of 4096 to 4098 bytes, each with its own seed.
// File 8, for example, is many/d1/f8 with 4098 bytes and seed 108.
std::vector<Item> many_small_files(std::size_t n) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < n; ++i)
    items.push_back({"many/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                     random_bytes(4096 + i % 3, static_cast<unsigned>(100 + i))});
  return items;
}

// Many small files at once share the session's disk queue. The connection goes while some are
// still queued: every file acknowledged is recorded, every other one resumes from what it holds,
// and the second session completes every file intact.
TEST(RecvSession, FilesInFlightTogetherResumeAfterALostConnection) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    const auto items = many_small_files(300);
    auto m = manifest_of(items);
    auto id = h.id_of(m);
    std::vector<int> first_acks;
    {
      auto peer = co_await Peer::offering(h, id, m);
      CO_ASSERT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
      Flight flight;
      flight.cut_at = 40;
      // `cut` is a plain function called from within a file's coroutine and cannot await, so the
      // close is started as a coroutine of its own.
      flight.cut = [&] { asio::co_spawn(ex, peer.conn.close(3, "retry"), asio::detached); };
      flight.send(ex, peer, id, items, std::vector<std::optional<std::uint64_t>>(items.size(), 0));
      EXPECT_TRUE(co_await h.until([&] { return flight.ended.load() == flight.sent.load(); }, 20s));
      CO_ASSERT_EQ(flight.ended.load(), flight.sent.load());
      // If all 300 files had been acknowledged, the connection would have gone too late for the
      // test to show anything.
      EXPECT_LT(flight.ok.load(), items.size()) << "ended before the connection went";
      first_acks = flight.acks;
    }
    auto waiting = [&] {
      auto s = h.state(id);
      return s && s->status().kind() == TransferStatus::Kind::WaitingForPeer;
    };
    EXPECT_TRUE(co_await h.until(waiting));

    auto peer = co_await Peer::offering(h, id, m);
    auto accept = co_await peer.reply();
    CO_ASSERT_TRUE(as<ControlReply::Accept>(accept));
    const auto& resume = as<ControlReply::Accept>(accept)->resume;
    CO_ASSERT_EQ(resume.size(), items.size());
    std::vector<std::optional<std::uint64_t>> offsets(items.size());
    for (const auto& e : resume) {
      const auto& content = items[e.index].content;
      // Holds in one direction only: an acknowledged file must be complete, but a complete file
      // may lack its acknowledgement because that was lost with the connection.
      if (first_acks[e.index] == 1) {
        EXPECT_TRUE(e.complete) << e.index;
      }
      if (e.complete) {
        EXPECT_EQ(read_file(h.dest / items[e.index].path), content) << e.index;
        continue;
      }
      CO_ASSERT_TRUE(e.offset <= content.size());
      // What a partial file holds must be a true beginning of the content, since the sender will
      // add only the rest from this offset.
      EXPECT_EQ(read_file(h.dest / items[e.index].path).substr(0, e.offset),
                content.substr(0, e.offset))
          << e.index;
      // Complete files keep nullopt here, which makes send() pass over them.
      offsets[e.index] = e.offset;
    }
    Flight rest;
    rest.send(ex, peer, id, items, offsets);
    EXPECT_TRUE(co_await h.until([&] { return rest.ended.load() == rest.sent.load(); }, 20s));
    EXPECT_EQ(rest.ok.load(), rest.sent.load());
    co_await peer.done();
    auto done = co_await peer.reply();
    EXPECT_TRUE(as<ControlReply::DoneAck>(done) && as<ControlReply::DoneAck>(done)->ok);
    co_await peer.conn.close(0, "done");
    for (const auto& item : items) EXPECT_EQ(read_file(h.dest / item.path), item.content);
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferCompleted>().empty(); }));
  });
}

// A cancel while many files wait on the disk queue still ends the session; every file
// acknowledged is whole.
TEST(RecvSession, CancelWhileFilesWaitOnTheDisk) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Harness h(ex);
    const auto items = many_small_files(300);
    auto m = manifest_of(items);
    auto id = h.id_of(m);
    auto peer = co_await Peer::offering(h, id, m);
    CO_ASSERT_TRUE(as<ControlReply::Accept>(co_await peer.reply()));
    Flight flight;
    flight.cut_at = 40;
    // Holds its own share of the state, so the callback does not depend on a lookup in the middle
    // of the flight.
    flight.cut = [state = h.state(id)] { state->cancel.cancel(); };
    flight.send(ex, peer, id, items, std::vector<std::optional<std::uint64_t>>(items.size(), 0));
    // send() only starts the coroutines, so this read waits for the refusal while the files are
    // still on their way.
    EXPECT_EQ(reject_text(co_await peer.reply()), "cancelled");
    auto info = co_await peer.conn.closed();
    EXPECT_EQ(info.reason, "cancelled");
    EXPECT_TRUE(co_await h.until([&] { return flight.ended.load() == flight.sent.load(); }, 20s));
    EXPECT_TRUE(co_await h.until([&] { return !h.events_of<Event::TransferFailed>().empty(); }));
    EXPECT_EQ(h.state(id)->status(), TransferStatus::cancelled());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Files that were refused or broken off may be missing or partial after a cancel, so content
      // is checked only where an acknowledgement vouches for it.
      if (flight.acks[i] == 1) {
        EXPECT_EQ(read_file(h.dest / items[i].path), items[i].content) << i;
      }
    }
  });
}

}  // namespace
}  // namespace wisko_core::transfer
