// Writes the seed inputs of every fuzz target: `fuzz_make_seeds fuzz/corpus`. Seeds are made
// with the real encoders, so they stay valid as the formats grow; the files are small and kept
// in the repository beside the inputs that once failed (which this program never touches).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "wisko_p2p/ids.hpp"
#include "wisko_p2p/relay_protocol.hpp"
#include "wisko_p2p/stun.hpp"

using namespace wisko_core;
using Bytes = std::vector<std::uint8_t>;
using R = ControlReply;

namespace {

// Copies the characters without a terminator. A `const char*` argument is measured up to its first
// zero byte, so an input holding a zero byte has to be given as `Bytes` instead.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Puts one byte in front of the input, for targets that pick what to parse by their first byte.
// The braces matter: `Bytes{selector}` is one byte of that value, while `Bytes(selector)` would be
// that many zeros.
Bytes with(std::uint8_t selector, const Bytes& rest) { return cat(Bytes{selector}, rest); }

// The message as it travels on a stream: a length prefix, then the encoded body. The prefix counts
// the body only, not itself.
template <class T>
Bytes framed(const T& message) {
  Bytes body = encode_message(message);
  auto prefix = frame_length_prefix(body.size()).value();
  return cat(Bytes(prefix.begin(), prefix.end()), body);
}

// Consecutive byte values from `start`, wrapping past 0xff, so `id_of(0xa0)` is a0, a1, a2 and so
// on. Ids are fixed rather than random so that running the program again gives the same files.
TransferId id_of(std::uint8_t start) {
  TransferId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(start + i);
  return id;
}

// The text of a real public key, derived from a secret key whose bytes are all `fill`. The same
// `fill` gives the same text on each run.
std::string endpoint_hex(std::uint8_t fill) {
  wisko_p2p::SecretKey::Bytes seed;
  seed.fill(fill);
  return wisko_p2p::SecretKey::from_bytes(seed).public_key().to_hex();
}

Manifest file_manifest() { return {"a.txt", {{"a.txt", 3, 1'700'000'000}}, {}, 3}; }
// The last field is the sum of the file sizes, here 5 + 1048576 = 1048581, and has to follow when
// a size changes. "Photos/empty" is a folder with no file in it, which only the folder list can
// express.
Manifest folder_manifest() {
  return {"Photos",
          {{"Photos/a.jpg", 5, {}}, {"Photos/x/b.raw", 1u << 20, 42}},
          {"Photos", "Photos/empty", "Photos/x"},
          5 + (1u << 20)};
}
// The single file's size matches the total, so the path is the one thing a reader can object to.
Manifest unsafe_manifest(std::string path) { return {"x", {{std::move(path), 1, {}}}, {}, 1}; }

// Maps a target's name to its inputs; `main` makes the name a folder and the position in the
// vector a file name. Append new seeds at the end of a list, since one put in the middle renames
// those after it. The references taken from `out` below stay valid because a `std::map` does not
// move its elements when others are added.
std::map<std::string, std::vector<Bytes>> seeds() {
  std::map<std::string, std::vector<Bytes>> out;
  const std::string ep = endpoint_hex(7);

  auto offer = [](Manifest m, std::optional<std::string> note = {}) {
    return ControlMsg{ControlMsg::Offer{kProtocolVersion, id_of(0xa0), std::move(m), note}};
  };
  auto& msg = out["control_msg"];
  msg.push_back(encode_message(ControlMsg{ControlMsg::Done{}}));
  msg.push_back(encode_message(offer(file_manifest())));
  msg.push_back(encode_message(offer(folder_manifest(), "for you")));
  msg.push_back(encode_message(offer(unsafe_manifest("../escape"))));
  // Longer varints than needed, and a truncated offer.
  msg.push_back(cat(Bytes{0x80, 0x00, 0x84, 0x00}, Bytes(16, 0xab)));
  Bytes truncated = encode_message(offer(file_manifest()));
  // Keeps the first 20 bytes. `resize` would pad with zeros if the encoding were ever shorter than
  // that, and the seed would no longer be a cut one.
  truncated.resize(20);
  msg.push_back(truncated);

  auto& reply = out["control_reply"];
  // Wrapping each alternative in `R` gives the list a single element type. The values include some
  // that outgrow a small integer: 300 does not fit in one byte, nor 1 << 40 in 32 bits.
  for (const R& r :
       {R{R::Accept{{{0, 0, false}, {1, 4096, false}, {2, 7, true}}}},
        R{R::Reject{RejectReason::not_authorized()}}, R{R::Reject{RejectReason::busy()}},
        R{R::Reject{RejectReason::other("disk full")}}, R{R::DoneAck{true, {}}},
        R{R::DoneAck{false, {1, 4, 300}}}, R{R::AwaitingApproval{}}, R{R::Progress{1ull << 40}},
        R{R::AcceptPending{{{0, 12, false}}}}, R{R::Approved{}}})
    reply.push_back(encode_message(r));

  // The selector follows the message type, 0 for a `FileHeader` and 1 for a `FileAck`. These are
  // bare encodings with no length prefix, unlike those under "frame".
  auto& header = out["file_header"];
  header.push_back(with(0, encode_message(FileHeader{id_of(1), 0, 0})));
  header.push_back(with(0, encode_message(FileHeader{id_of(9), 70'000, 1ull << 33})));
  header.push_back(with(1, encode_message(FileAck{5, true})));
  header.push_back(with(1, encode_message(FileAck{0, false})));

  // The first byte follows the message type: 0 `ControlMsg`, 1 `ControlReply`, 2 `FileHeader`, 3
  // `FileAck`. Several seeds hold messages back to back, so that a reader has to find where one
  // ends and the next begins.
  auto& frame = out["frame"];
  frame.push_back(cat(
      Bytes{0, 15}, cat(framed(offer(folder_manifest())), framed(ControlMsg{ControlMsg::Done{}}))));
  frame.push_back(cat(Bytes{0, 2}, framed(offer(file_manifest()))));
  frame.push_back(
      cat(Bytes{1, 0}, cat(framed(R{R::AwaitingApproval{}}),
                           cat(framed(R{R::Approved{}}), framed(R{R::DoneAck{false, {3}}})))));
  frame.push_back(cat(Bytes{2, 15}, framed(FileHeader{id_of(3), 2, 262'144})));
  frame.push_back(cat(Bytes{3, 4}, cat(framed(FileAck{1, true}), framed(FileAck{2, false}))));
  // Written by hand because `framed` takes the prefix from the real body size; here a single byte
  // follows a prefix that announces far more.
  frame.push_back(Bytes{3, 15, 0x04, 0x00, 0x00, 0x01, 0x05});  // over the length limit

  auto& manifest = out["manifest"];
  manifest.push_back(encode_message(file_manifest()));
  manifest.push_back(encode_message(folder_manifest()));
  // Different ways out of the target folder or into a reserved place: "a/../../b" goes down one
  // level and up two, ending one above the root. The others use an absolute path, backslashes, a
  // drive letter, the partial area's name and an empty component.
  for (auto path : {"/etc/passwd", "a/../../b", "a\\..\\b", "C:x", ".wisko-partial/x", "a//b"})
    manifest.push_back(encode_message(unsafe_manifest(path)));
  // The same path twice. The total still adds up, 1 + 1 = 2, so the duplicate is the only thing
  // wrong.
  manifest.push_back(encode_message(Manifest{"d", {{"d/a", 1, {}}, {"d/a", 1, {}}}, {"d"}, 2}));
  // One name is both a file and a folder.
  manifest.push_back(encode_message(Manifest{"d", {{"d", 1, {}}}, {"d"}, 1}));

  // In order: an empty record, a usual one, one with an escaping rename and a repeated index, one
  // with a number where a name belongs, and an index of 2^32, one past 32 bits. The `j` delimiter
  // is needed because `(3)"` inside a text would end a plain raw string.
  auto& sidecar = out["sidecar"];
  for (auto t :
       {R"j({"rename":{},"complete":[],"total_files":0})j",
        R"j({"rename":{"a.txt":"a (2).txt"},"complete":[0,2],"total_files":3})j",
        R"j({"rename":{"Photos":"Photos (3)","a.txt":"../a"},"complete":[1,1],"total_files":3})j",
        R"j({"rename":{"a":1},"complete":[],"total_files":1})j",
        R"j({"rename":{},"complete":[4294967296],"total_files":1})j"})
    sidecar.push_back(text(t));

  auto& json = out["json"];
  for (auto t : {R"({"a":1,"b":[true,false,null],"c":{"d":"\u00e9\ud83d\ude00"}})", "[1,-2,3.5e10]",
                 R"({"a":1,"a":2})", "18446744073709551615", "-9223372036854775808", "1e400",
                 R"("\ud800")", "[[[[[[[[[[]]]]]]]]]]", " {\"k\" : \"v\" } ", "\xff"})
    json.push_back(with(64, text(t)));
  json.push_back(with(2, text("[[[1]]]")));

  // The records are built from one another: `addr` goes into `device`, and `user` and `device`
  // into `contact`, so a field changed in one of them changes in the larger records too.
  auto& records = out["directory_records"];
  const std::string user = R"({"id":"u1","email":"ann@example.com","name":"Ann","is_admin":true})";
  // The quotes around `ep` belong to the raw strings on either side of it. `addr` and `device` are
  // JSON objects themselves and are joined in without quotes.
  const std::string addr =
      R"({"id":")" + ep + R"(","addrs":[{"Ip":"192.0.2.7:49152"},{"Relay":"https://r.example/"}]})";
  const std::string device = R"({"id":")" + ep +
                             R"(","name":"Laptop","platform":"linux","online":true,"addr":)" +
                             addr + R"(,"last_seen":1700000000})";
  const std::string limits =
      R"({"relay_bytes_month":0,"max_devices":5,"invites":3,"max_concurrent_transfers":0,"max_transfer_bytes":0})";
  const std::string usage =
      R"({"month":"2026-01","relay_bytes_used":0,"transfers":0,"bytes_total":0})";
  const std::string contact =
      R"({"user":)" + user + R"(,"status":"accepted","note":null,"devices":[)" + device + "]}";
  // The selector names the record type, so a type needing two shapes repeats it: 12 has an
  // approved and a pending answer, 13 an object and a bare string.
  records.push_back(with(0, text(user)));
  records.push_back(with(1, text(device)));
  records.push_back(with(2, text(contact)));
  records.push_back(with(3, text(limits)));
  records.push_back(with(4, text(usage)));
  records.push_back(
      with(5, text(R"({"user":)" + user + R"(,"device_id":")" + ep + R"(","devices":[)" + device +
                   R"(],"limits":)" + limits + R"(,"usage":)" + usage +
                   R"(,"relays":["https://r.example/"],"relay_blocked":false})")));
  records.push_back(with(6, text(R"({"contacts":[)" + contact + "]}")));
  records.push_back(
      with(7, text(R"({"device":)" + device + R"(,"user":)" + user + R"(,"relation":"contact"})")));
  records.push_back(with(8, text(R"({"error":"not found"})")));
  records.push_back(with(
      9,
      text(
          R"({"device_code":"dc","user_code":"AB-CD","verification_url":"https://x/","interval_secs":5,"expires_in":600})")));
  records.push_back(with(
      10, text(R"({"pending":"p","google_url":null,"email_url":"https://x/e","expires_in":600})")));
  records.push_back(with(11, text(R"({"token":"t","user":)" + user + R"(,"device_id":"d"})")));
  records.push_back(with(
      12, text(R"({"status":"approved","token":"t","user":)" + user + R"(,"device_id":"d"})")));
  records.push_back(with(12, text(R"({"status":"pending"})")));
  records.push_back(with(13, text(R"({"other":"disk full"})")));
  records.push_back(with(13, text(R"("busy")")));
  records.push_back(with(14, text("[" + device + "]")));
  records.push_back(with(15, text(R"(["a","b"])")));

  // Events come both as objects and as arrays of fields in order. Others carry an unknown field, a
  // repeated key inside that field, "type" as the last key, or a byte total of 2^64 - 1.
  auto& events = out["directory_event"];
  for (
      auto t :
      {R"({"type":"connected"})",
       R"({"type":"presence","user_id":"u1","device_id":"d1","online":true})",
       R"(["presence","u1","d1",false])",
       R"({"type":"contact_request","note":"hi","from":{"id":"u1","email":"a@x","name":"Ann"}})",
       R"({"type":"contact_updated","user_id":"u2","status":"accepted"})",
       R"({"type":"notice","text":"caf\u00e9"})",
       R"({"type":"knock","from_device":"d1","from_user":"Ann","root_name":"Photos","total_bytes":18446744073709551615})",
       R"(["knock","d1","Ann","Photos",5])", R"({"type":"devices_changed","x":[1,{"y":null}]})",
       R"({"type":"notice","text":"t","x":{"a":1,"a":2}})", R"({"text":"t","type":"notice"})"})
    events.push_back(text(t));

  auto& addrs = out["addr"];
  addrs.push_back(with(0, text(addr)));
  addrs.push_back(with(
      0, text(R"({"id":")" + ep +
              R"(","addrs":[{"Ip":"[2001:db8::1]:49152"},{"Custom":{"id":7,"data":[1,2]}}]})")));
  // One address listed twice, where an `EndpointAddr` is to hold no entry twice.
  addrs.push_back(
      with(0, text(R"({"id":")" + ep + R"(","addrs":[{"Ip":"1.2.3.4:1"},{"Ip":"1.2.3.4:1"}]})")));
  // Upper-case scheme and host, a query, an IPv6 host, user information, and port 99999, which
  // exceeds 65535.
  for (auto t : {"https://r.example/", "HTTPS://R.Example:443/a/b?c", "http://[::1]:8080",
                 "https://a@b/", "https://h:99999/", "wss://relay.example.com:7842/relay"})
    addrs.push_back(with(1, text(t)));
  // "::1:80" has no brackets, so nothing separates the port from the address; the last text has a
  // colon but no port.
  for (auto t :
       {"192.0.2.7:49152", "[2001:db8::1]:49152", "[fe80::1%eth0]:1", "::1:80", "1.2.3.4:"})
    addrs.push_back(with(2, text(t)));
  addrs.push_back(with(3, text(ep)));
  addrs.push_back(with(3, text(std::string(64, '0'))));
  addrs.push_back(with(3, text("AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYUCULBOGAZDINRYHI6D4QA")));

  auto& relay = out["relay_frame"];
  namespace rl = wisko_p2p::relay;
  Bytes exchange;
  // Parentheses make this a count: 1 + `kNonceSize` bytes of 0x11. The first is then replaced,
  // giving a version byte followed by the nonce.
  Bytes nonce(1 + rl::kNonceSize, 0x11);
  nonce[0] = rl::kVersion;
  rl::append_frame(exchange, rl::FrameType::ServerHello, nonce);
  // The body has the right length but holds no real signature, which is enough for a target that
  // only cuts frames.
  rl::append_frame(exchange, rl::FrameType::ClientAuth, Bytes(rl::kIdSize + rl::kSignatureSize, 2));
  rl::append_frame(exchange, rl::FrameType::AuthOk, {});
  rl::append_frame(exchange, rl::FrameType::Send, Bytes(rl::kIdSize, 3), text("datagram"));
  rl::append_frame(exchange, rl::FrameType::Ping, Bytes(rl::kPingSize, 4));
  // The first byte is the relay target's mode: bit 0 awaits frames, the other bits give the bytes
  // per read, and 0 there means no limit. So 0 and 1 deliver all at once, 7 << 1 delivers 7 bytes
  // at a time, splitting frames across reads, and 3 below awaits frames one byte at a time.
  relay.push_back(with(0, exchange));
  relay.push_back(with(1, exchange));
  relay.push_back(with(7 << 1, exchange));
  Bytes refused;
  rl::append_frame(refused, rl::FrameType::AuthFailed, text("not allowed"));
  relay.push_back(with(3, refused));
  relay.push_back(with(0, Bytes{6, 0x00, 0x01, 0x00, 0x20}));  // over the body limit

  auto& stun = out["stun"];
  namespace st = wisko_p2p::stun;
  // One fixed transaction id, a0, a1 and so on, shared by the seeds of this target.
  st::TransactionId t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xa0 + i);
  Bytes request = st::binding_request(t);
  stun.push_back(request);
  stun.push_back(
      st::binding_success(t, wisko_p2p::parse_socket_addr("203.0.113.7:3478").value(), false));
  stun.push_back(
      st::binding_success(t, wisko_p2p::parse_socket_addr("[2001:db8::1]:49152").value(), true));
  const std::uint16_t unknown[] = {0x0003};
  stun.push_back(st::error_response(t, st::kBinding, 420, "Unknown Attribute", unknown, true));
  // A request with CHANGE-REQUEST, and a response with MAPPED-ADDRESS only.
  Bytes change = request;
  // An attribute of 8 bytes: type 0x0003, length 4 and a 4-byte value. The message length in bytes
  // 2 and 3 leaves out the header, so it becomes 8; that holds only while `request` has no
  // attributes of its own.
  change.insert(change.end(), {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 6});
  change[3] = 8;
  stun.push_back(change);
  Bytes mapped = st::binding_success(t, wisko_p2p::parse_socket_addr("192.0.2.1:1").value(), false);
  // The 20-byte header puts the first attribute's type at bytes 20 and 21, so 0x0020 turns into
  // 0x0001. The address bytes stay XORed and read as another address.
  mapped[21] = 0x01;  // XOR-MAPPED-ADDRESS becomes MAPPED-ADDRESS
  stun.push_back(mapped);
  // As long as a datagram that fits in 64 KiB can be (the fuzzer's -max_len): a request of
  // nothing but distinct unknown comprehension-required attributes.
  Bytes flood = request;
  // Each empty attribute takes 4 bytes: from 20 bytes, 16378 of them reach exactly 65532. The
  // types run from 0x0100 to 0x40f9, below 0x8000, where attributes become optional to understand.
  for (std::uint16_t type = 0x0100; flood.size() + 4 <= 65532; ++type)
    flood.insert(flood.end(),
                 {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0});
  // The length, big-endian and without the header: 65532 - 20 = 65512, written as ff e8.
  flood[2] = static_cast<std::uint8_t>((flood.size() - st::kHeaderSize) >> 8);
  flood[3] = static_cast<std::uint8_t>(flood.size() - st::kHeaderSize);
  stun.push_back(flood);

  // The selectors are the cases of the switch in fuzz/text.cpp; a case renumbered there needs its
  // seeds renumbered here.
  auto& texts = out["text"];
  for (auto t : {"wisko_core=info,wisko_desktop=info,warn", " debug , x = error ,,=,wisko_p2p=off"})
    texts.push_back(with(0, text(t)));
  for (auto t : {"00ff7F", "abc", "zz"}) texts.push_back(with(1, text(t)));
  texts.push_back(with(2, text("000102030405060708090a0b0c0d0e0f")));
  // The right 32 characters, but each pair has a sign that a general number parser would accept as
  // part of "+0".
  texts.push_back(with(2, text("+0+1+2+3+4+5+6+7+8+9+a+b+c+d+e+f")));
  texts.push_back(with(3, text(std::string(64, 'A'))));
  // A valid text, an encoded surrogate, a code point past U+10FFFF, and a sequence cut after its
  // first byte.
  for (auto t : {"caf\xc3\xa9", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3"})
    texts.push_back(with(4, text(t)));
  for (auto t : {"Photos/a.jpg", "../x", "a\\b", ".wisko-pending", "archive.tar.gz", ".profile"})
    texts.push_back(with(5, text(t)));
  for (auto t : {"/home/u/Photos", "/", "a/..", "\xff.txt"}) texts.push_back(with(6, text(t)));

  auto& percent = out["percent"];
  // An encoded slash, an escape cut short, one with wrong digits and an encoded zero byte are
  // among the cases where decoding could change what the path means.
  for (auto t : {"file:///home/u/a%20b.txt", "file://localhost/tmp/x", "file://LOCALHOST/x",
                 "file://server/x", "file:///a%2Fb", "file:///a%4", "file:///a%zz", "file:///a?b#c",
                 "file:///caf%C3%A9", "file:///nul%00x", "file://"})
    percent.push_back(with(0, text(t)));
  for (auto t : {"pending=p%2D1&code=a+b", "&&k&=v&k=%2B", "code=%zz", "x=%4"})
    percent.push_back(with(1, text(t)));
  for (auto t : {"device:ab12", "a b/c%d~e.f", "it's (1)+x=y,z@:?#", "caf\xc3\xa9"})
    percent.push_back(with(2, text(t)));
  // Given as bytes because `text` would stop at the zero and keep only "a".
  percent.push_back(with(2, Bytes{'a', 0, 'b'}));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS-FOLDER\n");
    return 2;
  }
  std::filesystem::path root(argv[1]);
  for (const auto& [target, inputs] : seeds()) {
    // An existing folder is no error here, so the program can be run again over the same corpus.
    std::filesystem::create_directories(root / target);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      char name[32];
      // Two digits at least, as in "seed-07", keep the files in list order when sorted by name. A
      // list that gets shorter leaves its former last files in place.
      std::snprintf(name, sizeof name, "seed-%02zu", i);
      std::ofstream f(root / target / name, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(inputs[i].data()),
              static_cast<std::streamsize>(inputs[i].size()));
      // Also catches a file that could not be opened, since writing to such a stream leaves it
      // failed.
      if (!f) {
        std::fprintf(stderr, "cannot write %s\n", (root / target / name).c_str());
        return 1;
      }
    }
    std::fprintf(stderr, "%s: %zu seeds\n", target.c_str(), inputs.size());
  }
  return 0;
}
