// Sending files: the jobs left after an acceptance, the workers that take them, and one file per
// QUIC stream with its whole-file BLAKE3 digest.

#include <blake3.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "partial_fs.hpp"
#include "pool.hpp"
#include "send_internal.hpp"
#include "wisko_core/util.hpp"

namespace wisko_core::transfer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using wisko_base::Error;
using wisko_base::Result;
using wisko_base::Status;
using wisko_base::Task;
using Kind = wisko_base::Error::Kind;

FileJobs plan_file_jobs(const Manifest& manifest, const std::vector<ResumeEntry>& resume) {
  struct Held {
    std::uint64_t offset = 0;
    bool complete = false;
  };
  std::vector<Held> table(manifest.files.size());
  for (const ResumeEntry& e : resume) {
    if (e.index < table.size()) table[e.index] = {e.offset, e.complete};
  }
  FileJobs out;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint64_t size = manifest.files[i].size;
    if (table[i].complete) {
      out.bytes_done += size;
      ++out.files_done;
      continue;
    }
    std::uint64_t offset = table[i].offset > size ? 0 : table[i].offset;
    out.jobs.push_back({offset, i, false});
    out.bytes_done += offset;
  }
  return out;
}

std::size_t worker_count(std::size_t jobs, std::uint64_t parallel) {
  std::uint64_t n =
      std::min<std::uint64_t>(std::max<std::size_t>(jobs, 1), std::max<std::uint64_t>(parallel, 1));
  return static_cast<std::size_t>(n);
}

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// A read of the file to send failed: trying again cannot help.
Error read_failure(int err) { return Error(Kind::LocalIo, system_text(err)); }
Error open_failure(int err, const std::string& shown) {
  return Error(Kind::LocalIo, system_text(err)).context("opening " + shown);
}
// The file no longer matches its manifest entry.
Error changed(const std::string& shown, std::string_view how) {
  return Error(Kind::Permanent, shown + std::string(how));
}
Error stopped() { return Error(Kind::Cancelled, "cancelled"); }
// A step on the network failed: the abort's doing when it is set (see `run_file_workers`).
Error on_network(const FileWork& work, Error e) {
  return work.abort.is_cancelled() ? stopped() : std::move(e);
}

using nofollow::Fd;

// One blocking step on the pool: reads up to `want` bytes into `buf` and feeds them to the hash.
// `n` is the count read (0 at the end of the file); `err` is errno after a failed read.
struct ReadStep {
  std::size_t n = 0;
  int err = 0;
};

// `flags` are preadv2's: RWF_NOWAIT reads only what the page cache holds (EAGAIN when none of
// it is there); 0 is a plain read.
ReadStep read_and_hash(int fd, std::uint8_t* buf, std::size_t want, blake3_hasher* hasher,
                       int flags = 0) {
  iovec into{buf, want};
  ssize_t n;
  do {
    n = ::preadv2(fd, &into, 1, -1, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, errno};
  if (n > 0) blake3_hasher_update(hasher, buf, static_cast<std::size_t>(n));
  return {static_cast<std::size_t>(n), 0};
}

// The hash of the part the receiver already holds is read in blocking steps of this size, so
// that a cancel is seen between them.
constexpr std::uint64_t kPrefixStep = 64ull << 20;

Error write_failure(const Error& e) { return Error("stream write: " + e.message()); }

// A big file is read, hashed and written to its stream piece by piece on the connection's own
// threads, where the stream's bytes are packetised: what the page cache holds is read there
// without waiting (preadv2 with RWF_NOWAIT), and only a piece the disk must deliver goes to the
// pool. Handing every piece to a pool thread made the whole transfer a third slower than the
// connection alone: each piece was then written by one core and encrypted by another, and a
// sleeping pool thread had to be woken for it.
struct Source {
  Source() { blake3_hasher_init(&hasher); }
  Fd fd;
  blake3_hasher hasher;
  std::vector<std::uint8_t> buffer;
  bool cache_reads = true;  // false once the file system refuses reads that do not wait
};

// The next piece of up to `want` bytes, read and hashed: from memory where it is there, on the
// pool where it must come from the disk.
Task<ReadStep> next_piece(FileWork& work, Source& src, std::size_t want) {
  if (src.cache_reads) {
    ReadStep step = read_and_hash(src.fd.get(), src.buffer.data(), want, &src.hasher, RWF_NOWAIT);
    if (step.err != EAGAIN && step.err != EOPNOTSUPP && step.err != EINVAL) co_return step;
    // A file system without such reads would refuse every one of them.
    if (step.err != EAGAIN) src.cache_reads = false;
  }
  co_return co_await on_pool(work.blocking, [&src, want] {
    return read_and_hash(src.fd.get(), src.buffer.data(), want, &src.hasher);
  });
}

// Sends `remaining` bytes of `src` from where its file position is; stops at a failed or empty
// read, a failed write or a cancel of the transfer.
Task<Status> pump(FileWork& work, wisko_p2p::SendStream& send, Source& src, std::uint64_t remaining,
                  const std::string& shown) {
  TransferState& state = *work.state;
  while (remaining > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPieceSize));
    ReadStep step = co_await next_piece(work, src, want);
    if (step.err != 0) co_return wisko_base::fail(read_failure(step.err));
    if (step.n == 0) co_return wisko_base::fail(changed(shown, " changed while sending"));
    if (state.cancel.is_cancelled()) co_return wisko_base::fail(stopped());
    auto wrote = co_await send.write_all(std::span(src.buffer.data(), step.n));
    if (!wrote) co_return wisko_base::fail(on_network(work, write_failure(wrote.error())));
    remaining -= step.n;
    state.add_bytes(step.n);
    if (work.bytes_sent) *work.bytes_sent += step.n;
  }
  co_return Status{};
}

