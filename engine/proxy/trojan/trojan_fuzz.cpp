// libFuzzer target: the Trojan wire format over hostile bytes. The first
// byte picks the part: the UDP frame parser walking a buffer, the UDP
// packet stream reading the same bytes as a server sends them in pieces,
// or the request built for an address and password from the input. Besides
// crashes it checks that a frame encodes back to its own bytes, that no
// beginning of a frame is taken for a frame or an error, that the packet
// stream hands out exactly the frames the walk finds, however the bytes are
// split, and that a request carries its address in a form that reads back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/proxy/trojan/trojan.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::trojan;
using namespace vexo::engine::fuzz_support;
namespace session = vexo::engine::session;

struct Frame {
  SocksAddr addr;
  Bytes payload;
};

// The frames from the front of `bytes`, as far as they are whole and good.
std::vector<Frame> walk(std::span<const std::uint8_t> bytes, std::size_t cut) {
  std::vector<Frame> frames;
  while (true) {
    TrojanParse parsed = parse_trojan_udp_frame(bytes);
    auto* frame = std::get_if<TrojanUdpFrame>(&parsed);
    if (frame == nullptr) break;
    check(frame->consumed <= bytes.size() && frame->payload.size() <= 0xFFFF);
    const auto whole = bytes.first(frame->consumed);
    Bytes again;
    check(encode_trojan_udp_frame(frame->addr, frame->payload, again).has_value());
    check(std::ranges::equal(again, whole));
    // Any beginning of a whole frame only asks for more.
    const std::size_t part = cut % frame->consumed;
    check(std::holds_alternative<TrojanNeedMore>(parse_trojan_udp_frame(whole.first(part))));
    frames.push_back({std::move(frame->addr), Bytes(frame->payload.begin(), frame->payload.end())});
    bytes = bytes.subspan(whole.size());
  }
  return frames;
}

asio::awaitable<void> packet_stream(asio::io_context& io, Bytes cuts, Bytes bytes) {
  const std::vector<Frame> expected = walk(bytes, 0);
  const SocksAddr destination(asio::ip::make_address("192.0.2.1"), 443);
  TrojanDatagram datagram(scripted_stream(io, bytes, std::move(cuts)), destination);
  std::size_t count = 0;
  while (auto packet = co_await datagram.recv_from()) {
    check(count < expected.size());
    check(packet->dst_addr == expected[count].addr && packet->data == expected[count].payload);
    check(packet->src_addr == destination);
    ++count;
  }
  check(count == expected.size());
  // The packet stream stays ended.
  check(!(co_await datagram.recv_from()).has_value());
}

void request(FuzzInput& input) {
  const std::uint8_t command = input.byte();
  const Bytes password = input.field();
  Bytes addr_bytes = input.rest();
  std::span<const std::uint8_t> view(addr_bytes);
  auto addr = session::read_socks_addr(view);
  if (!addr) return;
  const std::string digest = trojan_password_digest(std::string(password.begin(), password.end()));
  check(digest.size() == kPasswordDigestLength);
  const Bytes built = build_trojan_request(digest, command, *addr);
  check(built.size() == kPasswordDigestLength + 5 + session::socks_addr_wire_size(*addr));
  check(std::equal(digest.begin(), digest.end(), built.begin()));
  check(built[56] == '\r' && built[57] == '\n' && built[58] == command);
  std::span<const std::uint8_t> rest = std::span(built).subspan(59);
  auto back = session::read_socks_addr(rest);
  check(back.has_value() && *back == *addr);
  check(rest.size() == 2 && rest[0] == '\r' && rest[1] == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  switch (input.byte() % 3) {
    case 0: {
      const std::uint16_t cut = input.u16();
      (void)walk(input.rest(), cut);
      break;
    }
    case 1: {
      Bytes cuts = input.take(2);
      asio::io_context io;
      run(io, packet_stream(io, std::move(cuts), input.rest()));
      break;
    }
    case 2:
      request(input);
      break;
  }
  return 0;
}
