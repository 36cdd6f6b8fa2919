// Relay frames cut out of what a relay connection delivers, as the relay server and client read
// them: the first byte sets how many bytes each read delivers and whether frames are taken from
// what is buffered or awaited. Each frame written again is the bytes it was cut from.

#include <vector>

#include "fuzz_support.hpp"
#include "wisko_p2p/relay_protocol.hpp"

using namespace wisko_p2p::relay;

namespace {

class BytesStream final : public Stream {
 public:
  BytesStream(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  wisko_base::Task<wisko_base::Result<std::size_t>> read_some(
      std::span<std::uint8_t> buf) override {
    if (data_.empty()) co_return wisko_base::fail("connection closed");
    std::size_t n = std::min({buf.size(), data_.size(), chunk_});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    co_return n;
  }
  wisko_base::Task<wisko_base::Status> write_all(std::span<const std::uint8_t>) override {
    co_return wisko_base::Status{};
  }
  wisko_base::Task<wisko_base::Status> handshake() override { co_return wisko_base::Status{}; }
  void close() override {}

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
};

// Checks `frame` against the input at `offset` and moves past it.
void check_frame(std::span<const std::uint8_t> input, std::size_t& offset, const Frame& frame) {
  std::vector<std::uint8_t> again;
  append_frame(again, frame.type, frame.body);
  WISKO_FUZZ_CHECK(frame.body.size() <= kMaxBody);
  WISKO_FUZZ_CHECK(offset + again.size() <= input.size());
  WISKO_FUZZ_CHECK(std::equal(again.begin(), again.end(), input.begin() + offset));
  if (frame.body.size() >= kIdSize) (void)id_bytes(frame.body);
  offset += again.size();
}

wisko_base::Task<int> read_frames(std::span<const std::uint8_t> input, std::size_t chunk,
                                  bool await) {
  BytesStream stream(input, chunk);
  FrameReader frames;
  std::size_t offset = 0;
  for (;;) {
    if (await) {
      auto frame = co_await frames.next(stream);
      if (!frame) co_return 0;
      check_frame(input, offset, *frame);
      continue;
    }
    // As the server does: every frame already buffered, then one more read.
    for (;;) {
      auto frame = frames.take();
      if (!frame) co_return 0;
      if (!*frame) break;
      check_frame(input, offset, **frame);
    }
    if (!co_await frames.fill(stream)) co_return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  std::uint8_t mode = in.byte();
  std::size_t chunk = mode >> 1 ? mode >> 1 : SIZE_MAX;
  return wisko_fuzz::run(read_frames(in.rest(), chunk, mode & 1));
}
