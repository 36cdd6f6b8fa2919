// One incoming file stream: header, the bytes from the resume offset, the sender's digest of the
// whole file, and our acknowledgement. The file is written in place at its planned path; the
// part already on disk is hashed again so that the digest covers the whole file.

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "partial_fs.hpp"
#include "recv_internal.hpp"
#include "transfer/recv.hpp"
#include "wisko_base/log.hpp"

namespace wisko_core::transfer {

namespace {

const wisko_base::log::Logger kLog("wisko_core::transfer::recv");

constexpr std::size_t kPiece = 262'144;
// A big file goes to the pool in steps of this size: each step is one hop to a pool thread and
// back, and BLAKE3 runs fastest on large updates.
constexpr std::size_t kDiskStep = 4 * kPiece;

using FileResult = wisko_base::Status;

tl::unexpected<wisko_base::Error> stream_error(wisko_base::Error e) {
  return wisko_base::fail(std::move(e));
}
tl::unexpected<wisko_base::Error> local_error(wisko_base::Error e) {
  return wisko_base::fail(std::move(e).with_kind(wisko_base::Error::Kind::LocalIo));
}

// What the pool works on; shared so that an aborted task never leaves a job with freed memory.
struct Sink {
  nofollow::Fd fd;
  blake3_hasher hasher;
  // Sized when first needed: a small file needs only its own length.
  std::array<std::vector<std::uint8_t>, 2> buffers;
  Sink() { blake3_hasher_init(&hasher); }
  std::vector<std::uint8_t>& buffer(int which, std::size_t n) {
    auto& buf = buffers[which];
    if (buf.size() < n) buf.resize(n);
    return buf;
  }
};

}  // namespace

// A sink and a buffer are each larger than what the allocator keeps at hand for the next
// request, and taking them anew for every small file cost more than the rest of its bookkeeping
// on the session's thread. Only sinks with small buffers come back, a few dozen at most.
class SinkShelf : public std::enable_shared_from_this<SinkShelf> {
 public:
  std::shared_ptr<Sink> take() {
    std::unique_ptr<Sink> sink;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        sink = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!sink) sink = std::make_unique<Sink>();
    return std::shared_ptr<Sink>(sink.release(), [shelf = shared_from_this()](Sink* s) {
      shelf->give_back(std::unique_ptr<Sink>(s));
    });
  }

 private:
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kKeptBuffer = 64 * 1024;

