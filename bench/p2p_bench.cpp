// Moves bytes over one QUIC connection between two processes on loopback.
//   wisko-p2p-bench serve [THREADS]          prints "<id> <port>", then receives until stdin closes
//   wisko-p2p-bench send ID PORT BYTES STREAMS [THREADS]   prints "p2p_MBps=<n>"
// The receiver answers each stream with the byte count it got, so the sender's clock stops
// only once everything has arrived. Each side runs its executor on THREADS threads (default 2,
// as the node does).

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "wisko_base/async.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using wisko::Status;
using wisko::Task;
using namespace wisko_p2p;

class Sink : public ProtocolHandler {
 public:
  Task<Status> accept(Connection c) override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return Status{};
      asio::co_spawn(ex, drain(std::move(*s)), asio::detached);
    }
  }
  std::string_view name() const override { return "bench"; }

 private:
  static Task<void> drain(BiStream s) {
    std::vector<std::uint8_t> buf(256 << 10);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await s.recv.read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    std::uint8_t out[8];
    std::memcpy(out, &total, 8);
    co_await s.send.write_all(out);
    co_await s.send.finish();
  }
};

Task<std::uint64_t> send_stream(Connection c, std::uint64_t bytes) {
  auto s = co_await c.open_bi();
  if (!s) co_return 0;
  std::vector<std::uint8_t> buf(256 << 10);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::uint64_t done = 0; done < bytes;) {
    auto n = std::min<std::uint64_t>(buf.size(), bytes - done);
    if (!co_await s->send.write_all(std::span(buf).first(n))) co_return 0;
    done += n;
  }
  co_await s->send.finish();
  std::uint8_t in[8];
  if (!co_await s->recv.read_exact(in)) co_return 0;
  std::uint64_t got;
  std::memcpy(&got, in, 8);
  co_return got;
}

Task<int> sender(std::string id_text, std::uint16_t port, std::uint64_t bytes, int streams) {
  auto ex = co_await asio::this_coro::executor;
  auto id = EndpointId::parse(id_text);
  if (!id) {
    std::cerr << id.error().message() << "\n";
    co_return 2;
  }
  EndpointConfig cfg;
  auto ep = Endpoint::bind(ex, cfg);
  if (!ep) {
    std::cerr << ep.error().chain() << "\n";
    co_return 1;
  }
  EndpointAddr addr;
  addr.id = *id;
  addr.add(SocketAddr(asio::ip::address_v4::loopback(), port));
  auto conn = co_await (*ep)->connect(addr, "wisko/1");
  if (!conn) {
    std::cerr << "connect: " << conn.error().chain() << "\n";
    co_return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> total = 0;
  std::atomic<int> left = streams;
  wisko::Notify all_done;
  for (int i = 0; i < streams; ++i)
    asio::co_spawn(ex, send_stream(*conn, bytes / streams),
                   [&](std::exception_ptr, std::uint64_t got) {
                     total += got;
                     if (--left == 0) all_done.notify_one();
                   });
  co_await all_done.wait();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto st = conn->stats();
  co_await conn->close(0, "done");
  (*ep)->close();
  if (total != bytes / streams * streams) {
    std::cerr << "receiver got " << total.load() << " bytes\n";
    co_return 1;
  }
  std::printf("p2p_MBps=%.0f\n", static_cast<double>(total.load()) / secs / 1e6);
  std::fprintf(stderr, "%.2f s, rtt %lld us, %llu bytes sent on the wire\n", secs,
               static_cast<long long>(st.smoothed_rtt.count()),
               static_cast<unsigned long long>(st.bytes_sent));
  co_return 0;
}

}  // namespace

// Runs `io` on `threads` threads, the calling one included.
void run_on(asio::io_context& io, int threads) {
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // The node runs its executor on two threads.
  int threads = 2;
  if (mode == "serve" && argc == 3) threads = std::stoi(argv[2]);
  if (mode == "send" && argc == 7) threads = std::stoi(argv[6]);
  asio::io_context io;
  if (mode == "serve") {
    EndpointConfig cfg;
    auto ep = Endpoint::bind(io.get_executor(), cfg);
    if (!ep) {
      std::cerr << ep.error().chain() << "\n";
      return 1;
    }
    (*ep)->set_handler("wisko/1", std::make_shared<Sink>());
    std::cout << (*ep)->id().to_hex() << " " << (*ep)->port() << std::endl;
    std::thread stdin_watch([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      asio::post(io, [&] {
        (*ep)->close();
        io.stop();
      });
    });
    auto work = asio::make_work_guard(io);
    run_on(io, threads);
    stdin_watch.join();
    return 0;
  }
  if (mode == "send" && (argc == 6 || argc == 7)) {
    auto f = asio::co_spawn(io,
                            sender(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                                   std::stoull(argv[4]), std::stoi(argv[5])),
                            asio::use_future);
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { run_on(io, threads); });
    int rc = f.get();
    work.reset();
    io.stop();
    runner.join();
    return rc;
  }
  std::cerr << "usage: wisko-p2p-bench serve [THREADS] | send ID PORT BYTES STREAMS [THREADS]\n";
  return 2;
}
