// Two real nodes in this process over real QUIC on loopback: what is sent arrives whole, offers
// are refused with their reasons, provisional acceptance, cancels on either side, name clashes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness/e2e.hpp"
#include "wisko_base/log.hpp"

namespace {

using namespace wisko_test::e2e;
using namespace wisko_core;
using namespace std::chrono_literals;

// Runs a sending and a receiving node on one runtime, with a source and a destination folder under
// a temporary directory. A test writes its files, starts the nodes with `start`, `accept_all` or
// `start_asking`, calls `send` for the transfer's hex id, and follows that id through the events
// of both nodes, mostly with `finish`. The nodes do not exist before one of the start methods has
// run, so `send` must come after it.
class E2eNodes : public ::testing::Test {
 protected:
  // `dir_` is declared before the two paths and so is built first; they are derived from it.
  E2eNodes() : dir_("e2e"), src_(dir_.path() / "src"), dest_(dir_.path() / "dest") {
    fs::create_directories(src_);
    fs::create_directories(dest_);
  }

  // Only the receiver's answers vary between tests. The sender refuses whatever is offered to it,
  // since here it only sends. Both are told apart by their authorizer and configuration, and share
  // `rt_`.
  void start(ScriptedAuthorizer::Decide decide, NodeConfig receiver_config = test_config()) {
    sender_.emplace(rt_.io(), test_config(),
                    std::make_shared<ScriptedAuthorizer>([](const OfferSummary&) {
                      return Decision{Decision::Reject{RejectReason::not_authorized()}};
                    }));
    receiver_.emplace(rt_.io(), std::move(receiver_config),
                      std::make_shared<ScriptedAuthorizer>(std::move(decide)));
  }
  void accept_all() {
    start([this](const OfferSummary&) { return Decision{Decision::Accept{dest_}}; });
  }

  // Returns as soon as the node has given the transfer an id, not when the transfer is done. On
  // failure the test is marked failed and the id is empty, so callers go on with an id that no
  // event should match.
  std::string send(std::vector<fs::path> paths) {
    auto id = rt_.run(sender_->node().send(std::move(paths), receiver_->loopback_addr()));
    EXPECT_TRUE(id) << (id ? "" : id.error().chain());
    return id ? wisko_base::hex::encode(*id) : std::string();
  }

  // Waits for both sides' final events; the sender's and the receiver's snapshots.
  std::pair<TransferSnapshot, TransferSnapshot> finish(const std::string& id) {
    auto s = sender_->wait_final(id);
    auto r = receiver_->wait_final(id);
    EXPECT_TRUE(s) << "no final event on the sending side";
    EXPECT_TRUE(r) << "no final event on the receiving side";
    // Without a final event the wait has timed out, and the events that did come are the best hint
    // where the transfer got stuck, so all of them are printed.
    if (!s) {
      for (const auto& e : sender_->events()) ADD_FAILURE() << wisko_base::json::dump(e.to_json());
    }
    if (!r) {
      for (const auto& e : receiver_->events())
        ADD_FAILURE() << wisko_base::json::dump(e.to_json());
    }
    // Default snapshots stand in for missing ones, so that the caller's further checks fail
    // instead of reading an empty optional.
    return {s.value_or(TransferSnapshot{}), r.value_or(TransferSnapshot{})};
  }

