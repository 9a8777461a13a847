#include "engine/quic/browser/tparams/quic_varint.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vexo::engine::quic::browser::tparams {

std::optional<std::uint64_t> read_quic_varint(std::span<const std::uint8_t>& slice) {
  if (slice.empty()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (slice[0] >> 6);
  if (slice.size() < len) return std::nullopt;
  std::uint64_t value = slice[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) value = (value << 8) | slice[i];
  slice = slice.subspan(len);
  return value;
}

std::size_t quic_varint_size(std::uint64_t value) {
  if (value < 64) return 1;
  if (value <= 0x3fff) return 2;
  if (value <= 0x3fffffff) return 4;
  return 8;
}

bool write_quic_varint(Bytes& out, std::uint64_t value) {
  if (value > kMaxQuicVarint) return false;
  const std::size_t len = quic_varint_size(value);
  const std::uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  for (std::size_t i = len; i-- > 0;) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (i == len - 1) byte |= prefix;
    out.push_back(byte);
  }
  return true;
}

std::optional<TransportParameters> parse_transport_parameters(std::span<const std::uint8_t> encoded) {
  TransportParameters params;
  while (!encoded.empty()) {
    auto id = read_quic_varint(encoded);
    if (!id) return std::nullopt;
    auto len = read_quic_varint(encoded);
    if (!len || *len > encoded.size()) return std::nullopt;
    const auto value = encoded.first(static_cast<std::size_t>(*len));
    params.push_back({*id, Bytes(value.begin(), value.end())});
    encoded = encoded.subspan(value.size());
  }
  return params;
}

Bytes encode_transport_parameters(const TransportParameters& params) {
  Bytes out;
  for (const auto& p : params) {
    write_quic_varint(out, p.id);
    write_quic_varint(out, p.value.size());
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  return out;
}

bool add_transport_parameter(TransportParameters& params, std::uint64_t id, Bytes value) {
  for (const auto& p : params) {
    if (p.id == id) return false;
  }
  params.push_back({id, std::move(value)});
  return true;
}

RandomSource system_random_source() {
  return [](std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      // Without randomness the shuffle and GREASE would be a fixed pattern.
      throw std::runtime_error("the system random generator failed");
    }
  };
}

namespace {

std::uint32_t random_u32(const RandomSource& random) {
  std::uint8_t b[4];
  random(b);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Uniform in [0, bound) by rejection, so no position is favoured.
std::uint32_t random_below(const RandomSource& random, std::uint32_t bound) {
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    const std::uint32_t r = random_u32(random);
    if (r < limit) return r % bound;
  }
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::uint32_t grease_quic_version(const RandomSource& random) {
  return (random_u32(random) & 0xf0f0f0f0U) | 0x0a0a0a0aU;
}

TransportParameters rewrite_transport_parameters(TransportParameters params, const RandomSource& random,
                                                 std::uint32_t chosen_version) {
  for (auto& p : params) {
    if (p.id == kMaxDatagramFrameSize) {
      p.value.clear();
      write_quic_varint(p.value, kBrowserMaxDatagramFrameSize);
    }
  }

  const std::uint32_t grease = grease_quic_version(random);
  std::uint8_t coin = 0;
  random(std::span(&coin, 1));
  Bytes info;
  put_u32(info, chosen_version);
  put_u32(info, (coin & 1) ? grease : chosen_version);
  put_u32(info, (coin & 1) ? chosen_version : grease);
  auto own = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.id == kVersionInformation; });
  if (own != params.end()) {
    own->value = std::move(info);
  } else {
    params.push_back({kVersionInformation, std::move(info)});
  }
  add_transport_parameter(params, kGoogleConnectionOptions, Bytes{'O', 'R', 'I', 'G'});

  for (std::size_t i = params.size(); i > 1; --i) {
    const std::size_t j = random_below(random, static_cast<std::uint32_t>(i));
    std::swap(params[i - 1], params[j]);
  }
  return params;
}

}  // namespace vexo::engine::quic::browser::tparams
