// libFuzzer target: what a VLESS server sends, read by the client. The
// first byte picks the part: the response header in front of the payload
// (the request sent by a write, or alone by a read that found nothing
// written), the Vision frames, or the UDP frames. Each reads a server end
// that plays the input's bytes in pieces the input chooses. Besides
// crashes and hangs it checks that the response is stripped exactly when
// it is whole and of version 0, that Vision hands out what the frame
// reader gives for the same bytes in one piece (and fails exactly when a
// frame is cut), and that the UDP side receives exactly the frames a walk
// over the bytes finds.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/proxy/vless/vision_stream.hpp"
#include "engine/proxy/vless/vless_datagram.hpp"
#include "engine/proxy/vless/vless_stream.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::vless;
using namespace vexo::engine::fuzz_support;
using vexo::engine::session::IoErrorKind;

const SocksAddr kDestination(asio::ip::make_address("192.0.2.1"), 443);

// Everything a stream hands out until its end, or its error.
asio::awaitable<IoResult<Bytes>> read_all(vexo::engine::stream::ProxyStream& s, std::size_t step) {
  Bytes out;
  Bytes buf(std::max<std::size_t>(step, 1));
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return out;
    check(*n <= buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<void> response(asio::io_context& io, bool read_first, Bytes cuts, Bytes script) {
  VlessStreamSetup setup;
  setup.destination = kDestination;
  setup.outbound_name = "f";
  setup.server_first_delay = std::chrono::milliseconds(0);
  VlessStream vless(io.get_executor(), scripted_reply_stream(io, script, std::move(cuts), 1), std::move(setup));
  if (!read_first) {
    const Bytes hello{'h', 'i'};
    check((co_await vless.write(hello)).has_value());
  }
  auto got = co_await read_all(vless, 64);
  check(vless.request_sent());
  if (script.size() < 2 || (script[0] == 0 && script.size() < 2u + script[1])) {
    check(!got && got.error().kind() == IoErrorKind::UnexpectedEof);
  } else if (script[0] != 0) {
    check(!got && got.error().kind() == IoErrorKind::InvalidData);
  } else {
    check(got.has_value() && *got == Bytes(script.begin() + 2 + script[1], script.end()));
  }
}

asio::awaitable<void> vision(asio::io_context& io, Bytes cuts, std::size_t step, Bytes script) {
  VisionReader whole;
  whole.feed(script);
  const Bytes expected(whole.decoded().begin(), whole.decoded().end());
  const bool cut = whole.holds_partial_frame() || (!whole.framing_ended() && !script.empty() && script.size() < 21);
  VisionStream stream(scripted_stream(io, script, std::move(cuts)), UserId{}, std::nullopt);
  auto got = co_await read_all(stream, step);
  if (got) {
    // Past the framing the bytes pass through: what the reader held plus
    // nothing more (the script ended).
    check(!cut && *got == expected);
  } else {
    check(cut && got.error().kind() == IoErrorKind::UnexpectedEof);
  }
}

// The payloads a receiver takes from `bytes`: frames up to the first one
// that is cut or over the limit; empty ones skipped.
std::vector<Bytes> walk(const Bytes& bytes) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const std::size_t length = static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
    if (length > kMaxUdpPayload || bytes.size() - at - 2 < length) break;
    if (length > 0)
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  return out;
}

asio::awaitable<void> udp(asio::io_context& io, Bytes cuts, Bytes script) {
  const std::vector<Bytes> expected = walk(script);
  VlessDatagram datagram(scripted_stream(io, script, std::move(cuts)), kDestination);
  std::size_t count = 0;
  while (auto packet = co_await datagram.recv_from()) {
    check(count < expected.size() && packet->data == expected[count]);
    check(packet->src_addr == kDestination && packet->dst_addr == kDestination);
    ++count;
  }
  check(count == expected.size());
  check(!(co_await datagram.recv_from()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t pick = input.byte();
  Bytes cuts = input.take(2);
  asio::io_context io;
  switch (pick % 3) {
    case 0:
      run(io, response(io, (pick & 0x80) != 0, std::move(cuts), input.rest()));
      break;
    case 1: {
      const std::size_t step = 1 + input.byte();
      run(io, vision(io, std::move(cuts), step, input.rest()));
      break;
    }
    case 2:
      run(io, udp(io, std::move(cuts), input.rest()));
      break;
  }
  return 0;
}
