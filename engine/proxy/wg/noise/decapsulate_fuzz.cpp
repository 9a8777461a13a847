// libFuzzer target: the WireGuard core's handling of a datagram from the
// peer's endpoint while it holds a live session (made once, by a handshake
// with a second core, with fixed keys and a deterministic environment).
// The input is the datagram as it came, and a SendToPeer is followed by the
// draining calls, as the outbound does. Random bytes never pass MAC1 or an
// AEAD tag, so an input whose first byte is 0x80 (no message type starts
// so) carries an IP packet instead: the second core seals it into a data
// message of the live session, which reaches the checks behind the tag.
// Besides crashes it checks that results lie in the destination and that a
// sealed packet comes out as the rules for decrypted packets say.
//
// VEXO_WG_FUZZ_WRITE_SEEDS=<folder> writes the seeds of fuzz_seeds/ there
// (a data message of the live session, an initiation, a response and a
// cookie reply that pass their MAC or tag, sealed packets, short junk).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/live_pair_test_support.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"

namespace {

using namespace vexo::engine::proxy::wg::noise;
using namespace vexo::engine::proxy::wg::noise::test_support;

constexpr std::uint8_t kSealedMode = 0x80;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Target {
  explicit Target(LivePair made) : pair(std::move(made)) {}
  LivePair pair;
  std::vector<std::uint8_t> data_message;  // sealed after the handshake: a seed
  std::vector<std::uint8_t> seal_buf = std::vector<std::uint8_t>(65535);
  std::vector<std::uint8_t> dst = std::vector<std::uint8_t>(65535);
};

Target* target = nullptr;

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> buffer) {
  return part.data() >= buffer.data() && part.data() + part.size() <= buffer.data() + buffer.size();
}

