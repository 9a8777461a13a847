#pragma once
// Big-endian writers and error values the hello's pieces share. Callers
// check every length against its limit before they write it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tls13/hello/client_hello.hpp"

namespace vexo::engine::tls13::hello::wire {

inline constexpr std::size_t kU8Max = 0xff;
inline constexpr std::size_t kU16Max = 0xffff;

inline void put_u8(Bytes& out, std::size_t value) { out.push_back(static_cast<std::uint8_t>(value)); }

inline void put_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void put_u24(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  put_u16(out, value & 0xffff);
}

inline void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

inline std::unexpected<HelloError> general(std::string_view text) {
  return std::unexpected(HelloError{HelloError::Kind::General, std::string(text)});
}

inline std::unexpected<HelloError> random_failed() {
  return std::unexpected(HelloError{HelloError::Kind::FailedToGetRandomBytes, "failed to get random bytes"});
}

// Fills `out` from the source; an absent source counts as a failing one.
inline bool draw(const RandomBytes& random, std::span<std::uint8_t> out) { return random && random(out); }

// One-byte-length list of names, each behind a one-byte length, under a
// 16-bit list length: the wire form of ALPN and both ALPS forms.
inline HelloResult<Bytes> name_list(const std::vector<std::string>& names, std::string_view name_too_long,
                                    std::string_view list_too_large) {
  std::size_t list = 0;
  for (const auto& name : names) {
    if (name.size() > kU8Max) return general(name_too_long);
    list += 1 + name.size();
  }
  // The list's length and the body's (two bytes more) must both fit.
  if (list + 2 > kU16Max) return general(list_too_large);
  Bytes body;
  body.reserve(list + 2);
  put_u16(body, list);
  for (const auto& name : names) {
    put_u8(body, name.size());
    put_text(body, name);
  }
  return body;
}

// An extension's body without its type and length (serialize.cpp): what
// serialize_extension writes after the header.
HelloResult<Bytes> extension_body(const HelloExtension& extension, std::size_t extensions_written);

}  // namespace vexo::engine::tls13::hello::wire
