// Frames read off a stream half, as both ends of a transfer read them: the first byte picks the
// message kind, the second how many bytes each read delivers; the rest is the stream. Every frame
// read is written back and must read the same again. The reader of a stream's last frame must
// agree with the first frame read.

#include <vector>

#include "fuzz_support.hpp"
#include "protocol.hpp"

using namespace wisko_core;

namespace {

struct BytesReader {
  std::span<const std::uint8_t> data;
  std::size_t chunk;
  wisko_base::Task<wisko_base::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    std::size_t n = std::min({buf.size(), data.size(), chunk});
    std::copy_n(data.begin(), n, buf.begin());
    data = data.subspan(n);
    co_return n;
  }
};

struct BytesWriter {
  std::vector<std::uint8_t> out;
  wisko_base::Task<wisko_base::Status> write_all(std::span<const std::uint8_t> buf) {
    out.insert(out.end(), buf.begin(), buf.end());
    co_return wisko_base::Status{};
  }
};

template <class T>
void read_all(std::span<const std::uint8_t> stream, std::size_t chunk) {
  BytesReader first{stream, chunk};
  BytesReader last{stream, chunk};
  auto first_value = wisko_fuzz::run(read_frame<T>(first));
  auto last_value = wisko_fuzz::run(read_last_frame<T>(last));
  WISKO_FUZZ_CHECK(first_value.has_value() == last_value.has_value());
  if (first_value) WISKO_FUZZ_CHECK(*first_value == *last_value);

  BytesReader reader{stream, chunk};
  for (int frames = 0; frames < 64; ++frames) {
    std::size_t before = reader.data.size();
    auto value = wisko_fuzz::run(read_frame<T>(reader));
    if (!value) return;
    WISKO_FUZZ_CHECK(reader.data.size() < before);
    BytesWriter writer;
    WISKO_FUZZ_CHECK(wisko_fuzz::run(write_frame(writer, *value)));
    BytesReader back{writer.out, SIZE_MAX};
    auto again = wisko_fuzz::run(read_frame<T>(back));
    WISKO_FUZZ_CHECK(again && *again == *value && back.data.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  std::uint8_t kind = in.byte();
  std::size_t chunk = in.byte() % 16 + 1;
  if (chunk == 16) chunk = SIZE_MAX;
  switch (kind % 4) {
    case 0:
      read_all<ControlMsg>(in.rest(), chunk);
      break;
    case 1:
      read_all<ControlReply>(in.rest(), chunk);
      break;
    case 2:
      read_all<FileHeader>(in.rest(), chunk);
      break;
    default:
      read_all<FileAck>(in.rest(), chunk);
      break;
  }
  return 0;
}