// The pump, ended early by the session's abort.
Task<Status> pump_until_abort(FileWork& work, wisko_p2p::SendStream& send, Source& src,
                              std::uint64_t remaining, const std::string& shown) {
  auto pumped = co_await until(pump(work, send, src, remaining, shown), work.abort);
  if (!pumped) co_return wisko_base::fail(stopped());
  co_return std::move(*pumped);
}

// The folder of the small file read last, kept open for those after it in the same folder: each
// is then opened by its name, not by a whole path walked again from the root.
class FolderCache {
 public:
  // Blocking: opens `source` for reading; -1 with errno set when that fails.
  int open(const std::filesystem::path& source) {
    const std::string& full = source.native();
    const auto slash = full.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == full.size())
      return ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string_view folder(full.data(), slash);
    if (!fd_ || folder != path_) {
      path_.assign(folder);
      fd_ = Fd(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      // The open of the file itself then says what is wrong.
      if (!fd_) return ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    }
    return ::openat(fd_.get(), full.c_str() + slash + 1, O_RDONLY | O_CLOEXEC);
  }

 private:
  std::string path_;
  Fd fd_;
};

// A file of at most one piece, read and hashed in one blocking step into `out` (its capacity
// reused): what its stream carries, the header, the bytes from `offset` to `size` and the digest
// of the whole.
Status read_small(FolderCache& folders, std::vector<std::uint8_t>& out, const TransferId& id,
                  const std::filesystem::path& source, std::uint64_t offset, std::uint64_t size,
                  std::uint32_t index) {
  out.clear();
  WISKO_TRY(encode_frame(out, FileHeader{id, index, offset}));
  auto shown = [&] { return utf8_lossy(source.native()); };
  Fd file(folders.open(source));
  if (!file) return wisko_base::fail(open_failure(errno, shown()));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(size) + BLAKE3_OUT_LEN);
  for (std::uint64_t at = 0; at < size;) {
    ReadStep r = read_and_hash(file.get(), out.data() + start + at,
                               static_cast<std::size_t>(size - at), &hasher);
    if (r.err != 0) return wisko_base::fail(read_failure(r.err));
    if (r.n == 0)
      return wisko_base::fail(
          changed(shown(), at < offset ? " shrank on disk" : " changed while sending"));
    at += r.n;
  }
  // What the receiver holds was only hashed.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(start),
            out.begin() + static_cast<std::ptrdiff_t>(start + offset));
  blake3_hasher_finalize(&hasher, out.data() + out.size() - BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
  return {};
}

// The steps of a worker on the network are not raced with the abort one by one: the abort
// cancels the worker's waits through its cancellation slot, and each step looks at the abort
// before it starts.

// Reads the receiver's verdict on the digest of the file sent on `stream`.
Task<Result<bool>> read_ack(FileWork& work, wisko_p2p::BiStream& stream, std::uint32_t index) {
  if (work.abort.is_cancelled()) co_return wisko_base::fail(stopped());
  // The acknowledgement is all the receiver writes on the stream.
  auto ack = co_await read_last_frame<FileAck>(stream.recv);
  if (!ack) co_return wisko_base::fail(on_network(work, std::move(ack).error()));
  FileAck got = std::move(*ack);
  // An acknowledgement for another file would let a file go unverified.
  if (got.index != index) co_return wisko_base::fail("protocol error: FileAck for wrong file");
  co_return got.ok;
}

