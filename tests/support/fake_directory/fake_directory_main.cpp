// wisko-fake-directory: the fake directory service keeping one account on 127.0.0.1, for running
// the desktop application against it by hand (scripts/run starts it). State lives in memory;
// SIGTERM or SIGINT ends it.
//
//   wisko-fake-directory [--port N]     N = 0 (the default): a port of the system's choosing
//
// Standard output: "listening http://127.0.0.1:<port>" once it listens, then one line per
// sign-in with the address that approves it.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "fake_directory/account_keeping.hpp"

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: wisko-fake-directory [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else {
      return usage();
    }
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || end != value.data() + value.size() || port > 65535) return usage();
  }

  // Blocked before the server's thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<wisko_test::FakeDirectory> directory;
  try {
    wisko_test::FakeDirectoryOptions options;
    options.port = static_cast<std::uint16_t>(port);
    options.record = false;
    directory = wisko_test::FakeDirectory::start_with(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wisko-fake-directory: cannot listen on 127.0.0.1:%u: %s\n", port,
                 e.what());
    return 1;
  }
  wisko_test::AccountKeepingOptions keeping;
  keeping.log = say;
  auto account = wisko_test::AccountKeeping::attach(*directory, std::move(keeping));
  say("listening " + directory->base_url());

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
