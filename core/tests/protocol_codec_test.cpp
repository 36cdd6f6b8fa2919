/*
 * Pins the wire form of the transfer protocol byte for byte, in both directions, with hex strings
 * whose spaces only set fields apart. Numbers are varints, texts and lists start with their
 * length, options with a 00 or 01 tag, and variants with the index of their kind. Encoding has one
 * exact result, while decoding also takes some longer forms, as the error table shows. Transfer
 * ids are derived from a manifest as well, so the tests pin its encoding and the resulting ids
 * together.
 */
#include <gtest/gtest.h>

#include <string>

#include "hex/bytes.hpp"
#include "protocol.hpp"
#include "wisko_base/hex.hpp"

namespace {

using namespace wisko_core;
using R = ControlReply;

using wisko_test::bytes;
std::string hex_of(std::span<const std::uint8_t> b) { return wisko_base::hex::encode(b); }

// Gives rising bytes that show up a misplaced or reversed id: `id_of(0xa0)` is a0, a1 and so on up
// to af.
TransferId id_of(std::uint8_t start) {
  TransferId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(start + i);
  return id;
}

// One 3-byte file a.txt with an mtime of 1,700,000,000 s.
Manifest manifest_a() { return {"a.txt", {{"a.txt", 3, 1'700'000'000}}, {}, 3}; }
// Field by field: 05 and `a.txt` as the root name, 01 file, 05 and its path, size 03, tag 01 with
// the mtime in five bytes, 00 folders, 03 bytes in total. That makes 22 bytes.
const char* kManifestA = "05 612e747874 01 05 612e747874 03 01 80e2cfaa06 00 03";
// Folder Photos holding a.jpg (5 bytes, no mtime) and an empty folder.
Manifest manifest_b() {
  return {"Photos", {{"Photos/a.jpg", 5, {}}}, {"Photos", "Photos/empty"}, 5};
}
// After the root name comes 01 file with a path of 0c (12) characters, size 05 and tag 00 for the
// missing mtime; then 02 folders of 06 and 0c characters, and the total of 05.
const char* kManifestB =
    "06 50686f746f73 01 0c 50686f746f732f612e6a7067 05 00"
    " 02 06 50686f746f73 0c 50686f746f732f656d707479 05";

const std::array<std::uint8_t, 32> kIds11 = [] {
  std::array<std::uint8_t, 32> a;
  a.fill(0x11);
  return a;
}();
const std::array<std::uint8_t, 32> kIds22 = [] {
  std::array<std::uint8_t, 32> a;
  a.fill(0x22);
  return a;
}();

// Decodes the expected bytes and not the fresh encoding, so a mistake made the same way in both
// directions cannot cancel itself out. Comparing as hex makes a mismatch readable.
template <class T>
void expect_golden(const T& value, const std::string& hex) {
  auto want = bytes(hex);
  EXPECT_EQ(hex_of(encode_message(value)), hex_of(want)) << hex;
  auto back = decode_message<T>(want);
  ASSERT_TRUE(back) << hex << ": " << back.error().chain();
  EXPECT_TRUE(*back == value) << hex;
}

TEST(ProtocolCodec, GoldenVectorsBothWays) {
  std::string id = hex_of(id_of(0xa0));
  expect_golden(ControlMsg{ControlMsg::Done{}}, "01");
  // Index 00, version 04, the 16 bytes of the id, the manifest, and 00 for the absent note; the
  // next vector has 01, the length 02 and `hi` there instead.
  expect_golden(ControlMsg{ControlMsg::Offer{4, id_of(0xa0), manifest_a(), {}}},
                "00 04" + id + kManifestA + "00");
  expect_golden(ControlMsg{ControlMsg::Offer{1, id_of(0xa0), manifest_b(), "hi"}},
                "00 01" + id + kManifestB + "01 02 6869");
  // Two entries of three fields each. 1000 is 7 x 128 + 104, so it goes out as e8 07, between the
  // 01 before it and the 00 for false.
  expect_golden(R{R::Accept{{{0, 0, false}, {1, 1000, false}}}}, "00 02 000000 01e80700");
  expect_golden(R{R::Accept{{{3, 5, true}}}}, "00 01 030501");
  expect_golden(R{R::Reject{RejectReason::not_authorized()}}, "01 00");
  expect_golden(R{R::Reject{RejectReason::quota_exceeded()}}, "01 01");
  expect_golden(R{R::Reject{RejectReason::too_large()}}, "01 02");
  expect_golden(R{R::Reject{RejectReason::declined()}}, "01 03");
  expect_golden(R{R::Reject{RejectReason::busy()}}, "01 04");
  expect_golden(R{R::Reject{RejectReason::other("x")}}, "01 05 01 78");
  expect_golden(R{R::DoneAck{true, {}}}, "02 01 00");
  // The flag comes first, then the list with its count: 02 01 04 is two entries, 1 and 4.
  expect_golden(R{R::DoneAck{false, {1, 4}}}, "02 00 02 01 04");
  expect_golden(R{R::AwaitingApproval{}}, "03");
  expect_golden(R{R::Progress{300}}, "04 ac02");
  expect_golden(R{R::AcceptPending{}}, "05 00");
  expect_golden(R{R::Approved{}}, "06");
  // 262,144 is 16 x 128 x 128, hence two empty groups (80 80) before the 10.
  expect_golden(FileHeader{id_of(0xa0), 2, 262'144}, id + "02 808010");
  expect_golden(FileAck{5, true}, "05 01");
  expect_golden(manifest_a(), kManifestA);
  expect_golden(manifest_b(), kManifestB);
}

// A varint carries seven bits a byte, lowest group first, with the high bit set on each byte but
// the last: 300 is 2 x 128 + 44 and gives ac 02. The largest 64-bit value needs ten bytes, nine
// for 63 bits and a final 01 for the last one.
TEST(ProtocolCodec, VarintsTakeTheShortestForm) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "8001"},
               {300, "ac02"},
               {1000, "e807"},
               {262'144, "808010"},
               {65'535, "ffff03"},
               {67'108'864, "80808020"},
               {1'700'000'000, "80e2cfaa06"},
               {0xFFFF'FFFFu, "ffffffff0f"},
               {~std::uint64_t{0}, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    Encoder e;
    e.varint(c.value);
    EXPECT_EQ(hex_of(e.bytes()), c.hex);
    auto in = bytes(c.hex);
    Decoder d(in);
    EXPECT_EQ(d.varint(64).value(), c.value) << c.hex;
  }
}

// Reports only whether decoding succeeds. Each instance has the same plain function type, so one
// table can mix message types.
template <class T>
bool decodes(std::string_view hex) {
  return decode_message<T>(bytes(std::string(hex))).has_value();
}

TEST(ProtocolCodec, DecodeErrorTable) {
  std::string id = hex_of(id_of(0));
  std::string a = kManifestA;
  // The manifest with its mtime's option tag (01) replaced.
  std::string a_tag2 = "05 612e747874 01 05 612e747874 03 02 80e2cfaa06 00 03";
  // The number rows sit on either side of the largest last byte. Four bytes give a u32 28 bits, so
  // the fifth may be at most 0f; two give a u16 14 bits, so the third may be at most 03; nine give
  // a u64 63 bits, so the tenth may be at most 01. A further byte is refused even if it adds only
  // zeros.
  struct Case {
    const char* what;
    bool (*decode)(std::string_view);
    std::string hex;
    // Besides the two largest values, the true rows show where decoding is lenient: zero written
    // as 80 00 is accepted, and bytes after a complete message are ignored.
    bool ok;
  } cases[] = {
      {"empty ControlMsg", decodes<ControlMsg>, "", false},
      {"empty ControlReply", decodes<ControlReply>, "", false},
      {"empty FileHeader", decodes<FileHeader>, "", false},
      {"empty FileAck", decodes<FileAck>, "", false},
      {"ControlMsg index 2", decodes<ControlMsg>, "02", false},
      {"ControlReply index 7", decodes<ControlReply>, "07", false},
      {"ControlReply index 8", decodes<ControlReply>, "08", false},
      {"RejectReason index 6", decodes<ControlReply>, "01 06", false},
      {"FileAck bool 2", decodes<FileAck>, "05 02", false},
      {"DoneAck bool 2", decodes<ControlReply>, "02 02 00", false},
      {"ResumeEntry bool 2", decodes<ControlReply>, "00 01 00 00 02", false},
      {"Offer note tag 2", decodes<ControlMsg>, "00 04" + id + a + "02", false},
      {"FileEntry mtime tag 2", decodes<Manifest>, a_tag2, false},
      {"u32 fifth byte 0x10", decodes<FileAck>, "ffffffff10 01", false},
      {"u32 fifth byte 0x0f", decodes<FileAck>, "ffffffff0f 01", true},
      {"u32 six bytes", decodes<FileAck>, "8080808080 00 01", false},
      {"u16 third byte 4", decodes<ControlMsg>, "00 808004" + id + a + "00", false},
      {"u16 four bytes", decodes<ControlMsg>, "00 80808000" + id + a + "00", false},
      {"u16 third byte 3", decodes<ControlMsg>, "00 ffff03" + id + a + "00", true},
      {"u64 tenth byte 2", decodes<ControlReply>, "04 ffffffffffffffffff02", false},
      {"u64 eleven bytes", decodes<ControlReply>, "04 8080808080808080808000", false},
      {"non-minimal zero", decodes<FileAck>, "8000 01", true},
      {"trailing bytes", decodes<FileAck>, "05 01 ffff", true},
      {"invalid UTF-8 root_name", decodes<Manifest>, "01 ff 00 00 00", false},
      {"invalid UTF-8 path", decodes<Manifest>, "01 61 01 01 ff 00 00 00 00", false},
      {"invalid UTF-8 Other", decodes<ControlReply>, "01 05 01 ff", false},
      {"surrogate in Other", decodes<ControlReply>, "01 05 03 eda080", false},
      {"text past the end", decodes<ControlReply>, "01 05 05 61", false},
      {"list past the end", decodes<ControlReply>, "02 01 ffffffff0f 01", false},
      {"short id", decodes<FileHeader>, "0001020304050607", false},
      {"Offer without manifest", decodes<ControlMsg>, "00 04" + id, false},
  };
  // In the rows with too little data a length promises more than is there: 05 61 announces five
  // characters and brings one. The surrogate row fails because ed a0 80 would stand for U+D800,
  // which UTF-8 does not allow.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.hex), c.ok) << c.what;

  // The largest u32 must also come out whole, not merely be accepted: 28 bits from four bytes and
  // four from the 0f.
  auto top = decode_message<FileAck>(bytes("ffffffff0f 01"));
  EXPECT_EQ(top->index, 0xFFFF'FFFFu);
}

TEST(ProtocolCodec, TransferIdHashesBothEndpointsAndTheManifest) {
  auto hashed_manifest = encode_message(manifest_a());
  EXPECT_EQ(hex_of(hashed_manifest), hex_of(bytes(kManifestA)));
  EXPECT_EQ(hashed_manifest.size(), 22u);
  EXPECT_EQ(wisko_base::hex::encode(derive_transfer_id(kIds11, kIds22, manifest_a())),
            "a2a82e23374d750cef4d83a7289166d0");
  // The order of the two endpoints counts: swapping them gives another id for the same manifest.
  EXPECT_EQ(wisko_base::hex::encode(derive_transfer_id(kIds22, kIds11, manifest_a())),
            "fce857804a9120454d6a7a373b8cc191");
  EXPECT_EQ(wisko_base::hex::encode(derive_transfer_id(kIds11, kIds22, manifest_b())),
            "2f7f632a969c8caa524249e790fc9f7e");

  // The Offer that carries manifest A under that id.
  auto id = derive_transfer_id(kIds11, kIds22, manifest_a());
  auto body = encode_message(ControlMsg{ControlMsg::Offer{kProtocolVersion, id, manifest_a(), {}}});
  // 1 byte of index, 1 of version, 16 of id, 22 of manifest and 1 for the absent note.
  EXPECT_EQ(body.size(), 41u);
  // The leading 00 04 holds the protocol version, so raising `kProtocolVersion` changes this
  // expectation too.
  EXPECT_EQ(hex_of(body),
            "0004a2a82e23374d750cef4d83a7289166d0" + hex_of(bytes(kManifestA)) + "00");
}

TEST(ProtocolCodec, RejectReasonTextsAndJson) {
  struct Case {
    RejectReason reason;
    const char* display;
    const char* json;
  } cases[] = {
      {RejectReason::not_authorized(), "not authorized", R"("not_authorized")"},
      {RejectReason::quota_exceeded(), "quota exceeded", R"("quota_exceeded")"},
      {RejectReason::too_large(), "transfer too large", R"("too_large")"},
      {RejectReason::declined(), "declined", R"("declined")"},
      {RejectReason::busy(), "peer busy", R"("busy")"},
      {RejectReason::other("disk full"), "disk full", R"({"other":"disk full"})"},
  };
  // The fixed reasons are plain strings in JSON, while `other` becomes an object around its own
  // text, so a free text such as "busy" stays distinct from the reason of that name. Reading the
  // JSON back must give an equal reason.
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.display(), c.display);
    EXPECT_EQ(wisko_base::json::dump(c.reason.to_json()), c.json);
    EXPECT_TRUE(RejectReason::from_json(c.reason.to_json()).value() == c.reason);
  }
}

}  // namespace
