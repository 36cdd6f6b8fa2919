#pragma once
// The transfer protocol: the compact record encoding of frame bodies, every message, frames on
// QUIC stream halves, close codes and versions. The encoded `Manifest` is also hashed into the
// transfer id, so a value has exactly one encoding.
//
// Encoding and decoding are pure and may run on any thread. `read_frame` and `write_frame` are
// coroutines over any stream half that offers
//   Task<Result<std::size_t>> read(std::span<std::uint8_t>)     (0 = end of stream), or
//   Task<Status> write_all(std::span<const std::uint8_t>),
// so QUIC streams and in-memory buffers both fit.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_core/reject_reason.hpp"
#include "wisko_core/transfer_options.hpp"
#include "wisko_core/util.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core {

using wisko_base::Result;
using wisko_base::Status;

inline constexpr std::string_view kProtocolName = "wisko/1";

// QUIC application close codes of a transfer connection, with their reason texts.
struct CloseCode {
  std::uint64_t code;
  std::string_view reason;
};
namespace close_code {
inline constexpr CloseCode kDone{0, "done"};
inline constexpr CloseCode kCancelled{1, "cancelled"};
inline constexpr CloseCode kFailed{2, "failed"};
inline constexpr CloseCode kDeclined{2, "declined"};  // receiver: provisional accept declined
inline constexpr CloseCode kRetry{3, "retry"};
inline constexpr CloseCode kVersion{3, "version"};  // sender steps one version down
}  // namespace close_code

// ---- Messages, fields in wire order ----

struct FileEntry {
  std::string path;  // relative, '/'-separated, starting with the top-level item's name
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // whole seconds since the Unix epoch
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string root_name;
  std::vector<FileEntry> files;  // a file's position here is its index in the protocol
  std::vector<std::string> dirs;
  std::uint64_t total_bytes = 0;
  bool operator==(const Manifest&) const = default;
};

struct ResumeEntry {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  bool complete = false;
  bool operator==(const ResumeEntry&) const = default;
};

struct FileHeader {
  TransferId id{};
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  bool operator==(const FileHeader&) const = default;
};

struct FileAck {
  std::uint32_t index = 0;
  bool ok = false;
  bool operator==(const FileAck&) const = default;
};

// The variants of `ControlMsg` and `ControlReply`, named through them (`ControlMsg::Offer`).
// They live outside so that they are complete types where the variants are declared.
namespace control_msg {
struct Offer {
  std::uint16_t version = kProtocolVersion;
  TransferId id{};
  Manifest manifest;
  std::optional<std::string> note;  // always absent from this sender
  bool operator==(const Offer&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
}  // namespace control_msg

namespace control_reply {
struct Accept {
  std::vector<ResumeEntry> resume;  // one per file, in manifest order
  bool operator==(const Accept&) const = default;
};
struct Reject {
  RejectReason reason;
  bool operator==(const Reject&) const = default;
};
struct DoneAck {
  bool ok = false;
  std::vector<std::uint32_t> missing;
  bool operator==(const DoneAck&) const = default;
};
struct AwaitingApproval {
  bool operator==(const AwaitingApproval&) const = default;
};
struct Progress {
  std::uint64_t bytes_done = 0;
  bool operator==(const Progress&) const = default;
};
struct AcceptPending {
  std::vector<ResumeEntry> resume;
  bool operator==(const AcceptPending&) const = default;
};
struct Approved {
  bool operator==(const Approved&) const = default;
};
}  // namespace control_reply

// Sender to receiver on the control stream. The variant's index is the wire index.
struct ControlMsg {
  using Offer = control_msg::Offer;
  using Done = control_msg::Done;
  std::variant<Offer, Done> value;
  bool operator==(const ControlMsg&) const = default;
};

// Receiver to sender on the control stream. The variant's index is the wire index.
struct ControlReply {
  using Accept = control_reply::Accept;
  using Reject = control_reply::Reject;
  using DoneAck = control_reply::DoneAck;
  using AwaitingApproval = control_reply::AwaitingApproval;
  using Progress = control_reply::Progress;
  using AcceptPending = control_reply::AcceptPending;
  using Approved = control_reply::Approved;
  std::variant<Accept, Reject, DoneAck, AwaitingApproval, Progress, AcceptPending, Approved> value;
  bool operator==(const ControlReply&) const = default;
};

// ---- The record encoding ----

// Wire<T>::encode(Encoder&, const T&) and Wire<T>::decode(Decoder&) -> Result<T> for every kind
// of value that travels.
template <class T>
struct Wire;

class Encoder {
 public:
  Encoder() = default;
  // Appends to `out`: its bytes and its capacity are kept.
  explicit Encoder(std::vector<std::uint8_t> out) : out_(std::move(out)) {}

