#pragma once
// For tests: ECH configuration lists built byte by byte (all integers
// big-endian), for the engine's list check and the share links' ECH reading.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vexo::engine::tls::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A length and what follows it, sized once and written in place: byte-wise
// push_back followed by insert makes GCC 12 at -O3 report a read past a
// zero-sized block.
inline Bytes with_length(std::size_t head, std::size_t length, std::size_t at) {
  Bytes out(head + length);
  out[at] = static_cast<std::uint8_t>(length >> 8);
  out[at + 1] = static_cast<std::uint8_t>(length);
  return out;
}

// One entry: its version, length and contents.
inline Bytes ech_entry(std::uint16_t version, const Bytes& contents) {
  Bytes out = with_length(4, contents.size(), 2);
  out[0] = static_cast<std::uint8_t>(version >> 8);
  out[1] = static_cast<std::uint8_t>(version);
  std::copy(contents.begin(), contents.end(), out.begin() + 4);
  return out;
}

// One configuration of version 0xfe0d (X25519, HKDF-SHA256 with
// AES-128-GCM) with `public_name`.
inline Bytes ech_config(std::string_view public_name, std::uint8_t id = 1) {
  Bytes c;
  c.push_back(id);
  put16(c, 0x0020);  // X25519
  put16(c, 32);
  c.insert(c.end(), 32, 0xab);
  put16(c, 4);
  put16(c, 0x0001);  // HKDF-SHA256
  put16(c, 0x0001);  // AES-128-GCM
  c.push_back(0);
  c.push_back(static_cast<std::uint8_t>(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  put16(c, 0);  // no extensions
  return ech_entry(0xfe0d, c);
}

// The list: its length, then the entries.
inline Bytes ech_list(std::initializer_list<Bytes> entries) {
  std::size_t length = 0;
  for (const auto& e : entries) length += e.size();
  Bytes out = with_length(2, length, 0);
  auto at = out.begin() + 2;
  for (const auto& e : entries) at = std::copy(e.begin(), e.end(), at);
  return out;
}

}  // namespace vexo::engine::tls::testing
