/*
 * Builds and reads STUN messages as byte vectors, keeping no state between calls. Writers start
 * from `header`, add attributes with `attribute` and end with `finish`, which must come last
 * because it fills in the length and takes the checksum over the bytes so far. Reading begins with
 * `looks_like_stun`, a cheap test of the header, before `decode` walks the attributes into a
 * Message. A server passes a datagram to `answer` and gets a reply or none; a client passes it to
 * `take_answer`, which matches it to a pending Query and stores the mapped address there.
 */
#include "wisko_p2p/stun.hpp"

#include <algorithm>
#include <cstring>

namespace wisko_p2p::stun {

namespace {

namespace ip = boost::asio::ip;

// `finish` XORs this into the CRC it writes and `decode` into the one it computes, so both must
// use the same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
// Comprehension-required attributes of RFC 8489 that a Binding exchange may carry and that need
// no action here.
constexpr std::uint16_t kKnownRequired[] = {kMappedAddress,
                                            0x0006,  // USERNAME
                                            kMessageIntegrity,
                                            kErrorCode,
                                            kUnknownAttributes,
                                            0x0014,  // REALM
                                            0x0015,  // NONCE
                                            kMessageIntegritySha256,
                                            0x001D,  // PASSWORD-ALGORITHM
                                            0x001E,  // USERHASH
                                            kXorMappedAddress};

// Integers in a message are big-endian. These readers check no bounds: the caller must know that
// two or four bytes are there.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  // The bytes are widened before the shift, since a first byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// CRC-32 as in ISO/IEC 13239 (zlib's); messages are small, so bit by bit.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (auto b : data) {
    crc ^= b;
    // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// The class bits sit in between the method bits: method bits 0 to 3 stay, 4 to 6 move up one, 7 to
// 11 move up two, and the class takes bits 4 and 8. Method 1 with class value 2 gives 0x0001 |
// 0x0100 = 0x0101, which `decode` takes apart again.
std::uint16_t message_type(Class cls, std::uint16_t method) {
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | (method & 0x0070) << 1 |
                                    (method & 0x0F80) << 2 | (c & 1) << 4 | (c & 2) << 7);
}

std::vector<std::uint8_t> header(Class cls, std::uint16_t method, const TransactionId& t) {
  std::vector<std::uint8_t> out;
  // Room for the largest Binding success without reallocation: 20 bytes of header, 24 for an IPv6
  // address attribute and 8 for FINGERPRINT make 52.
  out.reserve(64);
  put16(out, message_type(cls, method));
  put16(out, 0);  // the length, set by `finish`
  put32(out, kMagicCookie);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

void attribute(std::vector<std::uint8_t>& out, std::uint16_t type,
               std::span<const std::uint8_t> value) {
  put16(out, type);
  // The length field holds the size without padding, while the next attribute starts on a multiple
  // of four. A value of 5 bytes writes 5 here and is followed by three zeros; one of 8 bytes gets
  // none.
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.resize(out.size() + (4 - value.size() % 4) % 4, 0);
}

// `extra` counts bytes that are still to be appended. `out` must already hold the full header, or
// the subtraction would wrap.
void set_length(std::vector<std::uint8_t>& out, std::size_t extra) {
  auto len = static_cast<std::uint16_t>(out.size() - kHeaderSize + extra);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
}

// Sets the length and, when asked, appends FINGERPRINT: a CRC over everything before it, with
// the length already counting it.
std::vector<std::uint8_t> finish(std::vector<std::uint8_t> out, bool fingerprint) {
  if (!fingerprint) {
    set_length(out, 0);
    return out;
  }
  set_length(out, 8);
  std::uint32_t crc = crc32(out) ^ kFingerprintXor;
  put16(out, kFingerprint);
  put16(out, 4);
  put32(out, crc);
  return out;
}

std::vector<std::uint8_t> xor_address(const SocketAddr& a, const TransactionId& t) {
  std::vector<std::uint8_t> v{0, 0};
  auto address = a.address();
  // An IPv4 peer seen through an IPv6 socket appears as a v4-mapped address. It is written as
  // plain IPv4, because `take_answer` refuses a mapped one.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  v[1] = address.is_v4() ? 0x01 : 0x02;
  put16(v, static_cast<std::uint16_t>(a.port() ^ (kMagicCookie >> 16)));
  // The mask is the magic cookie followed by the transaction id. An IPv4 address uses just its
  // first four bytes, the cookie, so only an IPv6 address depends on the transaction.
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(t.begin(), t.end(), mask.begin() + 4);
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < b.size(); ++i) v.push_back(b[i] ^ mask[i]);
  } else {
    auto b = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < b.size(); ++i) v.push_back(b[i] ^ mask[i]);
  }
  return v;
}

// MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS when `xored`.
Result<SocketAddr> read_address(std::span<const std::uint8_t> v, bool xored,
                                const TransactionId& t) {
  if (v.size() < 4) return wisko_base::fail("address attribute too short");
  std::uint8_t family = v[1];
  std::size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
  if (n == 0) return wisko_base::fail("unknown address family");
  // The value must be exactly 8 bytes for IPv4 or 20 for IPv6, which keeps the reads below in
  // range.
  if (v.size() != 4 + n) return wisko_base::fail("address attribute of the wrong length");
  // Left at zero for a plain address, so that the same XOR loops then copy the bytes unchanged.
  std::array<std::uint8_t, 16> mask{};
  if (xored) {
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::copy(t.begin(), t.end(), mask.begin() + 4);
  }
  auto port = static_cast<std::uint16_t>(get16(v.data() + 2) ^ (xored ? kMagicCookie >> 16 : 0));
  if (n == 4) {
    ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
    return SocketAddr(ip::address_v4(b), port);
  }
  ip::address_v6::bytes_type b;
  for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
  return SocketAddr(ip::address_v6(b), port);
}

}  // namespace

bool looks_like_stun(std::span<const std::uint8_t> data) {
  // The two top bits of a STUN message are zero. The size test comes first because the reads after
  // it rely on a whole header. The length field leaves the header out and must account for the
  // entire datagram: with 12 bytes of attributes it says 12 and the datagram has 32.
  if (data.size() < kHeaderSize || (data[0] & 0xC0) != 0) return false;
  std::size_t len = get16(data.data() + 2);
  return len % 4 == 0 && len + kHeaderSize == data.size() && get32(data.data() + 4) == kMagicCookie;
}

