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
#include <vector>

#include "partial_fs.hpp"
#include "recv_internal.hpp"
#include "wisko_base/log.hpp"
#include "wisko_core/transfer/recv.hpp"

namespace wisko_core::transfer {

namespace {

const wisko::log::Logger kLog("wisko_core::transfer::recv");

constexpr std::size_t kPiece = 262'144;

using FileResult = tl::expected<void, FileError>;

tl::unexpected<FileError> stream_error(wisko::Error e) {
  return tl::unexpected(FileError{std::move(e), false});
}
tl::unexpected<FileError> local_error(wisko::Error e) {
  return tl::unexpected(FileError{std::move(e), true});
}

// What the pool works on; shared so that an aborted task never leaves a job with freed memory.
struct Sink {
  fsb::Fd fd;
  blake3_hasher hasher;
  std::array<std::vector<std::uint8_t>, 2> buffers{std::vector<std::uint8_t>(kPiece),
                                                   std::vector<std::uint8_t>(kPiece)};
  Sink() { blake3_hasher_init(&hasher); }
};

wisko::Status pwrite_all(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return wisko::fail(fsb::sys_error(errno));
    }
    if (w == 0) return wisko::fail("write accepted no bytes");
    data += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Hashes the first `offset` bytes on disk.
wisko::Status hash_prefix(Sink& sink, std::uint64_t offset) {
  auto& buf = sink.buffers[0];
  std::uint64_t at = 0;
  while (at < offset) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, kPiece));
    ssize_t n = ::pread(sink.fd.get(), buf.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return wisko::fail(fsb::sys_error(errno));
    }
    if (n == 0) return wisko::fail("local file shorter than expected");
    blake3_hasher_update(&sink.hasher, buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Fills `buf` from the stream; fails with "stream ended early" at its end.
wisko::Task<wisko::Status> fill(wisko_p2p::RecvStream& recv, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await recv.read(buf);
    if (!n) co_return tl::unexpected(std::move(n).error());
    if (*n == 0) co_return wisko::fail("stream ended early");
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return wisko::Status{};
}

void lower_bytes_done(TransferState& state, std::uint64_t by) {
  auto cur = state.bytes_done.load();
  while (!state.bytes_done.compare_exchange_weak(cur, cur > by ? cur - by : 0)) {
  }
}

wisko::Task<wisko::Status> ack(wisko_p2p::SendStream& send, std::uint32_t index, bool ok) {
  auto wrote = co_await write_frame(send, FileAck{index, ok});
  if (!wrote) co_return wrote;
  (void)co_await send.finish();
  co_return wisko::Status{};
}

// Refuses the stream with FileAck{index, false} and ends with `text` (or the write's error).
wisko::Task<FileResult> refuse(wisko_p2p::SendStream& send, std::uint32_t index, std::string text) {
  auto wrote = co_await ack(send, index, false);
  if (!wrote) co_return stream_error(std::move(wrote).error());
  co_return stream_error(wisko::Error(std::move(text)));
}

struct InFlight {
  Plan& plan;
  std::uint32_t index;
  ~InFlight() { plan.end_file(index); }
};

}  // namespace

wisko::Task<FileResult> recv_file(std::shared_ptr<Plan> plan, std::shared_ptr<TransferState> state,
                                  wisko_p2p::BiStream stream, asio::any_io_executor blocking) {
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
    std::vector<std::uint8_t> scratch(kPiece);
    for (std::uint64_t left = entry.size - offset + 32; left > 0;) {
      auto n = co_await stream.recv.read(std::span(scratch).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece))));
      if (!n) co_return stream_error(std::move(n).error());
      if (*n == 0) co_return stream_error(wisko::Error("stream ended early"));
      left -= *n;
    }
    auto wrote = co_await ack(stream.send, index, true);
    if (!wrote) co_return stream_error(std::move(wrote).error());
    co_return FileResult{};
  }
  if (!plan->begin_file(index))
    co_return co_await refuse(stream.send, index,
                              "file " + std::to_string(index) + " is already being received");
  InFlight in_flight{*plan, index};

  const auto parts = plan->parts(entry.path);
  const auto shown = plan->resolve(entry.path).string();
  auto sink = std::make_shared<Sink>();

  // Open without following links, make the length match the offset and hash what is there.
  enum class Opened { Ready, Behind };
  auto opened = co_await run_blocking(
      blocking, [plan, sink, parts, shown, offset]() -> wisko::Result<Opened> {
        auto dir = fsb::open_folder_beneath(plan->folder_fd(),
                                            std::span(parts).first(parts.size() - 1), true);
        if (!dir) return tl::unexpected(std::move(dir).error());
        sink->fd = fsb::Fd(::openat(dir->get(), parts.back().c_str(),
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!sink->fd) return wisko::fail(fsb::sys_error(errno).context("opening " + shown));
        struct stat st {};
        if (::fstat(sink->fd.get(), &st) != 0) return wisko::fail(fsb::sys_error(errno));
        auto length = static_cast<std::uint64_t>(st.st_size);
        if (length < offset) return Opened::Behind;
        if (length > offset && ::ftruncate(sink->fd.get(), static_cast<off_t>(offset)) != 0)
          return wisko::fail(fsb::sys_error(errno));
        if (auto hashed = hash_prefix(*sink, offset); !hashed)
          return tl::unexpected(std::move(hashed).error());
        return Opened::Ready;
      });
  if (!opened) {
    // A prefix that vanished under us is resumed afresh next time; the rest is this disk's.
    bool local = opened.error().message() != "local file shorter than expected";
    co_return tl::unexpected(FileError{std::move(opened).error(), local});
  }
  if (*opened == Opened::Behind)
    co_return co_await refuse(stream.send, index, "sender resumed beyond what we have");

  // Receive into one buffer while the pool writes and hashes the other.
  std::uint64_t at = offset;
  std::uint64_t remaining = entry.size - offset;
  int current = 0;
  std::optional<wisko::Task<wisko::Status>> pending;
  auto store = [&](int which, std::size_t n) {
    return run_blocking(blocking, [sink, which, n, pos = at]() -> wisko::Status {
      auto& buf = sink->buffers[which];
      auto wrote = pwrite_all(sink->fd.get(), buf.data(), n, pos);
      if (wrote) blake3_hasher_update(&sink->hasher, buf.data(), n);
      return wrote;
    });
  };
  std::size_t pending_bytes = 0;
  while (remaining > 0 || pending) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece));
    wisko::Status got{};
    wisko::Status stored{};
    auto into = std::span(sink->buffers[current]).first(n);
    if (pending && n > 0) {
      using namespace boost::asio::experimental::awaitable_operators;
      std::tie(got, stored) = co_await (fill(stream.recv, into) && std::move(*pending));
    } else if (pending) {
      stored = co_await std::move(*pending);
    } else {
      got = co_await fill(stream.recv, into);
    }
    pending.reset();
    if (!stored) co_return local_error(std::move(stored).error());
    if (pending_bytes > 0) state->add_bytes(pending_bytes);
    if (!got) co_return stream_error(std::move(got).error());
    pending_bytes = n;
    if (n > 0) {
      pending = store(current, n);
      at += n;
      remaining -= n;
      current ^= 1;
    }
  }

  std::array<std::uint8_t, 32> digest{};
  if (auto got = co_await fill(stream.recv, digest); !got)
    co_return stream_error(std::move(got).error());
  std::array<std::uint8_t, 32> ours{};
  blake3_hasher_finalize(&sink->hasher, ours.data(), ours.size());

  bool ok = ours == digest;
  if (!ok) {
    co_await run_blocking(blocking, [sink]() -> wisko::Status {
      (void)::ftruncate(sink->fd.get(), 0);
      return {};
    });
    lower_bytes_done(*state, entry.size);
    kLog.warn("hash mismatch for {}", entry.path);
  } else {
    auto saved = co_await run_blocking(
        blocking, [plan, sink, index, mtime = entry.mtime]() -> wisko::Status {
          if (mtime) {
            struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
            (void)::futimens(sink->fd.get(), times);
          }
          return plan->record_complete(index);
        });
    if (!saved) co_return local_error(std::move(saved).error());
    state->files_done.fetch_add(1);
  }
  auto wrote = co_await ack(stream.send, index, ok);
  if (!wrote) co_return stream_error(std::move(wrote).error());
  co_return FileResult{};
}

}  // namespace wisko_core::transfer
