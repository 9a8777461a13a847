#pragma once
// Builds ClientHello handshake messages and TLS records for the sniffer
// tests, with exactly the extensions a case needs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::engine::sniffer::testdata {

using Bytes = std::vector<std::uint8_t>;

struct HelloExtension {
  std::uint16_t type = 0;
  Bytes data;
};

inline void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u24(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  put_u16(out, v & 0xFFFF);
}

// Grown by resize and written in place: byte-wise push_back followed by
// insert makes GCC 12 at -O3 report a write past a zero-sized block.
template <typename Range>
void append_range(Bytes& out, const Range& r) {
  const std::size_t at = out.size();
  out.resize(at + r.size());
  std::copy(r.begin(), r.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}
inline void append(Bytes& out, std::string_view s) { append_range(out, s); }
inline void append(Bytes& out, const Bytes& b) { append_range(out, b); }

// server_name extension data: a list of (name type, name) entries.
inline Bytes server_name_data(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    put_u16(list, name.size());
    append(list, name);
  }
  Bytes data;
  put_u16(data, list.size());
  append(data, list);
  return data;
}

inline HelloExtension sni_extension(std::string host) { return {0, server_name_data({{0, std::move(host)}})}; }

// A ClientHello handshake message (type 1, 24-bit length, body) with a
// 32-byte session id, two cipher suites and the null compression method.
inline Bytes client_hello(const std::vector<HelloExtension>& extensions) {
  Bytes body = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i));  // random
  body.push_back(32);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(0xA0 + i));  // session id
  body.insert(body.end(), {0x00, 0x04, 0x13, 0x01, 0x13, 0x02});                     // cipher suites
  body.insert(body.end(), {0x01, 0x00});                                             // compression
  Bytes ext;
  for (const auto& e : extensions) {
    put_u16(ext, e.type);
    put_u16(ext, e.data.size());
    append(ext, e.data);
  }
  put_u16(body, ext.size());
  append(body, ext);
  Bytes msg = {0x01};
  put_u24(msg, body.size());
  append(msg, body);
  return msg;
}

// `handshake` cut into TLS handshake records of at most `fragment` bytes.
inline Bytes tls_records(const Bytes& handshake, std::size_t fragment = 16384) {
  Bytes out;
  for (std::size_t pos = 0; pos < handshake.size(); pos += fragment) {
    std::size_t n = std::min(fragment, handshake.size() - pos);
    out.insert(out.end(), {0x16, 0x03, 0x01});
    put_u16(out, n);
    out.insert(out.end(), handshake.begin() + static_cast<std::ptrdiff_t>(pos),
               handshake.begin() + static_cast<std::ptrdiff_t>(pos + n));
  }
  return out;
}

}  // namespace vexo::engine::sniffer::testdata
