#pragma once
// Bytes written as hex in a test, spaced for reading: "00 04 a0a1".

#include <cstdint>
#include <string>
#include <vector>

#include "wisko_base/hex.hpp"

namespace wisko_test {

// The bytes of `hex`, spaces ignored; a test's own text, so bad hex is a broken test.
inline std::vector<std::uint8_t> bytes(std::string hex) {
  std::erase(hex, ' ');
  return wisko_base::hex::decode(hex).value();
}

}  // namespace wisko_test
