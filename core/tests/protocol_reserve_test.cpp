// What decoding a list may allocate before its elements arrive. This program replaces the global
// allocation functions to record the largest single request, so it holds only tests that need it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "hex/bytes.hpp"
#include "wisko_core/protocol.hpp"

namespace {

std::atomic<std::size_t> largest_request{0};

void* allocate(std::size_t n) {
  std::size_t seen = largest_request.load(std::memory_order_relaxed);
  while (n > seen && !largest_request.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace wisko_core;
using R = ControlReply;

using wisko_test::bytes;

// A count of 2^63 - 1 elements.
constexpr const char* kHugeCount = "ffffffffffffffff7f";
constexpr const char* kOfferHead = "00 04 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 01 61";

TEST(ProtocolReserve, OversizedCountInAFullFrameReservesLittle) {
  struct Case {
    const char* name;
    std::string head;  // up to and including the count; 0xff fills the frame after it
    bool reply;
    const char* error;
  };
  const Case cases[] = {
      {"offer files", std::string(kOfferHead) + kHugeCount, false, "varint too long"},
      {"offer dirs", std::string(kOfferHead) + "00" + kHugeCount, false, "varint too long"},
      {"accept resume", std::string("00") + kHugeCount, true, "varint too long"},
      {"pending resume", std::string("05") + kHugeCount, true, "varint too long"},
      {"done ack missing", std::string("02 00") + kHugeCount, true, "varint too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> body = bytes(c.head);
    body.resize(kMaxFrameLen, 0xff);
    largest_request = 0;
    std::string error;
    if (c.reply) {
      auto r = decode_message<ControlReply>(body);
      ASSERT_FALSE(r);
      error = r.error().chain();
    } else {
      auto r = decode_message<ControlMsg>(body);
      ASSERT_FALSE(r);
      error = r.error().chain();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_LE(largest_request.load(), kMaxListReserve + 4096);
  }
}

TEST(ProtocolReserve, ListsLongerThanTheReservationStillDecode) {
  R::Accept accept;
  for (std::uint32_t i = 0; i < 20'000; ++i) accept.resume.push_back({i, 7 * i, i % 3 == 0});
  ControlMsg::Offer offer;
  for (int i = 0; i < 5'000; ++i) {
    offer.manifest.files.push_back({"d/f" + std::to_string(i), 1, {}});
    offer.manifest.dirs.push_back("d/e" + std::to_string(i));
  }
  auto reply = decode_message<ControlReply>(encode_message(R{accept}));
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_TRUE(*reply == R{accept});
  auto msg = decode_message<ControlMsg>(encode_message(ControlMsg{offer}));
  ASSERT_TRUE(msg) << msg.error().chain();
  EXPECT_TRUE(*msg == ControlMsg{offer});
}

}  // namespace