// Ends the sending direction. Finishing never waits: done at once, so that the end follows the
// last bytes closely. A receiver that has read the digest may already have acknowledged and let
// go of the stream, so a failed finish is not the file's failure: the acknowledgement, read
// next, tells how it went (and fails in turn when the stream is really gone).
Task<Status> finish(wisko_p2p::BiStream& stream) {
  (void)co_await stream.send.finish();
  co_return Status{};
}

Task<Result<wisko_p2p::BiStream>> open_stream(FileWork& work) {
  if (work.abort.is_cancelled()) co_return wisko_base::fail(stopped());
  auto opened = co_await work.conn.open_bi();
  if (!opened)
    co_return wisko_base::fail(
        on_network(work, Error("open file stream: " + opened.error().message())));
  co_return std::move(*opened);
}

// A file that fits in one piece, read beforehand (`read_small`): its header, bytes and digest go
// out in one write.
Task<Result<wisko_p2p::BiStream>> send_small(FileWork& work, std::span<const std::uint8_t> bytes,
                                             std::uint64_t remaining) {
  TransferState& state = *work.state;
  auto opened = co_await open_stream(work);
  auto stream = WISKO_CO_TRY(std::move(opened));
  if (work.abort.is_cancelled()) co_return wisko_base::fail(stopped());
  auto wrote = co_await stream.send.write_all(bytes);
  if (!wrote) co_return wisko_base::fail(on_network(work, write_failure(wrote.error())));
  state.add_bytes(remaining);
  if (work.bytes_sent) *work.bytes_sent += remaining;
  if (work.files_sent && remaining > 0) ++*work.files_sent;
  auto finished = co_await finish(stream);
  WISKO_CO_TRY(std::move(finished));
  co_return std::move(stream);
}

// Sends file `index`, larger than one piece, from `offset` on a new stream, up to its end; the
// stream then waits for the receiver's verdict on the digest.
Task<Result<wisko_p2p::BiStream>> send_file(FileWork& work, const std::filesystem::path& source,
                                            std::uint64_t offset, std::uint64_t size,
                                            std::uint32_t index) {
  TransferState& state = *work.state;
  const std::string shown = utf8_lossy(source.native());

  auto opened = co_await open_stream(work);
  wisko_p2p::BiStream stream = WISKO_CO_TRY(std::move(opened));

  auto header =
      co_await until(write_frame(stream.send, FileHeader{state.id, index, offset}), work.abort);
  if (!header) co_return wisko_base::fail(stopped());
  if (!*header) co_return wisko_base::fail(on_network(work, std::move(*header).error()));

  Fd file;
  int open_err = 0;
  std::tie(file, open_err) = co_await on_pool(work.blocking, [&source] {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    return std::pair<Fd, int>(Fd(fd), fd < 0 ? errno : 0);
  });
  if (!file) co_return wisko_base::fail(open_failure(open_err, shown));

  Source src;
  src.fd = std::move(file);
  src.buffer.resize(kPieceSize);

  // What the receiver holds is only hashed: the digest covers the whole file.
  for (std::uint64_t hashed = 0; hashed < offset;) {
    if (work.abort.is_cancelled()) co_return wisko_base::fail(stopped());
    std::uint64_t step_end = std::min(offset, hashed + kPrefixStep);
    auto step = co_await on_pool(work.blocking, [&] {
      ReadStep total;
      while (hashed < step_end) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(step_end - hashed, kPieceSize));
        ReadStep r = read_and_hash(src.fd.get(), src.buffer.data(), want, &src.hasher);
        if (r.err != 0 || r.n == 0) return r;
        hashed += r.n;
        total.n += r.n;
      }
      return total;
    });
    if (step.err != 0) co_return wisko_base::fail(read_failure(step.err));
    if (step.n == 0 && hashed < offset)
      co_return wisko_base::fail(changed(shown, " shrank on disk"));
  }

  // Only the recorded size is sent, whatever the file holds now.
  if (std::uint64_t remaining = size - offset; remaining > 0) {
    auto pumped = co_await pump_until_abort(work, stream.send, src, remaining, shown);
    WISKO_CO_TRY(std::move(pumped));
    if (work.files_sent) ++*work.files_sent;
  }

  // The pump has hashed the last piece.
  auto& hasher = src.hasher;
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  if (work.abort.is_cancelled()) co_return wisko_base::fail(stopped());
  auto wrote = co_await stream.send.write_all(digest);
  if (!wrote) co_return wisko_base::fail(on_network(work, write_failure(wrote.error())));
  auto finished = co_await finish(stream);
  WISKO_CO_TRY(std::move(finished));
  co_return std::move(stream);
}

