// libFuzzer target: the v2ray plugin's Mux.Cool reader over hostile server
// bytes, fed in pieces the input chooses. Besides crashes and hangs it
// checks the reader against a plain reading of the whole input: exactly the
// data of sub-connection 1's Keep frames up to its End, and the verdict at
// the first frame that ends the reading (the end, a reset, a refusal, or a
// cut frame with what of its data came before the cut).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/proxy/transport/sip003/v2ray_mux.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/stream_checks.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::transport::sip003;
using namespace vexo::engine::fuzz_support;
using vexo::engine::session::IoErrorKind;

struct Plain {
  Bytes data;
  std::optional<IoErrorKind> error;  // none: a clean end
};

std::size_t be16(const Bytes& b, std::size_t at) { return static_cast<std::size_t>(b[at]) << 8 | b[at + 1]; }

Plain plain_reading(const Bytes& script) {
  Plain out;
  std::size_t at = 0;
  const auto left = [&] { return script.size() - at; };
  for (;;) {
    if (left() == 0) return out;
    if (left() < 2) break;
    const std::size_t meta = be16(script, at);
    at += 2;
    if (meta < kMinMuxMetadata || meta > kMaxMuxMetadata) {
      out.error = IoErrorKind::InvalidData;
      return out;
    }
    if (left() < meta) break;
    const bool ours = be16(script, at) == kMuxSessionId;
    const std::uint8_t status = script[at + 2];
    const std::uint8_t option = script[at + 3];
    at += meta;
    if (status != kMuxKeep && status != kMuxEnd && status != kMuxKeepAlive) {
      out.error = IoErrorKind::InvalidData;
      return out;
    }
    const bool deliver = ours && status == kMuxKeep;
    if ((option & kMuxOptionData) != 0) {
      if (left() < 2) break;
      const std::size_t length = be16(script, at);
      at += 2;
      const std::size_t have = std::min(length, left());
      if (deliver) {
        out.data.insert(out.data.end(), script.begin() + static_cast<std::ptrdiff_t>(at),
                        script.begin() + static_cast<std::ptrdiff_t>(at + have));
      }
      at += have;
      if (have < length) break;
    }
    if (ours && status == kMuxEnd) {
      if ((option & kMuxOptionError) != 0) out.error = IoErrorKind::ConnectionReset;
      return out;
    }
  }
  out.error = IoErrorKind::UnexpectedEof;
  return out;
}

asio::awaitable<void> read(asio::io_context& io, Bytes cuts, std::size_t step, Bytes script) {
  V2rayMuxStream stream(scripted_stream(io, script, std::move(cuts)), 8388);
  const auto reading = co_await vexo::engine::test_support::read_until_end(stream, step);
  const Plain expected = plain_reading(script);
  check(reading.bytes == expected.data);
  check(reading.error.has_value() == expected.error.has_value());
  if (expected.error) check(reading.error->kind() == *expected.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  Bytes cuts = input.field();
  const std::size_t step = input.u16();
  Bytes script = input.rest();
  asio::io_context io;
  run(io, read(io, std::move(cuts), step, std::move(script)));
  return 0;
}