// What the receiving core must make of a packet the peer sealed (no
// options, so no padding): a keepalive, an IPv4 or IPv6 packet cut at its
// length field, or InvalidPacket.
void check_sealed(std::span<const std::uint8_t> packet, const ZaviraResult& r) {
  if (packet.empty() || packet[0] == 0) {
    check(r.kind == ZaviraResultKind::Done);
    return;
  }
  std::optional<std::size_t> length;
  const bool v6 = (packet[0] >> 4) == 6;
  if ((packet[0] >> 4) == 4 && packet.size() >= 20) length = get16(packet.subspan(2));
  if (v6 && packet.size() >= 40) length = std::size_t{get16(packet.subspan(4))} + 40;
  if (!length || *length > packet.size()) {
    check(r.kind == ZaviraResultKind::Failed && r.error == NoiseError::InvalidPacket);
    return;
  }
  check(r.kind == (v6 ? ZaviraResultKind::DeliverIPv6 : ZaviraResultKind::DeliverIPv4));
  check(r.bytes.size() == *length && std::equal(r.bytes.begin(), r.bytes.end(), packet.begin()));
  check(r.source.v6 == v6);
  const auto source = packet.subspan(v6 ? 8 : 12, v6 ? 16 : 4);
  check(std::equal(source.begin(), source.end(), r.source.bytes.begin()));
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> sealed(std::span<const std::uint8_t> packet) {
  // Sized once: a one-byte vector grown by insert makes GCC 12 at -O3
  // report a copy past its end.
  std::vector<std::uint8_t> input(1 + packet.size());
  input[0] = kSealedMode;
  std::copy(packet.begin(), packet.end(), input.begin() + 1);
  return input;
}

void put32(std::span<std::uint8_t> at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Seeds that pass the gates random bytes never pass: their MACs and tags are
// made with the live pair's keys.
void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  LivePair& pair = target->pair;
  const Key responder_public = pair.responder->public_key();
  const Key initiator_public = pair.initiator->public_key();
  write_file(dir / "data.bin", target->data_message);

  // A later initiation of the peer (a fresh timestamp): answered with a
  // response and a second session.
  pair.world.advance(std::chrono::seconds(1));
  const ZaviraResult init = pair.initiator->format_handshake_initiation(target->seal_buf, true);
  check(init.kind == ZaviraResultKind::SendToPeer);
  write_file(dir / "initiation.bin", init.bytes);

  // A response nobody asked for, with a valid MAC1 for the receiving core.
  std::vector<std::uint8_t> response(kResponseSize, 0x5a);
  put32(response, 2);
  put32(std::span(response).subspan(4), 0x0bad0001);
  std::copy(pair.response.begin() + 4, pair.response.begin() + 8, response.begin() + 8);  // its own index
  blake2s_keyed(mac1_key(responder_public), {std::span(response).first(60)}, std::span(response).subspan(60, 16));
  std::fill(response.begin() + 76, response.end(), 0);
  write_file(dir / "response.bin", response);

  // A valid cookie reply to the receiving core's response (its last MAC1).
  std::vector<std::uint8_t> cookie(kCookieReplySize);
  put32(cookie, 3);
  std::copy(pair.response.begin() + 4, pair.response.begin() + 8, cookie.begin() + 4);
  for (std::size_t i = 8; i < 32; ++i) cookie[i] = static_cast<std::uint8_t>(i * 7);
  const std::array<std::uint8_t, 16> secret_cookie{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  xaead_seal(cookie_key(initiator_public), std::span(cookie).subspan<8, 24>(), std::span(pair.response).subspan(60, 16),
             secret_cookie, std::span(cookie).subspan(32));
  write_file(dir / "cookie.bin", cookie);

  const auto echo = icmp_echo_request({10, 0, 0, 2}, {10, 0, 0, 1}, 1, 1, std::vector<std::uint8_t>(24, 0x61));
  write_file(dir / "sealed_ipv4.bin", sealed(echo));
  std::vector<std::uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;  // payload length
  v6[6] = kUdp;
  v6[7] = 64;
  write_file(dir / "sealed_ipv6.bin", sealed(v6));
  auto padded = echo;
  padded.resize(echo.size() + 13);  // what padding leaves behind the length field
  write_file(dir / "sealed_ipv4_padded.bin", sealed(padded));
  write_file(dir / "sealed_keepalive.bin", sealed({}));
  write_file(dir / "junk_short.bin", std::vector<std::uint8_t>{0x04, 0, 0});
  std::vector<std::uint8_t> short_data(31, 0);
  short_data[0] = 4;
  write_file(dir / "junk_data_31.bin", short_data);
  std::vector<std::uint8_t> wrong_type(kInitiationSize, 0);
  wrong_type[0] = 1;
  wrong_type[3] = 1;  // the type is the whole 32-bit value
  write_file(dir / "junk_type.bin", wrong_type);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto pair = make_live_pair();
  check(pair.has_value());
  target = new Target(std::move(*pair));
  // One data message of the live session, made here so that the sealed
  // inputs never reuse its counter.
  const auto echo = icmp_echo_request({10, 0, 0, 2}, {10, 0, 0, 1}, 7, 1, std::vector<std::uint8_t>(32, 0x62));
  const ZaviraResult r = target->pair.initiator->encapsulate(echo, target->seal_buf);
  check(r.kind == ZaviraResultKind::SendToPeer);
  target->data_message = copy_of(r.bytes);
  if (const char* dir = std::getenv("VEXO_WG_FUZZ_WRITE_SEEDS")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  NoiseZavira& core = *target->pair.responder;
  const std::span<std::uint8_t> dst(target->dst);

  if (!input.empty() && input[0] == kSealedMode) {
    const auto packet = input.subspan(1);
    if (packet.size() + kMinDataSize > target->seal_buf.size()) return 0;
    const ZaviraResult message = target->pair.initiator->encapsulate(packet, target->seal_buf);
    check(message.kind == ZaviraResultKind::SendToPeer);
    const ZaviraResult r = core.decapsulate(target->pair.initiator_address, message.bytes, dst);
    if (r.kind == ZaviraResultKind::DeliverIPv4 || r.kind == ZaviraResultKind::DeliverIPv6) check(inside(r.bytes, dst));
    check_sealed(packet, r);
    return 0;
  }

  const ZaviraResult r = core.decapsulate(target->pair.initiator_address, input, dst);
  switch (r.kind) {
    case ZaviraResultKind::Done:
    case ZaviraResultKind::Failed:
      break;
    case ZaviraResultKind::DeliverIPv4:
    case ZaviraResultKind::DeliverIPv6:
      check(inside(r.bytes, dst));
      break;
    case ZaviraResultKind::SendToPeer:
      check(inside(r.bytes, dst) && !r.bytes.empty());
      check(drain_queue(core, dst));
      break;
  }
  return 0;
}
