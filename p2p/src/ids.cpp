/*
 * Turns endpoint ids, which are Ed25519 public keys, from bytes or text into checked values, and
 * makes, uses and verifies the keys behind them. Text is decoded first and then passes the same
 * point check as raw bytes. A secret key is held as its seed: the constructor derives the public
 * id from it, and signing derives the full key again.
 */
#include "wisko_p2p/ids.hpp"

#include <sodium.h>

#include <cstdlib>
#include <optional>

#include "wisko_base/hex.hpp"

namespace wisko_p2p {
namespace {

void ensure_sodium() {
  // The static's initializer runs once, even with several threads arriving together; sodium_init()
  // returns 1 when already initialized, so only a negative result is a failure.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing can work
    return true;
  }();
  (void)ready;
}

std::optional<EndpointId::Bytes> decode_base32(std::string_view text) {
  if (text.size() != 52) return std::nullopt;
  EndpointId::Bytes out{};
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return std::nullopt;
    // Earlier bits shift out at the top unharmed, as only the low `bits` are still owed. "ba"
    // gives 1, then 32 with 10 bits held: the byte is 32 >> 2 = 8, and 2 bits stay.
    buffer = buffer << 5 | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  // 52 characters carry 260 bits: the 4 left over must be zero for a canonical form.
  if (n != out.size() || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

Result<EndpointId> EndpointId::from_bytes(const Bytes& bytes) {
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return wisko_base::fail("not a valid Ed25519 public key");
  }
  return EndpointId(bytes);
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  std::optional<Bytes> bytes;
  // The length alone picks the encoding; any other leaves `bytes` empty and is refused below.
  if (text.size() == 64) {
    bytes = wisko_base::hex::decode_fixed<kSize>(text);
  } else if (text.size() == 52) {
    bytes = decode_base32(text);
  }
  if (!bytes) return wisko_base::fail("invalid endpoint id");
  return from_bytes(*bytes);
}

std::string EndpointId::to_hex() const { return wisko_base::hex::encode(bytes_); }

SecretKey::SecretKey(const Bytes& seed) : seed_(seed) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed_.data());
  // The expanded secret key is wiped before the stack frame goes; only the seed is kept.
  sodium_memzero(sk, sizeof sk);
  Bytes pub{};
  std::copy(pk, pk + kSize, pub.begin());
  public_ = EndpointId::from_bytes(pub).value();  // a derived key is always a valid point
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  Bytes seed{};
  randombytes_buf(seed.data(), seed.size());
  return SecretKey(seed);
}

SecretKey SecretKey::from_bytes(const Bytes& seed) { return SecretKey(seed); }

SecretKey::Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Needs no ensure_sodium(), since the constructor has already run it.
  crypto_sign_seed_keypair(pk, sk, seed_.data());
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      const SecretKey::Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     signer.bytes().data()) == 0;
}

}  // namespace wisko_p2p