  template <class T>
  void put(const T& value) {
    Wire<T>::encode(*this, value);
  }
  // Unsigned LEB128 in its shortest form.
  void varint(std::uint64_t value);
  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}

  template <class T>
  Result<T> get() {
    return Wire<T>::decode(*this);
  }
  template <class T>
  Status get_into(T& out) {
    auto value = get<T>();
    if (!value) return tl::unexpected(std::move(value).error());
    out = std::move(*value);
    return {};
  }
  // An unsigned LEB128 value of at most `bits` bits (16, 32 or 64); longer forms than needed
  // are accepted, but not more bytes than the width allows nor bits beyond it.
  Result<std::uint64_t> varint(int bits);
  Result<std::uint8_t> byte();
  Result<std::span<const std::uint8_t>> raw(std::size_t n);
  // An enumeration index below `count`.
  Result<std::uint32_t> variant_index(std::uint32_t count);

  std::size_t remaining() const { return in_.size() - pos_; }

  // Bounds what the decoded value holds in memory, counted as list elements and text bytes are
  // read: a list of tiny elements decodes to many times its size on the wire.
  void limit_held(std::size_t bytes) { held_left_ = bytes; }
  Status hold(std::size_t bytes);

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t held_left_ = SIZE_MAX;
};

template <std::unsigned_integral T>
requires(sizeof(T) >= 2) struct Wire<T> {
  static void encode(Encoder& e, T v) { e.varint(v); }
  static Result<T> decode(Decoder& d) {
    return d.varint(8 * sizeof(T)).map([](std::uint64_t v) { return static_cast<T>(v); });
  }
};

template <>
struct Wire<bool> {
  static void encode(Encoder& e, bool v) { e.byte(v ? 1 : 0); }
  static Result<bool> decode(Decoder& d);
};

template <>
struct Wire<std::string> {
  static void encode(Encoder& e, const std::string& v);
  static Result<std::string> decode(Decoder& d);
};

template <>
struct Wire<TransferId> {
  static void encode(Encoder& e, const TransferId& v) { e.raw(v); }
  static Result<TransferId> decode(Decoder& d);
};

// Most bytes a list reserves before its elements are read.
inline constexpr std::size_t kMaxListReserve = 64 * 1024;

template <class T>
struct Wire<std::vector<T>> {
  static void encode(Encoder& e, const std::vector<T>& v) {
    e.varint(v.size());
    for (const auto& item : v) e.put(item);
  }
  static Result<std::vector<T>> decode(Decoder& d) {
    auto count = WISKO_TRY(d.varint(64));
    std::vector<T> out;
    // The count is the peer's word: reserve for no more than could follow, and no more than
    // kMaxListReserve bytes, so that memory beyond that grows only with elements actually read.
    out.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({count, d.remaining(), kMaxListReserve / sizeof(T)})));
    for (std::uint64_t i = 0; i < count; ++i) {
      WISKO_TRY(d.hold(sizeof(T)));
      out.push_back(WISKO_TRY(d.get<T>()));
    }
    return out;
  }
};

