#include "wisko_desktop/platform/crash_recorder.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "wisko_base/signal_stack.hpp"
#include "wisko_desktop/platform/data_folder.hpp"
#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::platform {

namespace {

// Process-wide by nature: signal handlers and the terminate handler have no context to carry.
constexpr std::size_t kPathCapacity = 4096;
char g_paths[2][kPathCapacity];
std::atomic<const char*> g_path{nullptr};
std::atomic<int> g_next_path{0};

enum : int { kIdle = 0, kWriting = 1, kWritten = 2 };
std::atomic<int> g_report_state{kIdle};

std::terminate_handler g_previous_terminate = nullptr;

struct FatalSignal {
  int number;
  const char* where;
  const char* message;
};
constexpr FatalSignal kSignals[] = {
    {SIGSEGV, "signal SIGSEGV", "segmentation fault"},
    {SIGBUS, "signal SIGBUS", "bus error"},
    {SIGFPE, "signal SIGFPE", "arithmetic exception"},
    {SIGILL, "signal SIGILL", "illegal instruction"},
    {SIGABRT, "signal SIGABRT", "aborted"},
};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_previous_actions[kSignalCount];
std::atomic<bool> g_signals_installed{false};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
void write_text(int fd, std::string_view text) { write_all(fd, text.data(), text.size()); }

// Decimal text of `value` into `buffer`, without allocating.
std::string_view decimal(unsigned long value, char (&buffer)[24]) {
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && p > buffer);
  return {p, static_cast<std::size_t>(end - p)};
}

std::string_view hexadecimal(std::uintptr_t value, char (&buffer)[24]) {
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0 && p > buffer + 2);
  *--p = 'x';
  *--p = '0';
  return {p, static_cast<std::size_t>(end - p)};
}

// True for the caller that gets to write the report. Another crash that comes while a report is
// being written gives it a moment to finish, so that the process does not die under it.
bool claim_report() {
  int expected = kIdle;
  if (g_report_state.compare_exchange_strong(expected, kWriting)) return true;
  for (int i = 0; i < 200 && g_report_state.load() == kWriting; ++i) {
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// Writes the report; the parts of `where` and `message` are joined as they are.
void write_report(std::initializer_list<std::string_view> where,
                  std::initializer_list<std::string_view> message) {
  const char* path = g_path.load();
  if (path != nullptr) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      for (auto part : where) write_text(fd, part);
      write_text(fd, "\n");
      for (auto part : message) write_text(fd, part);
      write_text(fd, "\n\n");
      void* frames[128];
      int count = ::backtrace(frames, 128);
      ::backtrace_symbols_fd(frames, count, fd);
      ::fsync(fd);
      ::close(fd);
    }
  }
  g_report_state.store(kWritten);
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
  int saved_errno = errno;
  std::size_t index = 0;
  while (index < kSignalCount && kSignals[index].number != number) ++index;
  if (index == kSignalCount) return;
  const FatalSignal& signal = kSignals[index];
  if (claim_report()) {
    char buffer[24];
    bool has_address = (number == SIGSEGV || number == SIGBUS) && info != nullptr;
    std::string_view address =
        has_address ? hexadecimal(reinterpret_cast<std::uintptr_t>(info->si_addr), buffer)
                    : std::string_view();
    write_report({signal.where}, {signal.message, has_address ? " at " : "", address});
  }
  // Hand the signal to what was there before us and raise it again: it is blocked while this
  // handler runs, so it lands as soon as the handler returns (a fault would also recur).
  ::sigaction(number, &g_previous_actions[index], nullptr);
  ::raise(number);
  errno = saved_errno;
}

void on_terminate() {
  if (claim_report()) {
    std::string_view message = kNoCrashMessage;
    std::string_view type = "unknown type";
    char* demangled = nullptr;
    if (std::exception_ptr current = std::current_exception()) {
      if (const std::type_info* info = abi::__cxa_current_exception_type()) {
        int status = 0;
        demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
        type = demangled != nullptr ? demangled : info->name();
      }
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        if (e.what() != nullptr && e.what()[0] != '\0') message = e.what();
      } catch (...) {
      }
      write_report({"uncaught exception (", type, ")"}, {message});
    } else {
      write_report({"terminate called without an active exception"}, {message});
    }
    std::free(demangled);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_recorder(const std::filesystem::path& report_file) {
  const std::string& text = report_file.native();
  if (text.size() < kPathCapacity) {
    // Two buffers, so that a crash while the path changes still reads a whole one.
    int slot = g_next_path.fetch_add(1) % 2;
    std::memcpy(g_paths[slot], text.c_str(), text.size() + 1);
    g_path.store(g_paths[slot]);
  }
  if (g_signals_installed.exchange(true)) return;

  // The first backtrace loads the unwinder, which allocates: do it now, not in a handler.
  void* frames[4];
  ::backtrace(frames, 4);
  wisko_base::give_this_thread_a_signal_stack();

  g_previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i].number, &action, &g_previous_actions[i]);
  }
}

std::thread crash_recorded_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    wisko_base::give_this_thread_a_signal_stack();
    body();
  });
}

void fatal(std::string_view message, std::source_location where) {
  if (message.empty()) message = kNoCrashMessage;
  char line_buffer[24];
  std::string_view line = decimal(where.line(), line_buffer);
  if (claim_report()) write_report({where.file_name(), ":", line}, {message});
  // What the default would show, for whoever reads standard error.
  write_text(STDERR_FILENO, "fatal error at ");
  write_text(STDERR_FILENO, where.file_name());
  write_text(STDERR_FILENO, ":");
  write_text(STDERR_FILENO, line);
  write_text(STDERR_FILENO, ": ");
  write_text(STDERR_FILENO, message);
  write_text(STDERR_FILENO, "\n");
  std::abort();
}

std::optional<std::string> read_last_panic(const std::filesystem::path& report_file) {
  auto content = read_file_bounded(report_file, 1024 * 1024);
  if (!content || !*content || !is_valid_utf8(**content)) return std::nullopt;
  return std::move(**content);
}

bool remove_last_panic(const std::filesystem::path& report_file) {
  return ::unlink(report_file.c_str()) == 0 || errno == ENOENT;
}

}  // namespace wisko_desktop::platform
