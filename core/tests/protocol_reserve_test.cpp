// What decoding a list may allocate before its elements arrive, and what a decoded offer may hold.
// This program replaces the global allocation functions to record the largest single request and
// the most memory held at once, so it holds only tests that need them.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "hex/bytes.hpp"
#include "protocol.hpp"
#include "transfer/recv.hpp"

namespace {

std::atomic<std::size_t> largest_request{0};
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> most_held{0};

void raise_to(std::atomic<std::size_t>& most, std::size_t n) {
  std::size_t seen = most.load(std::memory_order_relaxed);
  while (n > seen && !most.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t n) {
  raise_to(largest_request, n);
  if (void* p = std::malloc(n ? n : 1)) {
    raise_to(most_held, held += malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}

void release(void* p) {
  if (p) held -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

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

// Offers of `count` entries of one-letter names without sizes or times: four bytes an entry on
// the wire, fourteen times that once decoded.
std::vector<std::uint8_t> tiny_entries_offer(std::size_t count) {
  Encoder e;
  e.raw(bytes(kOfferHead));
  e.varint(count);
  const std::uint8_t entry[] = {0x01, 'a', 0x00, 0x00};
  for (std::size_t i = 0; i < count; ++i) e.raw(entry);
  e.varint(0);  // dirs
  e.varint(0);  // total
  e.byte(0);    // note
  return std::move(e).take();
}

TEST(ProtocolReserve, AnOfferHoldsNoMoreThanItsLimitOnceDecoded) {
  // Sixteen MiB of tiny entries would hold 230 MB in a vector that grows to 270 MB, about
  // 400 MB at once while it moves; decoding stops once the offer's limit is held.
  auto big = tiny_entries_offer((16u << 20) / 4);
  const std::size_t limit = transfer::max_offer_held(big.size());
  const std::size_t before = held.load();
  most_held = before;
  auto refused = decode_message<ControlMsg>(big, limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "frame holds too much once decoded");
  EXPECT_LE(most_held.load() - before, 2 * limit);

  // An honest offer of a million files fits whatever their names.
  auto million = tiny_entries_offer(1'000'000);
  auto decoded = decode_message<ControlMsg>(million, transfer::max_offer_held(million.size()));
  ASSERT_TRUE(decoded) << decoded.error().chain();
  EXPECT_EQ(std::get<ControlMsg::Offer>(decoded->value).manifest.files.size(), 1'000'000u);
}

}  // namespace
