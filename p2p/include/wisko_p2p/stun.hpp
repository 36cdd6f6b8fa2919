#pragma once
// STUN (RFC 8489), as much of it as finding one's outside address takes: Binding requests, their
// success responses with XOR-MAPPED-ADDRESS (MAPPED-ADDRESS is read too, from servers that still
// send it) and error responses. Every message is
//   type (2 bytes: the two top bits 0, class and method interleaved) | length (2 bytes, of what
//   follows the header, a multiple of 4) | magic cookie 0x2112A442 | transaction id (12 bytes)
// followed by attributes: type (2) | length (2) | value, padded to 4 bytes. Nothing here checks
// MESSAGE-INTEGRITY: Binding needs no credentials, and an answer only ever suggests an address
// that peers then probe. Plain functions on bytes; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_p2p/addr.hpp"

namespace wisko_p2p::stun {

using wisko_base::Result;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
// Where a relay host answers Binding requests (UDP).
inline constexpr std::uint16_t kDefaultPort = 3478;
// Binding messages are small, and STUN keeps to datagrams the path carries unfragmented: what is
// larger is not read at all (a QUIC packet, which may be far larger, never looks like STUN).
inline constexpr std::size_t kMaxDatagram = 1500;
// A 420 answer names the unknown attributes; a few tell the requester why, and a message of
// nothing but distinct unknown types would otherwise make a list of thousands.
inline constexpr std::size_t kMaxUnknownAttributes = 8;
inline constexpr std::uint16_t kBinding = 0x001;

// Attribute types this code reads or writes.
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kFingerprint = 0x8028;

using TransactionId = std::array<std::uint8_t, 12>;

enum class Class : std::uint8_t { Request, Indication, Success, Error };

struct Message {
  Class cls = Class::Request;
  std::uint16_t method = kBinding;
  TransactionId transaction{};
  std::optional<SocketAddr> xor_mapped, mapped;
  std::optional<std::uint16_t> error_code;  // 300..699
  // Comprehension-required attributes this code does not know, the first kMaxUnknownAttributes
  // of them: a request that has them is answered with 420, a response that has them is not to be
  // trusted.
  std::vector<std::uint16_t> unknown_required;
  bool fingerprint = false;  // it carried a FINGERPRINT, and the FINGERPRINT was right

  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS from a server that sends only that.
  std::optional<SocketAddr> mapped_address() const { return xor_mapped ? xor_mapped : mapped; }
};

// Whether `data` is shaped as a STUN message (the top bits, the cookie, a length that matches),
// which tells it apart from QUIC packets and the endpoints' own messages on one socket. A QUIC
// short-header packet may look so by chance (about 1 in 2^34): callers check its connection id
// first.
bool looks_like_stun(std::span<const std::uint8_t> data);

// Fails on anything RFC 8489 has a receiver drop: a bad header, an attribute that does not fit
// or is malformed, a wrong FINGERPRINT or one that is not last.
Result<Message> decode(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> binding_request(const TransactionId& transaction);
// A success response telling the requester `mapped`, the address its request came from.
std::vector<std::uint8_t> binding_success(const TransactionId& transaction,
                                          const SocketAddr& mapped, bool fingerprint);
std::vector<std::uint8_t> error_response(const TransactionId& transaction, std::uint16_t method,
                                         std::uint16_t code, std::string_view reason,
                                         std::span<const std::uint16_t> unknown, bool fingerprint);

// What a server sends back to `datagram`, which came from `from`: a success response to a
// Binding request, 420 to a request with attributes it must understand and does not, 400 to a
// request of another method; nothing to what is no request (or no STUN at all).
std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram,
                                                const SocketAddr& from);

// The client's side of a round: one Binding request to `server`, sent from the requester's socket
// `sock`, and the address its first usable answer reported.
struct Query {
  SocketAddr server;
  std::size_t sock = 0;
  TransactionId transaction{};
  std::optional<SocketAddr> mapped;
};

// What became of a datagram offered to a round.
enum class Intake {
  Oversized,  // over kMaxDatagram: not read
  NotAsked,   // not an answer to a query of the round, by sender, socket and transaction: not read
  Answered,   // its query has taken an answer already: not read
  Unusable,   // read, and no success response with an address to trust
  Mapped,     // its query's answer
};

// Offers `datagram`, which came from `from` to socket `sock`, to `queries`, the round in progress.
// Only its header is read until it is known to answer one of them; then the first usable answer
// per query counts.
Intake take_answer(std::span<Query> queries, std::size_t sock, const SocketAddr& from,
                   std::span<const std::uint8_t> datagram);

}  // namespace wisko_p2p::stun
