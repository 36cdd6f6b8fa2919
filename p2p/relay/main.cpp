// wisko-relay: the relay server program.
//   wisko-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE] [--stun ADDR:PORT|off]
//               [--max-queue-bytes N] [--rate-bytes-per-sec N] [--max-clients N]
//               [--max-unproven N] [--max-unproven-per-address N] [--auth-timeout-ms N]
//               [--threads N]
// Without a certificate it serves plain TCP, and then only on a loopback address (for tests).
// It answers STUN Binding requests on UDP, by default on the listen address's host at port 3478,
// where endpoints ask for their outside address.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay_server.hpp"
#include "wisko_base/log.hpp"
#include "wisko_p2p/addr.hpp"
#include "wisko_p2p/stun.hpp"

namespace {

namespace asio = boost::asio;

// Turns the command line into the options of one relay server, runs it on a pool of threads and
// ends it on SIGINT or SIGTERM. Options are gathered first and completed after the last argument,
// so their order does not matter. The server is then started on the io_context, but its coroutines
// make no progress until main and the extra threads call run(). Exit codes tell the stages apart:
// 2 for a bad command line, 1 when the server cannot start, 0 after --help or a stop.
const wisko_base::log::Logger kLog("wisko_p2p::relay");

constexpr const char* kUsage =
    "usage: wisko-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE]\n"
    "                   [--stun ADDR:PORT|off] [--max-queue-bytes N] [--rate-bytes-per-sec N]\n"
    "                   [--max-clients N] [--max-unproven N] [--max-unproven-per-address N]\n"
    "                   [--auth-timeout-ms N] [--threads N]\n"
    "\n"
    "  --listen ADDR:PORT      relay clients connect here (TCP)\n"
    "  --tls-cert, --tls-key   the server's certificate chain and key (PEM); without them only\n"
    "                          plain TCP on a loopback address\n"
    "  --stun ADDR:PORT|off    answer STUN Binding requests on UDP here (default: the listen\n"
    "                          address's host, port 3478, where endpoints look for it)\n"
    "  --max-queue-bytes N     bytes queued for one client beyond which its datagrams drop\n"
    "  --rate-bytes-per-sec N  what one client may send (0: no limit)\n"
    "  --max-clients N         clients that have proven their key (default 10000)\n"
    "  --max-unproven N        connections still to prove their key (default 512); more are\n"
    "                          closed at once\n"
    "  --max-unproven-per-address N\n"
    "                          of those, from one IPv4 address or IPv6 /64 (default 16)\n"
    "  --auth-timeout-ms N     time a connection has to prove its key (default 5000)\n"
    "  (each connection takes a descriptor: the limit of open files must exceed\n"
    "  max-clients + max-unproven)\n"
    "  --threads N             threads serving clients (default 2)\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// True only when the whole text is a decimal number that fits 64 bits. Empty text, a sign or an
// overflow fails in from_chars; "64k" parses as 64 but leaves the end pointer at the k, so it
// fails too. `out` may have been written even then, so use it only after true.
bool parse_number(std::string_view text, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  const char* filter = std::getenv("WISKO_LOG");
  wisko_base::log::init(filter ? filter : "wisko_p2p::relay=info,warn");

  wisko_p2p::relay::ServerOptions options;
  std::uint64_t threads = 2;
  bool have_listen = false, stun_off = false;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto name = args[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option past this point takes a value, so a name in last place is an error.
    if (i + 1 >= args.size()) return usage();
    auto value = args[++i];
    std::uint64_t n = 0;
    if (name == "--listen") {
      auto addr = wisko_p2p::parse_socket_addr(value);
      if (!addr) {
        std::fprintf(stderr, "wisko-relay: %s\n", addr.error().message().c_str());
        return 2;
      }
      // Whether plain TCP may use this address is left to Server::start: the certificate options
      // may still follow.
      options.listen = {addr->address(), addr->port()};
      have_listen = true;
    } else if (name == "--stun") {
      // The last --stun wins: an address after "off" turns STUN on again, and "off" after an
      // address is settled below the loop.
      stun_off = value == "off";
      if (!stun_off) {
        auto addr = wisko_p2p::parse_socket_addr(value);
        if (!addr) {
          std::fprintf(stderr, "wisko-relay: --stun: %s\n", addr.error().message().c_str());
          return 2;
        }
        options.stun = boost::asio::ip::udp::endpoint(addr->address(), addr->port());
      }
    } else if (name == "--tls-cert") {
      options.tls_cert_file = std::string(value);
    } else if (name == "--tls-key") {
      options.tls_key_file = std::string(value);
    } else if (name == "--max-queue-bytes" && parse_number(value, n) && n > 0) {
      // parse_number must come first in the condition, as it sets the `n` compared after it. A
      // value that fails falls through the remaining branches to usage(), as an unknown name does.
      options.max_queued_bytes = n;
    } else if (name == "--rate-bytes-per-sec" && parse_number(value, n)) {
      options.rate_bytes_per_sec = n;  // 0: no rate limit
    } else if (name == "--max-clients" && parse_number(value, n) && n > 0) {
      options.max_clients = n;
    } else if (name == "--max-unproven" && parse_number(value, n) && n > 0) {
      options.max_unproven = n;
    } else if (name == "--max-unproven-per-address" && parse_number(value, n) && n > 0) {
      options.max_unproven_per_address = n;
    } else if (name == "--auth-timeout-ms" && parse_number(value, n) && n > 0 && n <= 600'000) {
      options.auth_timeout = std::chrono::milliseconds(n);
    } else if (name == "--threads" && parse_number(value, n) && n > 0 && n <= 64) {
      threads = n;
    } else {
      return usage();
    }
  }
  if (!have_listen) return usage();
  if (stun_off) {
    options.stun.reset();
  } else if (!options.stun) {
    options.stun =
        boost::asio::ip::udp::endpoint(options.listen.address(), wisko_p2p::stun::kDefaultPort);
  }

  asio::io_context io;
  // Sockets are bound in here, so a port in use is reported before any thread exists.
  auto server = wisko_p2p::relay::Server::start(io, options);
  if (!server) {
    std::fprintf(stderr, "wisko-relay: %s\n", server.error().chain().c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    // Read before stop(), which cuts off clients still authenticating, and those would be counted
    // as failures. stop() does not wait for its posted close when called from an io thread, as
    // here; with one thread that wait would never end.
    auto st = (*server)->stats();
    kLog.info("relay stopping: {} datagrams delivered, {} dropped, {} refused connections",
              st.delivered, st.dropped, st.auth_failures);
    (*server)->stop();
    // Connections close at once; this only bounds a close that does not finish.
    grace.expires_after(std::chrono::seconds(2));
    grace.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread serves too: --threads 2 adds one thread here.
  for (std::uint64_t i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  // The handlers hold main's locals by reference, so all threads must end before main returns.
  for (auto& t : pool) t.join();
  return 0;
}