  // Waits until the receiver holds some of transfer `id`.
  bool receiving(const std::string& id) {
    // Polls for at least 20 seconds, 20,000 times 1 ms. Asking for more than 0 bytes makes sure
    // that data is flowing, not merely that the offer was accepted.
    for (int i = 0; i < 20'000; ++i) {
      for (const auto& t : receiver_->node().transfers()) {
        if (t.id == id && t.bytes_done > 0) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // The receiver asks about every offer; `answer` gives the user's verdict on the last one.
  void start_asking(NodeConfig receiver_config = test_config()) {
    // Each offer gets a holding folder named by its id and a one-shot channel for the verdict. The
    // receiving end goes to the node with the decision; the sending end is kept for `answer`,
    // replacing that of an earlier offer. The lock is needed because the node calls this while the
    // test may be calling `answer`.
    start(
        [this](const OfferSummary& offer) {
          ++asked_;
          fs::path staging = dest_ / ".wisko-pending" / wisko_base::hex::encode(offer.id);
          fs::create_directories(staging);
          auto [tx, rx] = wisko_base::oneshot<Verdict>();
          std::lock_guard lock(verdict_mutex_);
          verdict_.emplace(std::move(tx));
          return Decision{Decision::Ask{staging, dest_, std::move(rx)}};
        },
        std::move(receiver_config));
  }
  // False when no offer has asked yet, so a test must first wait for an event that shows the offer
  // has arrived.
  bool answer(Verdict v) {
    std::lock_guard lock(verdict_mutex_);
    return verdict_ && verdict_->send(v);
  }

  TempDir dir_;
  fs::path src_, dest_;
  // Declared before the nodes, so that it is destroyed after them: they run on its io_context. The
  // temporary directory, declared first, goes last.
  Runtime rt_;
  std::optional<TestNode> sender_, receiver_;
  std::mutex verdict_mutex_;
  std::optional<wisko_base::OneShotSender<Verdict>> verdict_;
  std::atomic<int> asked_{0};  // offers the user was asked about
};

// The tree mixes what could go missing: a file of 300 MiB, one without content, names beyond
// ASCII, and folders holding no file. The folders are not counted, which leaves 4 in
// `total_files`.
TEST_F(E2eNodes, FolderTreeArrivesByteIdenticalWithItsTimes) {
  fs::path tree = src_ / "Fotos 2024";
  write_pattern_file(tree / "big.bin", 300ull << 20, 1);
  write_pattern_file(tree / "sub" / "deeper" / "tiny.txt", 17, 2);
  write_pattern_file(tree / "sub" / "Überraschung – ünïcödé 日本.txt", 4096, 3);
  write_pattern_file(tree / "empty-file", 0, 4);
  fs::create_directories(tree / "empty folder" / "also empty");
  // 400 days before the other file's time, so that a time set on arrival could not be mistaken for
  // the one sent.
  fs::last_write_time(tree / "sub" / "deeper" / "tiny.txt",
                      fs::last_write_time(tree / "big.bin") - 86400s * 400);
  accept_all();
  auto id = send({tree});
  auto [sent, received] = finish(id);
  EXPECT_EQ(sent.status, TransferStatus::completed());
  EXPECT_EQ(received.status, TransferStatus::completed());
  EXPECT_EQ(sent.bytes_done, sent.total_bytes);
  EXPECT_EQ(received.total_files, 4u);
  EXPECT_EQ(compare_trees(tree, dest_ / "Fotos 2024"), "");
  ASSERT_EQ(received.dest_paths.size(), 1u);
  EXPECT_EQ(fs::path(received.dest_paths[0]), dest_ / "Fotos 2024");
  EXPECT_FALSE(fs::exists(dest_ / ".wisko-partial"));
  // A second final event for the same transfer would mislead whoever listens, so each side must
  // give exactly one.
  EXPECT_EQ(sender_->finals(id), 1);
  EXPECT_EQ(receiver_->finals(id), 1);
}

// Pieces the page cache does not hold are read on the pool, the others where they are sent: a
// file whose second half was dropped from memory arrives whole, hashed in order.
TEST_F(E2eNodes, AFileOnlyPartlyInMemoryArrivesWhole) {
  const fs::path file = src_ / "half-cold.bin";
  constexpr std::size_t kSize = 12u << 20;
  write_pattern_file(file, kSize, 30);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Dirty pages are not dropped by the advice below, so the data has to be on disk first.
  ASSERT_EQ(::fdatasync(fd), 0);
  // Drops the second half, less one page inside it, so that a read runs into data in memory.
  ASSERT_EQ(::posix_fadvise(fd, kSize / 2, 0, POSIX_FADV_DONTNEED), 0);
  std::vector<char> page(4096);
  // Reads 4096 bytes from 9 MiB + 1000. The offset is not at a page boundary, so warm data begins
  // in the middle of the dropped half.
  ASSERT_EQ(::pread(fd, page.data(), page.size(), kSize * 3 / 4 + 1000), 4096);
  // Mapping the file does not load its pages, so `mincore` can report which are in memory without
  // changing the answer. This has to happen before the transfer, which reads them all.
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  // One byte for each page of 4096: 3072 for the 12 MiB.
  std::vector<unsigned char> resident(kSize / 4096);
  ASSERT_EQ(::mincore(map, kSize, resident.data()), 0);
  ::munmap(map, kSize);
  ::close(fd);
  auto cold = std::count(resident.begin(), resident.end(), 0);
  if (cold == 0) GTEST_SKIP() << "this file system keeps every page in memory";
  accept_all();
  auto id = send({file});
  auto [sent, received] = finish(id);
  EXPECT_EQ(sent.status, TransferStatus::completed());
  EXPECT_EQ(received.status, TransferStatus::completed());
  EXPECT_EQ(compare_trees(file, dest_ / "half-cold.bin"), "");
}

// The number goes before the extension, and the file already there keeps its name and its 3 bytes.
// Several paths have no common name to show, so the transfer is called by their count.
TEST_F(E2eNodes, SeveralPathsArriveAsItemsAndClashingNamesGetANumber) {
  write_pattern_file(src_ / "report.pdf", 1000, 5);
  write_pattern_file(src_ / "notes.txt", 10, 6);
  write_pattern_file(src_ / "folder" / "inner.txt", 20, 7);
  write_pattern_file(dest_ / "report.pdf", 3, 8);  // already there
  accept_all();
  auto id = send({src_ / "report.pdf", src_ / "notes.txt", src_ / "folder"});
  auto [sent, received] = finish(id);
  EXPECT_EQ(sent.root_name, "3 items");
  EXPECT_EQ(received.status, TransferStatus::completed());
  EXPECT_EQ(names_in(dest_),
            (std::vector<std::string>{"folder", "notes.txt", "report (2).pdf", "report.pdf"}));
  EXPECT_EQ(compare_trees(src_ / "report.pdf", dest_ / "report (2).pdf"), "");
  EXPECT_EQ(fs::file_size(dest_ / "report.pdf"), 3u);
  EXPECT_EQ(compare_trees(src_ / "folder", dest_ / "folder"), "");
}

// The clash here is within one transfer, not with what the destination held. The item listed first
// keeps its name and the second gets the number; for a folder the whole tree moves under it, so
// the two p.jpg never meet.
TEST_F(E2eNodes, TwoItemsOfOneNameArriveAsTwoItems) {
  write_pattern_file(src_ / "a" / "x.txt", 1000, 20);
  write_pattern_file(src_ / "b" / "x.txt", 2000, 21);
  write_pattern_file(src_ / "c" / "Album" / "p.jpg", 300, 22);
  write_pattern_file(src_ / "d" / "Album" / "p.jpg", 400, 23);
  accept_all();
  auto id = send(
      {src_ / "a" / "x.txt", src_ / "b" / "x.txt", src_ / "c" / "Album", src_ / "d" / "Album"});
  auto [sent, received] = finish(id);
  EXPECT_EQ(sent.status, TransferStatus::completed());
  EXPECT_EQ(received.status, TransferStatus::completed());
  EXPECT_EQ(names_in(dest_),
            (std::vector<std::string>{"Album", "Album (2)", "x (2).txt", "x.txt"}));
  EXPECT_EQ(compare_trees(src_ / "a" / "x.txt", dest_ / "x.txt"), "");
  EXPECT_EQ(compare_trees(src_ / "b" / "x.txt", dest_ / "x (2).txt"), "");
  EXPECT_EQ(compare_trees(src_ / "c" / "Album", dest_ / "Album"), "");
  EXPECT_EQ(compare_trees(src_ / "d" / "Album", dest_ / "Album (2)"), "");
  EXPECT_EQ(received.total_files, 4u);
}

// The sender's status carries the reason as text, and the receiver reports the same refusal in its
// offer event. A declined offer is worded as just "declined", without the prefix the other two
// have.
TEST_F(E2eNodes, RefusalsReachTheSenderWithTheirReason) {
  struct Case {
    RejectReason reason;
    std::string failed;
  };
  const Case cases[] = {
      {RejectReason::not_authorized(), "peer rejected the transfer: not authorized"},
      {RejectReason::declined(), "declined"},
      {RejectReason::too_large(), "peer rejected the transfer: transfer too large"},
  };
  // Guards `answer`, which the test changes between cases while the receiver's authorizer reads
  // it.
  std::mutex m;
  std::optional<RejectReason> answer;
  start([&](const OfferSummary&) {
    std::lock_guard lock(m);
    return Decision{Decision::Reject{*answer}};
  });
  // One file per case: the same file would give the same transfer id, whose earlier final event
  // the wait would find first.
  auto name = [](int i) { return std::to_string(i) + ".txt"; };
  int n = 0;
  for (const auto& c : cases) {
    auto file = src_ / name(++n);
    write_pattern_file(file, 10, 9);
    {
      std::lock_guard lock(m);
      answer = c.reason;
    }
    auto id = send({file});
    auto s = sender_->wait_final(id);
    ASSERT_TRUE(s) << c.failed;
    EXPECT_EQ(s->status, TransferStatus::failed(c.failed));
    // Matching the reason as well as the id ties the event to this case's answer.
    auto offer = receiver_->wait_for([&](const Event& e) {
      auto* o = std::get_if<Event::IncomingOffer>(&e.value);
      return o && o->id == id && o->reject_reason == c.reason;
    });
    EXPECT_TRUE(offer) << c.failed;
    sender_->node().forget_finished();
  }
  for (int i = 1; i <= n; ++i) EXPECT_FALSE(fs::exists(dest_ / name(i)));
}

// With a limit of 2, the first and second busy refusals are each followed by another try, and the
// third ends the transfer: three offers in all. Between tries the status tells the user that the
// sender is waiting.
TEST_F(E2eNodes, PeerBusyIsRetriedUntilTheLimit) {
  write_pattern_file(src_ / "a.txt", 10, 10);
  std::atomic<int> offers{0};
  start([&](const OfferSummary&) {
    ++offers;
    return Decision{Decision::Reject{RejectReason::busy()}};
  });
  // The sender gives up after its limit of busy refusals (shortened here).
  NodeConfig config = test_config();
  config.send.max_busy = 2;
  // Replaces the sender that `start` made, since the limit is part of a node's configuration. It
  // has to happen before `send`, or the transfer would belong to the node destroyed here.
  sender_.emplace(rt_.io(), config, std::make_shared<ScriptedAuthorizer>([](const OfferSummary&) {
                    return Decision{Decision::Reject{RejectReason::not_authorized()}};
                  }));
  auto id = send({src_ / "a.txt"});
  auto waiting = sender_->wait_for([&](const Event& e) {
    auto* p = std::get_if<Event::TransferProgress>(&e.value);
    return p && p->snapshot.status == TransferStatus::waiting_for_peer("peer busy; reconnecting");
  });
  EXPECT_TRUE(waiting);
  auto s = sender_->wait_final(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, TransferStatus::failed("peer stayed busy"));
  EXPECT_EQ(offers, 3);
}

// Follows the order the user would see: the sender learns that approval is pending, bytes arrive,
// and only the verdict moves the folder to its place. Waiting for the pending status first also
// makes sure that there is a verdict to give.
TEST_F(E2eNodes, ProvisionalAcceptanceLandsOnceApproved) {
  write_pattern_file(src_ / "folder" / "a.bin", 20ull << 20, 11);
  write_pattern_file(src_ / "folder" / "b.txt", 5, 12);
  start_asking();
  auto id = send({src_ / "folder"});
  auto pending = sender_->wait_for([&](const Event& e) {
    auto* p = std::get_if<Event::TransferProgress>(&e.value);
    return p && p->snapshot.id == id && p->snapshot.pending_approval;
  });
  EXPECT_TRUE(pending) << "the sender never saw the provisional acceptance";
  // Data flows into the holding folder before the user decides.
  auto moving = receiver_->wait_for([&](const Event& e) {
    auto* p = std::get_if<Event::TransferProgress>(&e.value);
    return p && p->snapshot.id == id && p->snapshot.bytes_done > 0;
  });
  EXPECT_TRUE(moving);
  EXPECT_FALSE(fs::exists(dest_ / "folder"));
  ASSERT_TRUE(answer(Verdict::Accept));
  auto [sent, received] = finish(id);
  EXPECT_EQ(sent.status, TransferStatus::completed());
  EXPECT_FALSE(sent.pending_approval);
  EXPECT_EQ(received.status, TransferStatus::completed());
  EXPECT_EQ(compare_trees(src_ / "folder", dest_ / "folder"), "");
}

// The two sides end differently: for the sender the transfer failed as declined, for the receiver
// it was cancelled. The half second afterwards gives a sender that wrongly tried again time to
// show itself.
TEST_F(E2eNodes, ProvisionalAcceptanceDeclinedEndsTheSender) {
  write_pattern_file(src_ / "a.bin", 64ull << 20, 13);
  start_asking();
  auto id = send({src_ / "a.bin"});
  EXPECT_TRUE(receiver_->wait_for([&](const Event& e) {
    auto* o = std::get_if<Event::IncomingOffer>(&e.value);
    return o && o->id == id;
  }));
  ASSERT_TRUE(answer(Verdict::Decline));
  auto [sent, received] = finish(id);
  EXPECT_EQ(sent.status, TransferStatus::failed("declined"));
  EXPECT_EQ(received.status, TransferStatus::cancelled());
  EXPECT_FALSE(fs::exists(dest_ / "a.bin"));
  std::this_thread::sleep_for(500ms);  // nothing comes back
  EXPECT_EQ(sender_->finals(id), 1);
  EXPECT_EQ(receiver_->finals(id), 1);
}

// A receiver of an older build refuses version 4: the sender offers again at 3 at once, and the
// transfer runs as version 3 does, where a user's answer comes before any data (no holding folder).
TEST_F(E2eNodes, SenderStepsDownToAnOlderReceiver) {
  // The step down leaves no trace in the events checked here, so the log is captured to see that
  // it took place.
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  wisko_base::log::add_sink(sink);
  write_pattern_file(src_ / "folder" / "a.bin", 5ull << 20, 16);
  write_pattern_file(src_ / "folder" / "b.txt", 7, 17);
  NodeConfig older = test_config();
  older.recv.highest_version = 3;
  start_asking(older);
  auto id = send({src_ / "folder"});
  auto asked = sender_->wait_for([&](const Event& e) {
    auto* p = std::get_if<Event::TransferProgress>(&e.value);
    return p && p->snapshot.id == id &&
           p->snapshot.status == TransferStatus::waiting_for_peer("waiting for acceptance");
  });
  EXPECT_TRUE(asked);
  // Absence cannot be waited for, so early data is given 300 ms to appear. Before the answer the
  // receiver may list no transfer at all or one at 0 bytes; both are right.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(receiver_->node().transfers().empty() ||
              receiver_->node().transfers()[0].bytes_done == 0)
      << "data flowed before the answer at version 3";
  ASSERT_TRUE(answer(Verdict::Accept));
  auto [sent, received] = finish(id);
  // The sink writes into `logged`, so it is removed before the text is read and before the stream
  // goes out of scope.
  wisko_base::log::remove_sink(sink);
  EXPECT_EQ(sent.status, TransferStatus::completed());
  EXPECT_EQ(received.status, TransferStatus::completed());
  EXPECT_EQ(compare_trees(src_ / "folder", dest_ / "folder"), "");
  EXPECT_EQ(asked_, 1) << "the refused version-4 offer never reaches the user";
  for (const auto& e : sender_->events()) {
    auto* p = std::get_if<Event::TransferProgress>(&e.value);
    EXPECT_FALSE(p && p->snapshot.pending_approval) << "provisional acceptance below version 4";
  }
  EXPECT_NE(logged.str().find("peer speaks an older protocol; retrying as v3"), std::string::npos)
      << logged.str();
  // The test's own authorizer creates this folder for each offer, so it exists even at version 3.
  // That it is empty shows that nothing was held there.
  EXPECT_TRUE(fs::is_empty(dest_ / ".wisko-pending" / id));
}

// A cancel on either side ends both, and the sender does not come back.
TEST_F(E2eNodes, CancelOnEitherSideSticks) {
  write_pattern_file(src_ / "sender-cancels.bin", 200ull << 20, 14);
  write_pattern_file(src_ / "receiver-cancels.bin", 200ull << 20, 15);
  accept_all();
  for (bool on_sender : {true, false}) {
    auto id = send({src_ / (on_sender ? "sender-cancels.bin" : "receiver-cancels.bin")});
    // Cancelling only once bytes have arrived makes sure that a running transfer is stopped, not
    // one still being offered. The 200 MiB leave time for that.
    ASSERT_TRUE(receiving(id));
    auto tid = *parse_hex16(id);
    EXPECT_TRUE(on_sender ? sender_->node().cancel(tid) : receiver_->node().cancel(tid));
    auto s = sender_->wait_final(id);
    ASSERT_TRUE(s);
    if (on_sender) {
      EXPECT_EQ(s->status, TransferStatus::cancelled());
    } else {
      // Final either way: by the receiver's close code, or by its refusal written before it.
      EXPECT_EQ(s->status.kind(), TransferStatus::Kind::Failed);
      EXPECT_NE(s->status.reason().find("cancelled"), std::string::npos) << s->status.reason();
      auto r = receiver_->wait_final(id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, TransferStatus::cancelled());
    }
    std::this_thread::sleep_for(700ms);  // longer than the sender's pause
    EXPECT_EQ(sender_->finals(id), 1);
    int offers = 0;
    // Coming back would mean a new offer under the same id, so exactly one may be seen. Offers
    // from the other round have another id and do not count.
    for (const auto& e : receiver_->events()) {
      auto* o = std::get_if<Event::IncomingOffer>(&e.value);
      offers += o && o->id == id;
    }
    EXPECT_EQ(offers, 1) << "the sender came back";
    sender_->node().forget_finished();
    receiver_->node().forget_finished();
    // Clears whatever the cancelled transfer left, so that the second round starts from an empty
    // destination.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
  }
}

}  // namespace
