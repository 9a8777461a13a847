/*
 * Turns DTLS handshake bytes into structures and back, with integers in big-endian order. Incoming
 * record bodies pass through FragmentReader::next, whose range-checked fragments suit
 * Reassembly::add; Reassembly::take then yields a message once its bytes are complete, and its
 * body can go to the hello parsers. Outgoing bodies, such as the one from build_client_hello, get
 * their header from handshake_message. Malformed input to the readers and parsers gives an empty
 * optional, while add reports an error string.
 */
#include "engine/proxy/openconnect/dtls/message.hpp"

#include <algorithm>

#include "engine/tls13/wire.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

namespace dtls_message_detail {

// Needs at least three bytes, which the caller must have checked; 00 01 2C reads as 300.
std::uint32_t read_u24(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}
std::uint16_t read_u16(std::span<const std::uint8_t> b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }

using tls13::wire::put_bytes;
using tls13::wire::put_u16;
using tls13::wire::put_u24;
using tls13::wire::put_u8;
using tls13::wire::Reader;

}  // namespace dtls_message_detail


std::optional<HandshakeFragment> FragmentReader::next() {
  if (rest_.size() < kHandshakeHeaderSize) {
    rest_ = {};
    return std::nullopt;
  }
  HandshakeFragment f;
  f.type = rest_[0];
  f.length = dtls_message_detail::read_u24(rest_.subspan(1));
  f.message_seq = dtls_message_detail::read_u16(rest_.subspan(4));
  f.offset = dtls_message_detail::read_u24(rest_.subspan(6));
  const std::uint32_t fragment_length = dtls_message_detail::read_u24(rest_.subspan(9));
  const auto after = rest_.subspan(kHandshakeHeaderSize);
  // The fragment must fit both the bytes left and its own message: with length 100 and offset 80,
  // a fragment of 30 would end at 110 and is refused. Reassembly::add indexes its buffers on the
  // strength of this check.
  if (fragment_length > after.size() || std::uint64_t{f.offset} + fragment_length > f.length) {
    rest_ = {};
    return std::nullopt;
  }
  // A view into the record body, not a copy, so the fragment is valid only while that body lives.
  f.bytes = after.first(fragment_length);
  rest_ = after.subspan(fragment_length);
  return f;
}

std::vector<std::uint8_t> handshake_message(std::uint8_t type, std::uint16_t message_seq,
                                            std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(kHandshakeHeaderSize + body.size());
  out.push_back(type);
  dtls_message_detail::put_u24(out, static_cast<std::uint32_t>(body.size()));
  dtls_message_detail::put_u16(out, message_seq);
  dtls_message_detail::put_u24(out, 0);
  dtls_message_detail::put_u24(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> build_client_hello(const ClientHelloFields& fields) {
  std::vector<std::uint8_t> out;
  // Room for the fixed fields up front: growing from the first two bytes
  // makes GCC 12 at -O3 report the random's copy out of bounds.
  out.reserve(64 + fields.session_id.size() + fields.cookie.size());
  dtls_message_detail::put_u16(out, fields.version);
  dtls_message_detail::put_bytes(out, fields.random);
  dtls_message_detail::put_u8(out, static_cast<std::uint8_t>(fields.session_id.size()));
  dtls_message_detail::put_bytes(out, fields.session_id);
  // The length prefix is one byte, so session_id and cookie must each stay within 255 bytes.
  dtls_message_detail::put_u8(out, static_cast<std::uint8_t>(fields.cookie.size()));
  dtls_message_detail::put_bytes(out, fields.cookie);
  // The prefix counts bytes, not suites: three suites give 6.
  dtls_message_detail::put_u16(out, static_cast<std::uint16_t>(fields.suites.size() * 2));
  for (const auto suite : fields.suites) dtls_message_detail::put_u16(out, suite);
  dtls_message_detail::put_u8(out, 1);  // one compression method:
  dtls_message_detail::put_u8(out, 0);  // null
  return out;
}

std::optional<ServerHello> parse_server_hello(std::span<const std::uint8_t> body) {
  // Two version bytes plus the 32 of the random.
  if (body.size() < 34) return std::nullopt;
  dtls_message_detail::Reader r(body);
  ServerHello hello;
  const auto version = r.u16();
  const auto random = r.bytes(32);
  const auto id = r.prefixed(1);
  const auto suite = r.u16();
  const auto compression = r.u8();
  if (!version || !random || !id || !suite || !compression) return std::nullopt;
  hello.version = *version;
  std::copy(random->begin(), random->end(), hello.random.begin());
  hello.session_id.assign(id->begin(), id->end());
  hello.suite = *suite;
  hello.compression = *compression;
  // A body that stops after the compression byte is complete; otherwise one extension block must
  // fill the rest exactly.
  if (r.empty()) return hello;
  const auto extensions = r.prefixed(2);
  if (!extensions || !r.empty()) return std::nullopt;
  dtls_message_detail::Reader e(*extensions);
  while (!e.empty()) {
    const auto type = e.u16();
    // The extension's data is read only to step over it.
    if (!type || !e.prefixed(2)) return std::nullopt;
    hello.extensions.push_back(*type);
  }
  return hello;
}

std::optional<std::vector<std::uint8_t>> parse_hello_verify_request(std::span<const std::uint8_t> body) {
  dtls_message_detail::Reader r(body);
  const auto version = r.u16();  // not checked
  const auto cookie = r.prefixed(1);
  // An empty cookie is a valid result, distinct from none.
  if (!version || !cookie || !r.empty()) return std::nullopt;
  return std::vector<std::uint8_t>(cookie->begin(), cookie->end());
}

std::expected<void, std::string> Reassembly::add(const HandshakeFragment& fragment) {
  // Checked before the buffers are sized, since a 24-bit length could claim almost 16 MiB.
  if (fragment.length > kMaxHandshakeMessage) return std::unexpected(std::string("a handshake message too long"));
  auto [it, inserted] = messages_.try_emplace(fragment.message_seq);
  Partial& p = it->second;
  if (inserted) {
    p.type = fragment.type;
    p.length = fragment.length;
    p.bytes.assign(fragment.length, 0);
    p.have.assign(fragment.length, false);
    p.missing = fragment.length;
  } else if (p.type != fragment.type || p.length != fragment.length) {
    return std::unexpected(std::string("handshake fragments that disagree"));
  }
  for (std::size_t i = 0; i < fragment.bytes.size(); ++i) {
    const std::size_t at = fragment.offset + i;
    // Repeated or overlapping bytes keep their first value and count once. For length 10, bytes 0
    // to 5 leave missing at 4; a fragment of bytes 4 to 9 then stores only 6 to 9 and brings it to
    // 0.
    if (p.have[at]) continue;
    p.have[at] = true;
    p.bytes[at] = fragment.bytes[i];
    --p.missing;
  }
  return {};
}

std::optional<ReassembledMessage> Reassembly::take(std::uint16_t expected) {
  // The map is ordered by sequence number, so this drops late repeats of messages already taken.
  messages_.erase(messages_.begin(), messages_.lower_bound(expected));
  auto it = messages_.find(expected);
  // A message of length zero has nothing missing and is complete from its first fragment.
  if (it == messages_.end() || it->second.missing != 0) return std::nullopt;
  ReassembledMessage out{it->second.type, expected, std::move(it->second.bytes)};
  messages_.erase(it);
  return out;
}

}  // namespace vexo::engine::proxy::openconnect::dtls
