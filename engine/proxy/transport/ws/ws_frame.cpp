#include "engine/proxy/transport/ws/ws_frame.hpp"

#include <cstring>

namespace vexo::engine::proxy::transport::ws {

namespace {

bool is_control(WsOpcode opcode) { return static_cast<std::uint8_t>(opcode) >= 0x8; }

bool known(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xa); }

}  // namespace

std::size_t write_client_header(WsOpcode opcode, std::uint64_t payload_size, const MaskKey& key,
                                std::span<std::uint8_t, kMaxFrameHeader> out) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  std::size_t n = 2;
  if (payload_size < 126) {
    out[1] = static_cast<std::uint8_t>(0x80 | payload_size);
  } else if (payload_size <= 0xffff) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<std::uint8_t>(payload_size >> 8);
    out[3] = static_cast<std::uint8_t>(payload_size);
    n = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
    n = 10;
  }
  std::memcpy(out.data() + n, key.data(), key.size());
  return n + key.size();
}

ParsedHeader parse_server_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return {};
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  if ((b0 & 0x70) != 0 || !known(b0 & 0x0f)) return {std::nullopt, FrameFault::Reserved};
  if ((b1 & 0x80) != 0) return {std::nullopt, FrameFault::Masked};
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = static_cast<WsOpcode>(b0 & 0x0f);
  const std::uint8_t len7 = b1 & 0x7f;
  if (is_control(h.opcode) && (!h.fin || len7 > kMaxControlPayload)) return {std::nullopt, FrameFault::BadControl};
  if (len7 < 126) {
    h.payload_size = len7;
    h.header_size = 2;
  } else if (len7 == 126) {
    if (bytes.size() < 4) return {};
    h.payload_size = static_cast<std::uint64_t>(bytes[2]) << 8 | bytes[3];
    if (h.payload_size < 126) return {std::nullopt, FrameFault::BadLength};
    h.header_size = 4;
  } else {
    if (bytes.size() < 10) return {};
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | bytes[2 + i];
    if (v <= 0xffff || (v >> 63) != 0) return {std::nullopt, FrameFault::BadLength};
    h.payload_size = v;
    h.header_size = 10;
  }
  return {h, std::nullopt};
}

void mask_copy(std::span<const std::uint8_t> in, std::uint8_t* out, const MaskKey& key, std::size_t phase) {
  // The key turned to start at `phase`, repeated over one word.
  std::uint8_t turned[8];
  for (std::size_t i = 0; i < 8; ++i) turned[i] = key[(phase + i) % 4];
  std::uint64_t word_key;
  std::memcpy(&word_key, turned, sizeof word_key);
  const std::uint8_t* src = in.data();
  std::size_t n = in.size();
  std::size_t i = 0;
  // Words are loaded and stored through memcpy: no alignment is assumed,
  // and the compiler widens this loop to vector registers.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, sizeof w);
    w ^= word_key;
    std::memcpy(out + i, &w, sizeof w);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(src[i] ^ turned[i % 8]);
}

}  // namespace vexo::engine::proxy::transport::ws
