#pragma once
// The sending session's fixture: a scripted receiver over real QUIC on 127.0.0.1 for each test,
// what it saw of the sender, and the replies a real receiver gives.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
#include "manifest.hpp"
#include "protocol.hpp"
#include "quic/scripted.hpp"
#include "transfer/send.hpp"

namespace wisko_core::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::Status;
using wisko_base::Task;
using wisko_p2p::BiStream;
using wisko_p2p::CloseInfo;
using wisko_p2p::Connection;
using wisko_p2p::Endpoint;
using wisko_p2p::EndpointAddr;

using wisko_test::FnHandler;

inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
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

inline Task<wisko_base::Result<FileSeen>> read_file_stream(BiStream& s) {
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

inline bool closed_with(const CloseInfo& info, std::uint64_t code, std::string_view reason) {
  return info.kind == CloseInfo::Kind::Application && info.code == code && info.reason == reason;
}

}  // namespace wisko_core::transfer