template <class T>
struct Wire<std::optional<T>> {
  static void encode(Encoder& e, const std::optional<T>& v) {
    e.byte(v ? 1 : 0);
    if (v) e.put(*v);
  }
  static Result<std::optional<T>> decode(Decoder& d) {
    auto tag = WISKO_TRY(d.byte());
    if (tag == 0) return std::optional<T>();
    if (tag != 1) return wisko_base::fail("invalid option tag " + std::to_string(tag));
    return std::optional<T>(WISKO_TRY(d.get<T>()));
  }
};

// A record that travels as its fields one after another, in the order listed: the one list
// both directions read.
template <class T, auto... Members>
struct WireFields {
  static void encode([[maybe_unused]] Encoder& e, [[maybe_unused]] const T& v) {
    (e.put(v.*Members), ...);
  }
  static Result<T> decode([[maybe_unused]] Decoder& d) {
    T v{};
    Status ok;
    (void)((ok = d.get_into(v.*Members)) && ...);
    if (!ok) return tl::unexpected(std::move(ok).error());
    return v;
  }
};

// An enumeration with data: the variant's index, then that alternative.
template <class... A>
struct Wire<std::variant<A...>> {
  using V = std::variant<A...>;
  static void encode(Encoder& e, const V& v) {
    e.varint(v.index());
    std::visit([&](const auto& alternative) { e.put(alternative); }, v);
  }
  static Result<V> decode(Decoder& d) {
    auto index = WISKO_TRY(d.variant_index(sizeof...(A)));
    return decode_at(d, index, std::index_sequence_for<A...>{});
  }

 private:
  template <std::size_t... I>
  static Result<V> decode_at(Decoder& d, std::uint32_t index, std::index_sequence<I...>) {
    Result<V> out = wisko_base::fail("invalid variant index");  // `variant_index` checked it
    (void)((index == I && (out = decode_one<I>(d), true)) || ...);
    return out;
  }
  template <std::size_t I>
  static Result<V> decode_one(Decoder& d) {
    using Alternative = std::variant_alternative_t<I, V>;
    return d.get<Alternative>().map(
        [](Alternative a) { return V(std::in_place_index<I>, std::move(a)); });
  }
};

template <>
struct Wire<FileEntry>
    : WireFields<FileEntry, &FileEntry::path, &FileEntry::size, &FileEntry::mtime> {};
template <>
struct Wire<Manifest> : WireFields<Manifest, &Manifest::root_name, &Manifest::files,
                                   &Manifest::dirs, &Manifest::total_bytes> {};
template <>
struct Wire<ResumeEntry>
    : WireFields<ResumeEntry, &ResumeEntry::index, &ResumeEntry::offset, &ResumeEntry::complete> {};
template <>
struct Wire<FileHeader>
    : WireFields<FileHeader, &FileHeader::id, &FileHeader::index, &FileHeader::offset> {};
template <>
struct Wire<FileAck> : WireFields<FileAck, &FileAck::index, &FileAck::ok> {};

template <>
struct Wire<control_msg::Offer>
    : WireFields<control_msg::Offer, &control_msg::Offer::version, &control_msg::Offer::id,
                 &control_msg::Offer::manifest, &control_msg::Offer::note> {};
template <>
struct Wire<control_msg::Done> : WireFields<control_msg::Done> {};
template <>
struct Wire<ControlMsg> : WireFields<ControlMsg, &ControlMsg::value> {};

template <>
struct Wire<control_reply::Accept>
    : WireFields<control_reply::Accept, &control_reply::Accept::resume> {};
template <>
struct Wire<control_reply::DoneAck>
    : WireFields<control_reply::DoneAck, &control_reply::DoneAck::ok,
                 &control_reply::DoneAck::missing> {};
template <>
struct Wire<control_reply::AwaitingApproval> : WireFields<control_reply::AwaitingApproval> {};
template <>
struct Wire<control_reply::Progress>
    : WireFields<control_reply::Progress, &control_reply::Progress::bytes_done> {};
