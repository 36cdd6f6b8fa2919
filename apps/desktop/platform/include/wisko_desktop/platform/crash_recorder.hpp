#pragma once
// The crash recorder: when the process meets an error it cannot go on from (a failed fatal
// check, an exception nobody caught, a fatal signal), it leaves a report file for the next start
// to upload, then dies exactly as it would have without it (the earlier terminate handler runs,
// the signal's earlier action is restored and the signal raised again, so the exit status is the
// signal's).
//
// The report, rewritten whole by each crash:
//   {where}\n{message}\n\n{backtrace}
// where `where` is "{source file}:{line}" for a fatal check, "uncaught exception ({type})" for an
// exception and "signal {name}" for a signal; `message` is the check's text, the exception's
// what(), or the signal's description, and "panic (non-string payload)" when there is none; the
// backtrace is the failing thread's, one frame a line.
//
// The handlers use only async-signal-safe calls: the path and the fixed texts are prepared at
// installation and nothing is allocated when a crash is written. The first crash writes the
// report; a crash inside another thread's crash waits briefly for it and writes nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace wisko_desktop::platform {

// The message of a crash that carries none.
inline constexpr std::string_view kNoCrashMessage = "panic (non-string payload)";

// Installs the recorder for `report_file` (whose folder may not exist yet: a crash before it is
// made writes nothing). Keeps the terminate handler and the signal actions it replaces, and gives
// the installing thread an alternate signal stack so that a stack overflow is recorded too.
// Called once per process, early; a later call only changes the file.
void install_panic_recorder(const std::filesystem::path& report_file);

// A thread that runs `body` with an alternate signal stack of its own (freed when it ends), so
// that a stack overflow on it is recorded too: a handler cannot run on the stack that
// overflowed. Every long-lived thread of the program starts this way.
std::thread crash_recorded_thread(std::function<void()> body);

// Records `message` at `where` and ends the process by SIGABRT. For broken invariants only: what
// a peer, a file or the user can cause is an error value, never this.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// `fatal` unless `holds`.
inline void fatal_check(bool holds, std::string_view message,
                        std::source_location where = std::source_location::current()) {
  if (!holds) [[unlikely]]
    fatal(message, where);
}

// The report an earlier run left: its text; nothing when there is none, it cannot be read, it is
// not UTF-8 or it is implausibly large (over 1 MiB).
std::optional<std::string> read_last_panic(const std::filesystem::path& report_file);

// Deletes the report once it has been delivered; false when it could not be deleted (a report
// already gone counts as deleted).
bool remove_last_panic(const std::filesystem::path& report_file);

}  // namespace wisko_desktop::platform
