/*
 * Turns protocol values into bytes and back, and derives the transfer id and the frame length
 * prefix. Encoding appends to one growing vector. Decoding moves one cursor over borrowed input,
 * and a read checks what is left before it advances, so a short or malformed body ends in an
 * error. The transfer id hashes the encoded manifest, so changing how a manifest field is written
 * also changes the ids.
 */
#include "protocol.hpp"

#include <blake3.h>

namespace wisko_core {
namespace {

wisko_base::Error end_of_input() { return wisko_base::Error("unexpected end of input"); }

}  // namespace

// ---- Primitives ----

void Encoder::varint(std::uint64_t value) {
  // The low seven bits go first and the cast drops the rest, so 300 is written as 0xAC 0x02.
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

Result<std::uint64_t> Decoder::varint(int bits) {
  // Rounds up to whole groups of seven: 16 bits allow 3 bytes, the last carrying 2 bits; 32 allow
  // 5 and 4; 64 allow 10 and 1.
  const int max_bytes = (bits + 6) / 7;
  const int last_bits = bits - 7 * (max_bytes - 1);  // bits the last allowed byte may carry
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ == in_.size()) return tl::unexpected(end_of_input());
    std::uint8_t b = in_[pos_++];
    // Earlier bytes always fit, so only the last allowed one needs the width check. The
    // continuation flag is refused first, which leaves just payload bits for the shift to test.
    if (i == max_bytes - 1) {
      if (b & 0x80) return wisko_base::fail("varint too long");
      if (b >> last_bits)
        return wisko_base::fail("varint exceeds " + std::to_string(bits) + " bits");
    }
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  return value;
}

Result<std::uint8_t> Decoder::byte() {
  if (pos_ == in_.size()) return tl::unexpected(end_of_input());
  return in_[pos_++];
}

Result<std::span<const std::uint8_t>> Decoder::raw(std::size_t n) {
  // Compares with what is left instead of adding `n` to the position, as a huge `n` could wrap
  // around. The returned span points into the input and must not outlive it.
  if (remaining() < n) return tl::unexpected(end_of_input());
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Status Decoder::hold(std::size_t bytes) {
  if (bytes > held_left_) return wisko_base::fail("frame holds too much once decoded");
  held_left_ -= bytes;
  return {};
}

Result<std::uint32_t> Decoder::variant_index(std::uint32_t count) {
  auto index = WISKO_TRY(varint(32));
  if (index >= count) return wisko_base::fail("invalid variant index " + std::to_string(index));
  return static_cast<std::uint32_t>(index);
}

Result<bool> Wire<bool>::decode(Decoder& d) {
  auto b = WISKO_TRY(d.byte());
  if (b > 1) return wisko_base::fail("invalid boolean " + std::to_string(b));
  return b == 1;
}

void Wire<std::string>::encode(Encoder& e, const std::string& v) {
  e.varint(v.size());
  e.raw(std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
}

Result<std::string> Wire<std::string>::decode(Decoder& d) {
  auto len = WISKO_TRY(d.varint(64));
  // A length beyond the remaining input fails here, before any string is allocated for it.
  auto bytes = WISKO_TRY(d.raw(static_cast<std::size_t>(len)));
  WISKO_TRY(d.hold(bytes.size()));
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return wisko_base::fail("invalid UTF-8 in text");
  return text;
}

Result<TransferId> Wire<TransferId>::decode(Decoder& d) {
  auto bytes = WISKO_TRY(d.raw(16));
  TransferId id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// ---- Enumerations ----

void Wire<RejectReason>::encode(Encoder& e, const RejectReason& v) {
  e.varint(static_cast<std::uint32_t>(v.kind()));
  if (v.kind() == RejectReason::Kind::Other) e.put(v.other_text());
}

Result<RejectReason> Wire<RejectReason>::decode(Decoder& d) {
  using Kind = RejectReason::Kind;
  // Indices from 6 up are refused before the cast, so a new kind needs this count raised as well
  // as a case.
  switch (static_cast<Kind>(WISKO_TRY(d.variant_index(6)))) {
    case Kind::NotAuthorized:
      return RejectReason::not_authorized();
    case Kind::QuotaExceeded:
      return RejectReason::quota_exceeded();
    case Kind::TooLarge:
      return RejectReason::too_large();
    case Kind::Declined:
      return RejectReason::declined();
    case Kind::Busy:
      return RejectReason::busy();
    case Kind::Other:
      break;
  }
  return RejectReason::other(WISKO_TRY(d.get<std::string>()));
}

// ---- Transfer id and frames ----

TransferId derive_transfer_id(std::span<const std::uint8_t, 32> sender,
                              std::span<const std::uint8_t, 32> receiver,
                              const Manifest& manifest) {
  // Both ids have a fixed 32 bytes, so the parts need no separators. Swapping sender and receiver
  // gives another id.
  auto encoded = encode_message(manifest);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, sender.data(), sender.size());
  blake3_hasher_update(&hasher, receiver.data(), receiver.size());
  blake3_hasher_update(&hasher, encoded.data(), encoded.size());
  TransferId id;
  blake3_hasher_finalize(&hasher, id.data(), id.size());
  return id;
}

Result<std::uint32_t> parse_frame_length(std::span<const std::uint8_t, 4> prefix) {
  // Each byte is widened before its shift, since a promoted signed int could overflow at 24 bits.
  // The bytes 00 00 01 2C give 300.
  std::uint32_t len = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                      std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
  if (len > kMaxFrameLen)
    return wisko_base::fail("frame of " + std::to_string(len) + " bytes exceeds limit");
  return len;
}

Result<std::array<std::uint8_t, 4>> frame_length_prefix(std::size_t body_len) {
  if (body_len > 0xFFFF'FFFFu) return wisko_base::fail("frame too large");
  auto n = static_cast<std::uint32_t>(body_len);
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace wisko_core