  void give_back(std::unique_ptr<Sink> sink) {
    sink->fd.reset();
    if (sink->buffers[0].capacity() > kKeptBuffer || sink->buffers[1].capacity() > kKeptBuffer)
      return;
    blake3_hasher_init(&sink->hasher);
    std::lock_guard lock(mutex_);
    if (spare_.size() < kKept) spare_.push_back(std::move(sink));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Sink>> spare_;
};

std::shared_ptr<SinkShelf> make_sink_shelf() { return std::make_shared<SinkShelf>(); }

namespace {

wisko_base::Status pwrite_all(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return wisko_base::fail(nofollow::sys_error(errno));
    }
    if (w == 0) return wisko_base::fail("write accepted no bytes");
    data += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return {};
}

// A big file's bytes go to the disk as they are written and leave the page cache this far behind
// the writes. A long file then keeps reusing the same memory instead of claiming fresh pages: on
// a virtual machine that hands free memory back to its host, the first touch of such a page
// costs several times the copy into it (1 GiB into a new file: 311 MB/s, against 868 MB/s this
// way), and a big transfer no longer pushes other programs' data out of memory. Advice only:
// the file's bytes are the same either way.
constexpr std::uint64_t kWriteBehind = 16ull << 20;

void write_behind(int fd, std::uint64_t at, std::size_t n) {
  (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  if (at < kWriteBehind) return;
  const auto old = static_cast<off_t>(at - kWriteBehind);
  (void)::sync_file_range(
      fd, old, static_cast<off_t>(n),
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(fd, old, static_cast<off_t>(n), POSIX_FADV_DONTNEED);
}

// Hashes a step on the connection's thread, where its bytes were just copied: a pool thread
// hashing them would read them from another core's cache.
wisko_base::Task<wisko_base::Status> hash_step(std::shared_ptr<Sink> sink, int which,
                                               std::size_t n) {
  blake3_hasher_update(&sink->hasher, sink->buffers[which].data(), n);
  co_return wisko_base::Status{};
}

// Stores `n` bytes of buffer `which` at `pos`: the pool writes them (a write may wait for the
// disk) while they are hashed here. The steps of a file are stored one after another, so the
// hash takes them in order.
wisko_base::Task<wisko_base::Status> store_step(asio::any_io_executor pool,
                                                std::shared_ptr<Sink> sink, int which,
                                                std::size_t n, std::uint64_t pos) {
  auto write = run_blocking(std::move(pool), [sink, which, n, pos]() -> wisko_base::Status {
    auto wrote = pwrite_all(sink->fd.get(), sink->buffers[which].data(), n, pos);
    if (wrote) write_behind(sink->fd.get(), pos, n);
    return wrote;
  });
  auto hash = hash_step(std::move(sink), which, n);
  using namespace boost::asio::experimental::awaitable_operators;
  auto [wrote, hashed] = co_await (std::move(write) && std::move(hash));
  (void)hashed;
  co_return wrote;
}

// Hashes the first `offset` bytes on disk; false when the file ends before them.
wisko_base::Result<bool> hash_prefix(Sink& sink, std::uint64_t offset) {
  auto& buf = sink.buffer(0, static_cast<std::size_t>(std::min<std::uint64_t>(offset, kPiece)));
  std::uint64_t at = 0;
  while (at < offset) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, kPiece));
    ssize_t n = ::pread(sink.fd.get(), buf.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return wisko_base::fail(nofollow::sys_error(errno));
    }
    if (n == 0) return false;
    blake3_hasher_update(&sink.hasher, buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Fills `buf` from the stream, counting into `filled`; fails with "stream ended early" at its end.
wisko_base::Task<wisko_base::Status> fill(wisko_p2p::RecvStream& recv, std::span<std::uint8_t> buf,
                                          std::size_t& filled) {
  filled = 0;
  while (filled < buf.size()) {
    auto read = co_await recv.read(buf.subspan(filled));
    std::size_t n = WISKO_CO_TRY(std::move(read));
    if (n == 0) co_return wisko_base::fail("stream ended early");
    filled += std::min(n, buf.size() - filled);
  }
  co_return wisko_base::Status{};
}

void lower_bytes_done(TransferState& state, std::uint64_t by) {
  auto cur = state.bytes_done.load();
  while (!state.bytes_done.compare_exchange_weak(cur, cur > by ? cur - by : 0)) {
  }
}

wisko_base::Task<wisko_base::Status> ack(wisko_p2p::SendStream& send, std::uint32_t index,
                                         bool ok) {
  const FileAck message{index, ok};
  auto wrote = co_await write_frame(send, message);
  WISKO_CO_TRY(std::move(wrote));
  (void)co_await send.finish();
  co_return wisko_base::Status{};
}

// Waits for the end the sender gives the stream after its digest. A receiving half let go
// before it asks the sender to stop, which could cut off its finish while our ack is on the way.
wisko_base::Task<void> await_end(wisko_p2p::RecvStream& recv) {
  std::array<std::uint8_t, 64> rest{};
  (void)co_await recv.read(rest);
}

// Refuses the stream with FileAck{index, false} and ends with `text` (or the write's error).
wisko_base::Task<FileResult> refuse(wisko_p2p::SendStream& send, std::uint32_t index,
                                    std::string text) {
  auto wrote = co_await ack(send, index, false);
  if (!wrote) co_return stream_error(std::move(wrote).error());
  co_return stream_error(wisko_base::Error(std::move(text)));
}

// Lets go of the file's in-flight mark on every way out, and before the final ack, so that a
// sender may send the file again as soon as it has read the ack.
struct InFlight {
  Plan& plan;
  std::uint32_t index;
  bool held = true;
  void release() {
    if (held) plan.end_file(index);
    held = false;
  }
  ~InFlight() { release(); }
};

enum class Opened { Ready, Behind, Shrunk };

// Opens the planned file (`parts` of the path of file `index`) without following links, makes
// its length match `offset` and hashes what is there. Behind: the file holds less than the
// sender thinks. Shrunk: it was cut short while being hashed.
wisko_base::Result<Opened> open_at(const Plan& plan, Sink& sink, std::vector<std::string> parts,
                                   std::uint32_t index, std::uint64_t offset) {
  const std::string name = std::move(parts.back());
  parts.pop_back();
  const auto& folder = parts;
  // From the start the file is simply emptied, most often a file just made: no length to check.
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
  for (int attempt = 0; attempt < 2 && !sink.fd; ++attempt) {
    // A folder kept open may have been removed since: the second attempt makes it again.
    if (attempt > 0) plan.forget_folder(folder);
    auto dir = plan.folder(folder);
    if (!dir) return tl::unexpected(std::move(dir).error());
    sink.fd = nofollow::Fd(::openat((*dir)->get(), name.c_str(), flags, 0666));
    if (!sink.fd && errno != ENOENT) break;
  }
  if (!sink.fd) {
    const int err = errno;
    const auto shown = plan.resolve(plan.manifest().files[index].path).string();
    return wisko_base::fail(nofollow::sys_error(err).context("opening " + shown));
  }
  if (offset == 0) return Opened::Ready;
  struct stat st {};
  if (::fstat(sink.fd.get(), &st) != 0) return wisko_base::fail(nofollow::sys_error(errno));
  auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < offset) return Opened::Behind;
  if (length > offset && ::ftruncate(sink.fd.get(), static_cast<off_t>(offset)) != 0)
    return wisko_base::fail(nofollow::sys_error(errno));
  bool whole = WISKO_TRY(hash_prefix(sink, offset));
  return whole ? Opened::Ready : Opened::Shrunk;
}

// A prefix that vanished under us is resumed afresh next time: not this disk's failure.
tl::unexpected<wisko_base::Error> shrunk() {
  return stream_error(wisko_base::Error("local file shorter than expected"));
}

// What the digest's verdict leaves on disk: a refused file is emptied; a verified one gets the
// sender's modification time and is recorded complete.
wisko_base::Status settle(Plan& plan, Sink& sink, std::uint32_t index, bool ok) {
  if (!ok) {
    (void)::ftruncate(sink.fd.get(), 0);
    return {};
  }
  if (auto mtime = plan.manifest().files[index].mtime) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
    (void)::futimens(sink.fd.get(), times);
  }
  if (auto recorded = plan.record_complete(index); !recorded)
    return wisko_base::fail("saving the sidecar failed: " + recorded.error().message());
  return {};
}

bool digest_matches(Sink& sink, const std::array<std::uint8_t, 32>& digest) {
  std::array<std::uint8_t, 32> ours{};
  blake3_hasher_finalize(&sink.hasher, ours.data(), ours.size());
  return ours == digest;
}

// Counts the verdict and acknowledges it.
wisko_base::Task<FileResult> answer(TransferState& state, const FileEntry& entry,
                                    InFlight& in_flight, wisko_p2p::BiStream& stream, bool ok) {
  // A verified file counts as done once the sidecar is saved with it (see Plan::on_saved).
  if (!ok) {
    lower_bytes_done(state, entry.size);
    kLog.warn("hash mismatch for {}", entry.path);
  }
  in_flight.release();
  auto wrote = co_await ack(stream.send, in_flight.index, ok);
  if (!wrote) co_return stream_error(std::move(wrote).error());
  co_await await_end(stream.recv);
  co_return FileResult{};
}

}  // namespace