template <>
struct Wire<control_reply::AcceptPending>
    : WireFields<control_reply::AcceptPending, &control_reply::AcceptPending::resume> {};
template <>
struct Wire<control_reply::Approved> : WireFields<control_reply::Approved> {};
template <>
struct Wire<ControlReply> : WireFields<ControlReply, &ControlReply::value> {};

// The kind's index, then the text for `Other` only.
template <>
struct Wire<RejectReason> {
  static void encode(Encoder& e, const RejectReason& v);
  static Result<RejectReason> decode(Decoder& d);
};
// Written by hand: a `RejectReason` has no default value to read into.
template <>
struct Wire<control_reply::Reject> {
  static void encode(Encoder& e, const control_reply::Reject& v) { e.put(v.reason); }
  static Result<control_reply::Reject> decode(Decoder& d) {
    return d.get<RejectReason>().map(
        [](RejectReason r) { return control_reply::Reject{std::move(r)}; });
  }
};

// The body of one message.
template <class T>
std::vector<std::uint8_t> encode_message(const T& value) {
  Encoder e;
  e.put(value);
  return std::move(e).take();
}
// One message from the start of `body`; bytes after it are ignored.
template <class T>
Result<T> decode_message(std::span<const std::uint8_t> body, std::size_t held_limit = SIZE_MAX) {
  Decoder d(body);
  d.limit_held(held_limit);
  return d.get<T>();
}

// First 16 bytes of BLAKE3(sender id ‖ receiver id ‖ encoded manifest): the same files sent
// again between the same two devices give the same id, which is what lets a transfer resume.
TransferId derive_transfer_id(std::span<const std::uint8_t, 32> sender,
                              std::span<const std::uint8_t, 32> receiver, const Manifest& manifest);
inline TransferId derive_transfer_id(const wisko_p2p::EndpointId& sender,
                                     const wisko_p2p::EndpointId& receiver,
                                     const Manifest& manifest) {
  return derive_transfer_id(sender.bytes(), receiver.bytes(), manifest);
}

// ---- Frames: 4-byte big-endian length, then the body ----

template <class S>
concept ByteReader = requires(S& s, std::span<std::uint8_t> buf) {
  { s.read(buf) } -> std::convertible_to<wisko_base::Task<Result<std::size_t>>>;
};
template <class S>
concept ByteWriter = requires(S& s, std::span<const std::uint8_t> buf) {
  { s.write_all(buf) } -> std::convertible_to<wisko_base::Task<Status>>;
};

// The announced body length, refused above `kMaxFrameLen`.
Result<std::uint32_t> parse_frame_length(std::span<const std::uint8_t, 4> prefix);
// The length prefix of a body; fails with "frame too large" beyond 4,294,967,295 bytes.
Result<std::array<std::uint8_t, 4>> frame_length_prefix(std::size_t body_len);

namespace detail {

// Fills `buf` completely; the end of the stream before that is an error.
template <ByteReader S>
wisko_base::Task<Status> read_exact(S& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    Result<std::size_t> n = co_await stream.read(buf);
    if (!n) co_return tl::unexpected(std::move(n).error());
    if (*n == 0) co_return wisko_base::fail("unexpected end of stream");
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return Status{};
}

// The body grows as bytes arrive, so an announced length costs memory only once it is sent.
inline constexpr std::size_t kFirstBodyChunk = 64 * 1024;
inline constexpr std::size_t kMaxBodyChunk = 1024 * 1024;

template <ByteReader S>
wisko_base::Task<Result<std::vector<std::uint8_t>>> read_body(S& stream, std::size_t len) {
  std::vector<std::uint8_t> body;
  while (body.size() < len) {
    std::size_t have = body.size();
    std::size_t step = std::min(len - have, std::clamp(have, kFirstBodyChunk, kMaxBodyChunk));
    if (have + step > body.capacity()) body.reserve(std::min(len, std::max(have + step, 2 * have)));
    body.resize(have + step);
    Result<std::size_t> n = co_await stream.read(std::span(body).subspan(have, step));
    if (!n) co_return tl::unexpected(std::move(n).error());
    if (*n == 0) co_return wisko_base::fail("unexpected end of stream");
    body.resize(have + std::min(*n, step));
  }
  co_return body;
}

}  // namespace detail