// One malformed attribute that is looked at fails the whole message, so a caller never sees a
// half-read one.
Result<Message> decode(std::span<const std::uint8_t> data) {
  if (!looks_like_stun(data)) return wisko_base::fail("not a STUN message");
  Message m;
  std::uint16_t type = get16(data.data());
  m.method =
      static_cast<std::uint16_t>((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
  m.cls = static_cast<Class>((type >> 4 & 1) | (type >> 7 & 2));
  std::copy_n(data.begin() + 8, m.transaction.size(), m.transaction.begin());

  bool after_integrity = false;
  std::size_t at = kHeaderSize;
  while (at < data.size()) {
    if (data.size() - at < 4) return wisko_base::fail("attribute header cut short");
    std::uint16_t atype = get16(data.data() + at);
    std::size_t alen = get16(data.data() + at + 2);
    // Computed as size_t, so a length of 65535 rounds up to 65536 rather than to 0. A length of 5
    // gives 8, and the loop then moves on by 12.
    std::size_t padded = (alen + 3) / 4 * 4;
    if (data.size() - at - 4 < padded) return wisko_base::fail("attribute longer than the message");
    auto value = data.subspan(at + 4, alen);
    if (atype == kFingerprint) {
      if (alen != 4 || at + 8 != data.size()) return wisko_base::fail("FINGERPRINT not last");
      // The CRC covers everything before this attribute, header included, whose length field
      // already counts these 8 bytes, just as `finish` computed it. This branch stands before the
      // `after_integrity` one because FINGERPRINT may follow the integrity attributes.
      if (get32(value.data()) != (crc32(data.first(at)) ^ kFingerprintXor))
        return wisko_base::fail("wrong FINGERPRINT");
      m.fingerprint = true;
    } else if (after_integrity) {
      // What follows the integrity check is not covered by it, and RFC 8489 has it ignored.
    } else if (atype == kXorMappedAddress || atype == kMappedAddress) {
      auto a = read_address(value, atype == kXorMappedAddress, m.transaction);
      if (!a) return tl::unexpected(a.error());
      auto& slot = atype == kXorMappedAddress ? m.xor_mapped : m.mapped;
      if (!slot) slot = *a;  // the first of each counts
    } else if (atype == kErrorCode) {
      if (alen < 4) return wisko_base::fail("ERROR-CODE too short");
      auto code = static_cast<std::uint16_t>((value[2] & 0x07) * 100 + value[3]);
      // The hundreds and the rest are separate bytes: 4 and 20 make 420. The last test is needed
      // because 3 and 150 would add up to 450 and pass the range check.
      if (code < 300 || code > 699 || value[3] > 99)
        return wisko_base::fail("ERROR-CODE out of range");
      if (!m.error_code) m.error_code = code;
    } else if (atype == kMessageIntegrity || atype == kMessageIntegritySha256) {
      after_integrity = true;
    } else if (atype < 0x8000 && m.unknown_required.size() < kMaxUnknownAttributes &&
               std::find(std::begin(kKnownRequired), std::end(kKnownRequired), atype) ==
                   std::end(kKnownRequired) &&
               std::find(m.unknown_required.begin(), m.unknown_required.end(), atype) ==
                   m.unknown_required.end()) {
      // Both look-ups are in short lists, so that a message is read in time linear in its size.
      m.unknown_required.push_back(atype);
    }
    at += 4 + padded;
  }
  return m;
}

std::vector<std::uint8_t> binding_request(const TransactionId& transaction) {
  return finish(header(Class::Request, kBinding, transaction), false);
}

std::vector<std::uint8_t> binding_success(const TransactionId& transaction,
                                          const SocketAddr& mapped, bool fingerprint) {
  auto out = header(Class::Success, kBinding, transaction);
  attribute(out, kXorMappedAddress, xor_address(mapped, transaction));
  return finish(std::move(out), fingerprint);
}

// The code is split the way `decode` joins it, 420 into 4 and 20. `unknown` becomes a list of
// 16-bit types, and an empty one adds no attribute.
std::vector<std::uint8_t> error_response(const TransactionId& transaction, std::uint16_t method,
                                         std::uint16_t code, std::string_view reason,
                                         std::span<const std::uint16_t> unknown, bool fingerprint) {
  auto out = header(Class::Error, method, transaction);
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100 & 0x07),
                              static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  attribute(out, kErrorCode, v);
  if (!unknown.empty()) {
    std::vector<std::uint8_t> list;
    for (auto t : unknown) put16(list, t);
    attribute(out, kUnknownAttributes, list);
  }
  return finish(std::move(out), fingerprint);
}

// Anything but a well-formed request gets no reply, so two endpoints cannot keep answering each
// other's responses. Unknown required attributes are reported before the method is judged, and the
// reply carries FINGERPRINT exactly when the request did.
std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram,
                                                const SocketAddr& from) {
  auto m = decode(datagram);
  if (!m || m->cls != Class::Request) return std::nullopt;
  if (!m->unknown_required.empty()) {
    return error_response(m->transaction, m->method, 420, "Unknown Attribute", m->unknown_required,
                          m->fingerprint);
  }
  if (m->method != kBinding) {
    return error_response(m->transaction, m->method, 400, "Bad Request", {}, m->fingerprint);
  }
  return binding_success(m->transaction, from, m->fingerprint);
}

Intake take_answer(std::span<Query> queries, std::size_t sock, const SocketAddr& from,
                   std::span<const std::uint8_t> datagram) {
  if (datagram.size() > kMaxDatagram) return Intake::Oversized;
  if (!looks_like_stun(datagram)) return Intake::NotAsked;
  TransactionId t;
  // `looks_like_stun` has made sure of a full header, so the id can be read before the costlier
  // `decode`.
  std::copy_n(datagram.begin() + 8, t.size(), t.begin());
  // Transaction, socket and server must all match, so an answer with the right id from another
  // address or on another socket is not taken.
  auto q = std::find_if(queries.begin(), queries.end(), [&](const Query& q) {
    return q.transaction == t && q.sock == sock && q.server == from;
  });
  if (q == queries.end()) return Intake::NotAsked;
  // A repeated answer leaves the first result in place.
  if (q->mapped) return Intake::Answered;
  auto m = decode(datagram);
  // Unusable answers leave the query open, so a later good one can still fill it.
  if (!m || m->cls != Class::Success || !m->unknown_required.empty()) return Intake::Unusable;
  auto mapped = m->mapped_address();
  if (!mapped || mapped->port() == 0 ||
      (mapped->address().is_v6() && mapped->address().to_v6().is_v4_mapped()))
    return Intake::Unusable;
  q->mapped = mapped;
  return Intake::Mapped;
}

}  // namespace wisko_p2p::stun