wisko_base::Task<FileResult> recv_file(std::shared_ptr<const FileTasks> tasks,
                                       wisko_p2p::BiStream stream) {
  const auto& plan = tasks->plan;
  const auto& state = tasks->state;
  const auto& blocking = tasks->blocking;
  auto header = co_await read_frame<FileHeader>(stream.recv);
  if (!header) co_return stream_error(std::move(header).error());
  const auto& files = plan->manifest().files;
  const auto index = header->index;
  // An offset beyond the size would make the remaining length wrap around.
  if (header->id != state->id || index >= files.size() || header->offset > files[index].size)
    co_return co_await refuse(stream.send, index, "bad file header");
  const FileEntry& entry = files[index];
  const std::uint64_t offset = header->offset;

  if (plan->is_complete(index)) {
    // Already verified: take the bytes off the stream and confirm, leaving the file alone.
    std::uint64_t left = entry.size - offset + 32;
    std::vector<std::uint8_t> scratch(
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    while (left > 0) {
      auto n = co_await stream.recv.read(std::span(scratch).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece))));
      if (!n) co_return stream_error(std::move(n).error());
      if (*n == 0) co_return stream_error(wisko_base::Error("stream ended early"));
      left -= *n;
    }
    auto wrote = co_await ack(stream.send, index, true);
    if (!wrote) co_return stream_error(std::move(wrote).error());
    co_await await_end(stream.recv);
    co_return FileResult{};
  }
  if (!plan->begin_file(index))
    co_return co_await refuse(stream.send, index,
                              "file " + std::to_string(index) + " is already being received");
  InFlight in_flight{*plan, index};

  auto parts = plan->parts(entry.path);
  std::uint64_t remaining = entry.size - offset;

  if (remaining <= kPiece) {
    // All of it fits in one piece: take it and the digest off the stream first, so that the
    // disk work is one job on the pool rather than one per step. One buffer takes both, so that
    // one read may take both.
    auto sink = tasks->sinks->take();
    const auto n = static_cast<std::size_t>(remaining);
    auto& data = sink->buffer(1, n + 32);
    std::size_t arrived = 0;
    auto got = co_await fill(stream.recv, std::span(data).first(n + 32), arrived);
    const std::size_t filled = std::min(arrived, n);
    std::array<std::uint8_t, 32> digest{};
    if (got) std::memcpy(digest.data(), data.data() + n, digest.size());
    struct Outcome {
      Opened opened = Opened::Ready;
      bool stored = false;
      bool ok = false;
    };
    auto store = [plan, sink, parts = std::move(parts), offset, index, filled, digest,
                  whole = got.has_value()]() mutable -> wisko_base::Result<Outcome> {
      auto opened = WISKO_TRY(open_at(*plan, *sink, std::move(parts), index, offset));
      if (opened != Opened::Ready) return Outcome{opened};
      const auto* bytes = sink->buffers[1].data();
      if (!whole) {
        // Keep what did arrive: the next session resumes after it.
        return Outcome{opened, filled > 0 && pwrite_all(sink->fd.get(), bytes, filled, offset)};
      }
      if (filled > 0) {
        WISKO_TRY(pwrite_all(sink->fd.get(), bytes, filled, offset));
        blake3_hasher_update(&sink->hasher, bytes, filled);
      }
      bool ok = digest_matches(*sink, digest);
      WISKO_TRY(settle(*plan, *sink, index, ok));
      return Outcome{opened, true, ok};
    };
    // The file is closed here too rather than on the event loop.
    auto job = [sink, store = std::move(store)]() mutable {
      auto outcome = store();
      sink->fd.reset();
      return outcome;
    };
    auto safe = guarded(std::move(job));
    auto outcome = co_await tasks->disk.run(std::move(safe));
    if (!outcome) co_return local_error(std::move(outcome).error());
    if (outcome->opened == Opened::Shrunk) co_return shrunk();
    if (outcome->opened == Opened::Behind)
      co_return co_await refuse(stream.send, index, "sender resumed beyond what we have");
    if (outcome->stored && filled > 0) state->add_bytes(filled);
    tasks->activity.changed();
    if (!got) co_return stream_error(std::move(got).error());
    co_return co_await answer(*state, entry, in_flight, stream, outcome->ok);
  }

  auto sink = std::make_shared<Sink>();
  auto open = [plan, sink, parts = std::move(parts), index, offset]() mutable {
    return open_at(*plan, *sink, std::move(parts), index, offset);
  };
  auto opened = co_await run_blocking(blocking, std::move(open));
  if (!opened) co_return local_error(std::move(opened).error());
  if (*opened == Opened::Shrunk) co_return shrunk();
  if (*opened == Opened::Behind)
    co_return co_await refuse(stream.send, index, "sender resumed beyond what we have");

  // Receive into one buffer while the other is stored.
  sink->buffer(0, kDiskStep);
  sink->buffer(1, kDiskStep);
  std::uint64_t at = offset;
  int current = 0;
  std::optional<wisko_base::Task<wisko_base::Status>> pending;
  auto store = [&](int which, std::size_t n) { return store_step(blocking, sink, which, n, at); };
  std::size_t pending_bytes = 0;
  while (remaining > 0 || pending) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDiskStep));
    wisko_base::Status got{};
    wisko_base::Status stored{};
    std::size_t filled = 0;
    auto into = std::span(sink->buffers[current]).first(n);
    if (pending && n > 0) {
      using namespace boost::asio::experimental::awaitable_operators;
      std::tie(got, stored) = co_await (fill(stream.recv, into, filled) && std::move(*pending));
    } else if (pending) {
      stored = co_await std::move(*pending);
    } else {
      got = co_await fill(stream.recv, into, filled);
    }
    pending.reset();
    if (!stored) co_return local_error(std::move(stored).error());
    if (pending_bytes > 0) {
      state->add_bytes(pending_bytes);
      tasks->activity.changed();
    }
    if (!got) {
      // Keep what did arrive: the next session resumes after it.
      if (filled > 0 && co_await store(current, filled)) state->add_bytes(filled);
      tasks->activity.changed();
      co_return stream_error(std::move(got).error());
    }
    pending_bytes = n;
    if (n > 0) {
      pending = store(current, n);
      at += n;
      remaining -= n;
      current ^= 1;
    }
  }

  std::array<std::uint8_t, 32> digest{};
  std::size_t digest_bytes = 0;
  if (auto got = co_await fill(stream.recv, digest, digest_bytes); !got)
    co_return stream_error(std::move(got).error());
  auto verdict = [plan, sink, index, digest]() -> wisko_base::Result<bool> {
    bool ok = digest_matches(*sink, digest);
    auto settled = settle(*plan, *sink, index, ok);
    sink->fd.reset();
    if (!settled) return tl::unexpected(std::move(settled).error());
    return ok;
  };
  auto ok = co_await run_blocking(blocking, std::move(verdict));
  if (!ok) co_return local_error(std::move(ok).error());
  tasks->activity.changed();
  co_return co_await answer(*state, entry, in_flight, stream, *ok);
}

}  // namespace wisko_core::transfer