// Reads one frame and decodes it as a `T`. A failed frame leaves the stream unusable.
template <class T, ByteReader S>
wisko_base::Task<Result<T>> read_frame(S& stream) {
  std::array<std::uint8_t, 4> prefix{};
  Status got = co_await detail::read_exact(stream, prefix);
  if (!got) co_return tl::unexpected(std::move(got).error().context("reading frame length"));
  Result<std::uint32_t> len = parse_frame_length(prefix);
  if (!len) co_return tl::unexpected(std::move(len).error());
  Result<std::vector<std::uint8_t>> body = co_await detail::read_body(stream, *len);
  if (!body) co_return tl::unexpected(std::move(body).error().context("reading frame body"));
  co_return wisko_base::with_context(decode_message<T>(*body), "decoding frame");
}

// Reads the frame a stream ends with, as `read_frame` does; bytes after it are dropped. A frame
// of up to 60 bytes comes in one read of the stream, not two.
template <class T, ByteReader S>
wisko_base::Task<Result<T>> read_last_frame(S& stream) {
  std::array<std::uint8_t, 64> head{};
  std::size_t got = 0;
  while (got < 4) {
    Result<std::size_t> n = co_await stream.read(std::span(head).subspan(got));
    if (!n) co_return tl::unexpected(std::move(n).error().context("reading frame length"));
    if (*n == 0) {
      wisko_base::Error ended("unexpected end of stream");
      co_return tl::unexpected(std::move(ended).context("reading frame length"));
    }
    got += std::min(*n, head.size() - got);
  }
  Result<std::uint32_t> len = parse_frame_length(std::span<const std::uint8_t, 4>(head.data(), 4));
  if (!len) co_return tl::unexpected(std::move(len).error());
  if (got - 4 >= *len) {
    co_return wisko_base::with_context(
        decode_message<T>(std::span<const std::uint8_t>(head.data() + 4, *len)), "decoding frame");
  }
  std::vector<std::uint8_t> body(head.begin() + 4, head.begin() + static_cast<std::ptrdiff_t>(got));
  Result<std::vector<std::uint8_t>> rest = co_await detail::read_body(stream, *len - body.size());
  if (!rest) co_return tl::unexpected(std::move(rest).error().context("reading frame body"));
  body.insert(body.end(), rest->begin(), rest->end());
  co_return wisko_base::with_context(decode_message<T>(body), "decoding frame");
}

// Appends the frame of `message` to `out`: its length prefix, then its body. Fails (leaving
// `out` as it was) as `frame_length_prefix` does.
template <class T>
Status encode_frame(std::vector<std::uint8_t>& out, const T& message) {
  const std::size_t start = out.size();
  out.resize(start + 4);
  Encoder e(std::move(out));
  e.put(message);
  out = std::move(e).take();
  Result<std::array<std::uint8_t, 4>> prefix = frame_length_prefix(out.size() - start - 4);
  if (!prefix) {
    out.resize(start);
    return tl::unexpected(std::move(prefix).error());
  }
  std::copy(prefix->begin(), prefix->end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

// Encodes `message` and writes its frame, length and body, in one write.
template <class T, ByteWriter S>
wisko_base::Task<Status> write_frame(S& stream, const T& message) {
  std::vector<std::uint8_t> frame;
  Status encoded = encode_frame(frame, message);
  if (!encoded) co_return tl::unexpected(std::move(encoded).error());
  Status wrote = co_await stream.write_all(std::span<const std::uint8_t>(frame));
  if (!wrote) co_return tl::unexpected(std::move(wrote).error().context("writing frame"));
  co_return Status{};
}

}  // namespace wisko_core
