// libFuzzer target: the AnyTLS wire format over hostile bytes. The first
// byte picks the part:
//   0. the frame parser walking a buffer: each frame encodes back to its
//      own bytes, and no beginning of one is taken for a frame;
//   1. the frame reader over a stream that delivers the same bytes in
//      pieces: it hands out exactly the frames of the walk;
//   2. the server's handshake after TLS (digest, padding, frames), the
//      digest of the known password put first when the input asks: it
//      ends, and an accepted stream names a destination an inbound may
//      dial, with at most one frame's bytes behind it;
//   3. UDP over TCP: the request parser, then the inbound's packet stream
//      over the rest in pieces, which hands out exactly the packets a walk
//      finds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/proxy/anytls/anytls_frame.hpp"
#include "engine/proxy/anytls/anytls_inbound.hpp"
#include "engine/proxy/anytls/anytls_uot.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::anytls;
using namespace vexo::engine::fuzz_support;
namespace session = vexo::engine::session;

struct Walked {
  std::uint8_t command;
  std::uint32_t stream_id;
  Bytes data;
};

std::vector<Walked> walk_frames(std::span<const std::uint8_t> bytes, std::size_t cut) {
  std::vector<Walked> frames;
  while (auto frame = parse_frame(bytes)) {
    const auto whole = bytes.first(frame->size());
    auto again = encode_frame(frame->command, frame->stream_id, frame->data);
    check(again.has_value() && std::ranges::equal(*again, whole));
    check(!parse_frame(whole.first(cut % whole.size())).has_value());
    frames.push_back({frame->command, frame->stream_id, Bytes(frame->data.begin(), frame->data.end())});
    bytes = bytes.subspan(whole.size());
  }
  return frames;
}

asio::awaitable<void> frame_reader(asio::io_context& io, Bytes cuts, Bytes bytes) {
  const std::vector<Walked> expected = walk_frames(bytes, 0);
  auto stream = scripted_stream(io, bytes, std::move(cuts));
  ReadBuffer buffer;
  std::size_t count = 0;
  for (;;) {
    auto frame = co_await read_frame(*stream, buffer);
    if (!frame) break;
    check(count < expected.size());
    check(frame->command == expected[count].command && frame->stream_id == expected[count].stream_id);
    check(std::ranges::equal(frame->data, expected[count].data));
    ++count;
  }
  check(count == expected.size());
}

asio::awaitable<void> server_handshake(asio::io_context& io, Bytes cuts, bool known, bool fallback, Bytes rest) {
  const UserMapPtr users = build_anytls_users({{"u", "pw"}}, "");
  Bytes script;
  if (known) {
    const PasswordDigest digest = password_digest("pw");
    script.assign(digest.begin(), digest.end());
  }
  script.insert(script.end(), rest.begin(), rest.end());
  auto stream = scripted_stream(io, script, std::move(cuts));
  ReadBuffer buffer;
  HandshakeOutcome outcome = co_await anytls_server_handshake(*stream, buffer, *users, fallback, "192.0.2.9:1");
  if (auto* accepted = std::get_if<HandshakeAccepted>(&outcome)) {
    check(known && accepted->user == std::optional<std::string>("u"));
    check(session::check_destination(accepted->destination).has_value());
    check(accepted->first_bytes.size() <= kMaxFramePayload);
  }
  if (std::holds_alternative<HandshakeFallback>(outcome)) check(fallback && !known);
}

asio::awaitable<void> uot_stream(asio::io_context& io, Bytes cuts, Bytes bytes) {
  const UotRequestParse parsed = parse_uot_request(bytes);
  const auto* request = std::get_if<UotRequest>(&parsed);
  if (request == nullptr) co_return;
  check(request->consumed <= bytes.size());
  check(std::ranges::equal(encode_uot_request(request->destination), std::span(bytes).first(request->consumed)));
  std::span<const std::uint8_t> rest = std::span(bytes).subspan(request->consumed);
  std::vector<Bytes> expected;
  while (auto packet = parse_uot_packet(rest)) {
    expected.emplace_back(packet->payload.begin(), packet->payload.end());
    rest = rest.subspan(packet->consumed);
  }
  const Bytes body(bytes.begin() + static_cast<std::ptrdiff_t>(request->consumed), bytes.end());
  UotDatagram datagram(scripted_stream(io, body, std::move(cuts)), request->destination, UotDatagram::Side::Inbound);
  std::size_t count = 0;
  while (auto packet = co_await datagram.recv_from()) {
    check(count < expected.size() && packet->data == expected[count]);
    check(packet->src_addr == request->destination && packet->dst_addr == request->destination);
    ++count;
  }
  check(count == expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  switch (input.byte() % 4) {
    case 0: {
      const std::uint16_t cut = input.u16();
      (void)walk_frames(input.rest(), cut);
      break;
    }
    case 1: {
      Bytes cuts = input.take(2);
      asio::io_context io;
      run(io, frame_reader(io, std::move(cuts), input.rest()));
      break;
    }
    case 2: {
      const std::uint8_t flags = input.byte();
      Bytes cuts = input.take(2);
      asio::io_context io;
      run(io, server_handshake(io, std::move(cuts), (flags & 1) != 0, (flags & 2) != 0, input.rest()));
      break;
    }
    case 3: {
      Bytes cuts = input.take(2);
      asio::io_context io;
      run(io, uot_stream(io, std::move(cuts), input.rest()));
      break;
    }
  }
  return 0;
}
