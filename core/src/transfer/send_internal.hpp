#pragma once
// Shared by the two halves of the sending side (session and file workers); not a public header.

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "transfer/send.hpp"

namespace wisko_core::transfer {

// The text of a caught exception, for errors that must not cross a module boundary.
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

using wisko_base::until;

// What the file workers of one session share.
struct FileWork {
  wisko_p2p::Connection conn;
  std::shared_ptr<TransferState> state;
  std::shared_ptr<const SourceManifest> manifest;
  boost::asio::any_io_executor blocking;
  // Cancelled when a worker failed or the transfer was cancelled: the others stop at their next
  // wait on the network.
  wisko_base::CancellationToken abort;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent;
  std::shared_ptr<std::atomic<std::uint64_t>> files_sent;

  std::mutex mutex;  // guards `jobs`; held only to take or put back one job
  std::deque<FileJob> jobs;
};

// Runs `workers` workers over `work->jobs` until the queue is empty or one fails; the first
// error is kept and ends the others.
wisko_base::Task<wisko_base::Status> run_file_workers(std::shared_ptr<FileWork> work,
                                                      std::size_t workers);

}  // namespace wisko_core::transfer
