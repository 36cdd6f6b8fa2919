#pragma once
// How many STUN answers the relay gives each source address and port in a second.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wisko_p2p/addr.hpp"

namespace wisko_p2p::relay {

// STUN answers per source address and port and second. An endpoint sends a request and up to
// three retransmits in under two seconds; endpoints behind one carrier NAT share an address,
// each with ports of its own.
constexpr unsigned kStunAnswersPerSource = 4;

// Counts answers per source in a count-min sketch cleared each second: two rows of counters,
// a source's counter in each row picked by a keyed hash (a stranger cannot aim at another's
// counters), its count the lower of its two. Sources are forged at will, so a table keyed by
// source would either grow with a flood or, bounded, refuse every source once full; here a flood
// fills only the counters it lands on, and a real source is refused only when both of its
// counters are full. 100,000 forged requests in a second fill at most 25,000 counters of each
// row's 2^20 (as 25,000 sources asking four times each): fewer than 1 real source in 1,000 is
// refused at the second's end, and it is asked again within two.
class StunLimiter {
 public:
  // After sodium_init().
  StunLimiter() : rows_(2 * kRowSize) { crypto_shorthash_keygen(key_); }

  // Whether `source` may have an answer now, counting it when it may.
  bool allow(const SocketAddr& source, std::chrono::steady_clock::time_point now) {
    if (now - window_ >= std::chrono::seconds(1)) {
      std::fill(rows_.begin(), rows_.end(), 0);
      window_ = now;
    }
    std::uint8_t hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, reinterpret_cast<const unsigned char*>(source.data()), source.size(),
                     key_);
    std::uint32_t h0, h1;
    std::memcpy(&h0, hash, sizeof h0);
    std::memcpy(&h1, hash + 4, sizeof h1);
    auto& a = rows_[h0 % kRowSize];
    auto& b = rows_[kRowSize + h1 % kRowSize];
    auto count = std::min(a, b);
    if (count >= kStunAnswersPerSource) return false;
    // Only the lower counters grow (a conservative update): a source adds to another's count no
    // more than it must.
    if (a == count) ++a;
    if (b == count) ++b;
    return true;
  }

 private:
  static constexpr std::size_t kRowSize = std::size_t{1} << 20;
  unsigned char key_[crypto_shorthash_KEYBYTES];
  std::chrono::steady_clock::time_point window_{};
  std::vector<std::uint8_t> rows_;
};

}  // namespace wisko_p2p::relay
