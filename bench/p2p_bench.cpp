// Moves bytes over one QUIC connection between two processes on loopback (or, given a host, between
// network namespaces; given a relay URL, through that relay alone).
//   wisko-p2p-bench serve [RELAY_URL]        prints "<id> <port>" (once the relay is in its
//                                            record), then receives until stdin closes
//   wisko-p2p-bench send ID PORT BYTES STREAMS [HOST [RELAY_URL]]   prints "p2p_MBps=<n>"
// The receiver answers each stream with the byte count it got, so the sender's clock stops
// only once everything has arrived. Each side runs its executor on two threads, as the node does.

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
#include "wisko_base/heap.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using wisko_base::Status;
using wisko_base::Task;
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

Task<int> sender(std::string id_text, std::uint16_t port, std::uint64_t bytes, int streams,
                 std::string host, std::string relay) {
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
  if (!relay.empty()) {
    auto url = RelayUrl::parse(relay);
    if (!url) {
      std::cerr << url.error().message() << "\n";
      co_return 2;
    }
    addr.add(*url);
  } else {
    addr.add(SocketAddr(asio::ip::make_address(host), port));
  }
  auto conn = co_await (*ep)->connect(addr, "wisko/1");
  if (!conn) {
    std::cerr << "connect: " << conn.error().chain() << "\n";
    co_return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> total = 0;
  std::atomic<int> left = streams;
  wisko_base::Notify all_done;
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
  std::fprintf(stderr, "%.2f s, rtt %lld us, %llu bytes sent on the wire, %llu relayed\n", secs,
               static_cast<long long>(st.smoothed_rtt.count()),
               static_cast<unsigned long long>(st.bytes_sent),
               static_cast<unsigned long long>(st.bytes_relayed));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  wisko_base::keep_freed_heap_memory();
  std::string mode = argc > 1 ? argv[1] : "";
  // Standard output carries this program's own lines.
  wisko_base::log::set_destination(wisko_base::log::Destination::standard_error);
  wisko_base::log::init_from_env();
  asio::io_context io(2);
  if (mode == "serve") {
    EndpointConfig cfg;
    if (argc > 2) {
      auto url = RelayUrl::parse(argv[2]);
      if (!url) {
        std::cerr << url.error().message() << "\n";
        return 2;
      }
      cfg.relays = RelayChoice::custom({*url});
    }
    auto ep = Endpoint::bind(io.get_executor(), cfg);
    if (!ep) {
      std::cerr << ep.error().chain() << "\n";
      return 1;
    }
    (*ep)->set_handler("wisko/1", std::make_shared<Sink>());
    auto work = asio::make_work_guard(io);
    // Two threads, as on the sending side: a relay connection's TLS runs beside the endpoint.
    std::thread runner([&] { io.run(); });
    std::thread helper([&] { io.run(); });
    for (int i = 0; i < 200 && argc > 2 && (*ep)->addr().relay_urls().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    stdin_watch.join();
    work.reset();
    runner.join();
    helper.join();
    return 0;
  }
  if (mode == "send" && argc >= 6 && argc <= 8) {
    auto f = asio::co_spawn(
        io,
        sender(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), std::stoull(argv[4]),
               std::stoi(argv[5]), argc > 6 ? argv[6] : "127.0.0.1", argc > 7 ? argv[7] : ""),
        asio::use_future);
    // A second thread lets a relay connection's TLS run beside the endpoint's own work.
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    return f.get();
  }
  std::cerr << "usage: wisko-p2p-bench serve [RELAY_URL] | send ID PORT BYTES STREAMS [HOST "
               "[RELAY_URL]]\n";
  return 2;
}