void lower_bytes_done(TransferState& state, std::uint64_t n) {
  std::uint64_t cur = state.bytes_done.load();
  while (!state.bytes_done.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

// A file sent in full whose acknowledgement is still to be read.
struct Unread {
  wisko_p2p::BiStream stream;
  FileJob job;
};

// Reads the receiver's verdict on a sent file and acts on it: counted when verified, queued
// again from its start after the other jobs when refused the first time, fatal the second time.
Task<Status> settle(FileWork& work, Unread sent) {
  auto acked = co_await read_ack(work, sent.stream, sent.job.index);
  bool ok = WISKO_CO_TRY(std::move(acked));
  TransferState& state = *work.state;
  if (ok) {
    ++state.files_done;
    co_return Status{};
  }
  if (sent.job.retried) {
    co_return wisko_base::fail(
        Kind::Permanent, "file " + std::to_string(sent.job.index) + " failed verification twice");
  }
  lower_bytes_done(state, work.manifest->manifest.files[sent.job.index].size);
  std::lock_guard lock(work.mutex);
  work.jobs.push_back({0, sent.job.index, true});
  co_return Status{};
}

std::optional<FileJob> take_job(FileWork& work) {
  std::lock_guard lock(work.mutex);
  if (work.jobs.empty()) return std::nullopt;
  FileJob job = work.jobs.front();
  work.jobs.pop_front();
  return job;
}

// Small files are read in batches of this many, up to this many bytes: one trip to the pool
// serves several files.
constexpr std::size_t kBatchFiles = 32;
constexpr std::uint64_t kBatchBytes = 1 << 20;

bool is_small(const FileWork& work, const FileJob& job) {
  return work.manifest->manifest.files[job.index].size <= kPieceSize;
}

// `first` and the small jobs that follow it in the queue, as many as a batch takes.
std::vector<FileJob> take_batch(FileWork& work, FileJob first) {
  std::vector<FileJob> batch{first};
  std::uint64_t bytes = work.manifest->manifest.files[first.index].size;
  std::lock_guard lock(work.mutex);
  while (batch.size() < kBatchFiles && !work.jobs.empty() && is_small(work, work.jobs.front())) {
    bytes += work.manifest->manifest.files[work.jobs.front().index].size;
    if (bytes > kBatchBytes) break;
    batch.push_back(work.jobs.front());
    work.jobs.pop_front();
  }
  return batch;
}

// A small file read ahead, or why it could not be read.
struct Prepared {
  FileJob job;
  Status read;
  std::vector<std::uint8_t> bytes;
};

// How many sent small files a worker may have whose acknowledgements it has not read yet.
constexpr std::size_t kAcksAhead = 32;

// The workers of one session, each cancelled through its own signal. Used on the workers'
// strand only.
struct Crew {
  explicit Crew(std::size_t n) : signals(new asio::cancellation_signal[n]), running(n, false) {}
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::vector<bool> running;  // from the worker's first step until its completion ran
};

// Takes jobs until the queue is empty. Small files are read a batch at a time, and a small
// file's acknowledgement is read only once several files more have been sent, so that the round
// trips overlap those files instead of idling the worker; a larger file's is read at once, as it
// dwarfs the round trip.
Task<Status> file_worker(std::shared_ptr<FileWork> work, std::shared_ptr<Crew> crew,
                         std::size_t slot) {
  // A cancelled wait then returns its error, which the abort turns into "cancelled", instead of
  // throwing from every later wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  crew->running[slot] = true;
  TransferState& state = *work->state;
  const SourceManifest& source = *work->manifest;
  std::deque<Unread> unread;
  // The batch read last and the next of its files to send; a sent file's buffer is kept for the
  // next batch.
  std::vector<Prepared> ready;
  std::size_t next_ready = 0;
  std::vector<std::vector<std::uint8_t>> spare;
  FolderCache folders;  // used by this worker's pool jobs, one at a time
  auto settle_oldest = [&]() -> Task<Status> {
    auto oldest = std::move(unread.front());
    unread.pop_front();
    co_return co_await settle(*work, std::move(oldest));
  };
  for (;;) {
    if (next_ready == ready.size()) {
      auto job = take_job(*work);
      if (!job && unread.empty()) co_return Status{};
      if (!job) {
        // A refused file may come back to the queue.
        auto settled = co_await settle_oldest();
        WISKO_CO_TRY(std::move(settled));
        continue;
      }
      if (state.cancel.is_cancelled()) co_return wisko_base::fail(stopped());
      if (!is_small(*work, *job)) {
        while (!unread.empty()) {
          auto settled = co_await settle_oldest();
          WISKO_CO_TRY(std::move(settled));
        }
        std::uint64_t size = source.manifest.files[job->index].size;
        auto sent =
            co_await send_file(*work, source.sources[job->index], job->offset, size, job->index);
        Unread big{WISKO_CO_TRY(std::move(sent)), *job};
        auto settled = co_await settle(*work, std::move(big));
        WISKO_CO_TRY(std::move(settled));
        continue;
      }
      auto batch = take_batch(*work, *job);
      for (auto& done : ready) spare.push_back(std::move(done.bytes));
      ready.clear();
      next_ready = 0;
      for (const auto& j : batch) {
        ready.push_back({j, Status{}, {}});
        if (!spare.empty()) {
          ready.back().bytes = std::move(spare.back());
          spare.pop_back();
        }
      }
      auto read = [&] {
        for (auto& p : ready) {
          p.read = read_small(folders, p.bytes, state.id, source.sources[p.job.index], p.job.offset,
                              source.manifest.files[p.job.index].size, p.job.index);
        }
        return ready.size();
      };
      (void)co_await on_pool(work->blocking, read);
    }
    Prepared& next = ready[next_ready++];
    if (state.cancel.is_cancelled()) co_return wisko_base::fail(stopped());
    WISKO_CO_TRY(std::move(next.read));
    std::uint64_t remaining = source.manifest.files[next.job.index].size - next.job.offset;
    auto sent = co_await send_small(*work, next.bytes, remaining);
    Unread small{WISKO_CO_TRY(std::move(sent)), next.job};
    unread.push_back(std::move(small));
    while (unread.size() > kAcksAhead) {
      auto settled = co_await settle_oldest();
      WISKO_CO_TRY(std::move(settled));
    }
  }
}

}  // namespace

Task<Status> run_file_workers(std::shared_ptr<FileWork> work, std::size_t workers) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The workers, their completions and the abort's signals take turns on one strand.
  if (!wisko_base::is_strand(executor)) executor = asio::make_strand(executor);
    // How a worker ended; a crashed one has not seen the others fail, so it does not stop them.
    // g++ 12 at -O1 under the address sanitizer warns that moving the value-initialised Ended the
    // channel's cancel makes may read the error of `result`, which holds a value there.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  struct Ended {
    Status result;
    bool crashed = false;
  };
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, Ended)>;
  auto results = std::make_shared<Results>(executor, workers);

  // A cancel of the transfer sets `abort`, and `abort` cancels what the running workers wait for
  // on the network.
  auto crew = std::make_shared<Crew>(workers);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<FileWork> work, std::shared_ptr<Crew> crew) -> Task<void> {
        co_await (work->state->cancel.wait() || work->abort.wait());
        work->abort.cancel();
        for (std::size_t i = 0; i < crew->running.size(); ++i) {
          if (crew->running[i]) crew->signals[i].emit(asio::cancellation_type::terminal);
        }
      }(work, crew),
      asio::detached);

  for (std::size_t i = 0; i < workers; ++i) {
    auto ended_with = [results, crew, i](std::exception_ptr e, Status r) {
      crew->running[i] = false;
      Ended ended{std::move(r)};
      if (e) ended = {wisko_base::fail("worker crashed: " + exception_text(e)), true};
      results->try_send(boost::system::error_code{}, std::move(ended));
    };
    asio::co_spawn(executor, file_worker(work, crew, i),
                   asio::bind_cancellation_slot(crew->signals[i].slot(), std::move(ended_with)));
  }

  std::optional<Error> kept;
  for (std::size_t i = 0; i < workers; ++i) {
    auto [ec, ended] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) ended = {wisko_base::fail("worker crashed: " + ec.message()), true};
    if (ended.result) continue;
    if (!kept) kept = std::move(ended.result).error();
    if (!ended.crashed) work->abort.cancel();
  }
  work->abort.cancel();  // ends the cancel watcher
  if (kept) co_return wisko_base::fail(std::move(*kept));
  co_return Status{};
}

}  // namespace wisko_core::transfer
