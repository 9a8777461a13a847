/*
 * Finds the server name in a ClientHello that may still be arriving. sniff_tls_sni strips the
 * record headers and joins the payloads, then parse_client_hello_sni checks the message and walks
 * its extensions, and read_server_name takes the name out. Input that ends too early asks for more
 * data; once the announced message is complete, a failure to read on to the name is a final
 * refusal.
 */
#include "engine/common/sniffer/tls_sniffer.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/utf8.hpp"

namespace vexo::engine::sniffer {

namespace {

constexpr std::uint8_t kContentTypeHandshake = 22;
constexpr std::uint8_t kHandshakeClientHello = 1;
constexpr std::uint16_t kExtensionServerName = 0;
constexpr std::uint8_t kNameTypeHostName = 0;
constexpr std::size_t kRecordHeader = 5;
// Gathering stops being worth it once this much is held: no ClientHello
// this sniffer reads can need it.
constexpr std::size_t kGatherLimit = kMaxClientHelloMessage + 1;
// Version (2 bytes) and random (32 bytes) in front of the session id.
constexpr std::size_t kVersionAndRandom = 34;

// Needs at least the 4 header bytes in `h`; the length returned does not count them.
std::size_t handshake_length(const std::vector<std::uint8_t>& h) {
  return (static_cast<std::size_t>(h[1]) << 16) | (static_cast<std::size_t>(h[2]) << 8) | h[3];
}

// The host_name entry of a server_name extension's data.
SniffResult read_server_name(ByteView data) {
  ByteCursor ext(data);
  auto list = ext.read_u16_prefixed();
  if (!list) return SniffResult::not_this_protocol();
  ByteCursor entries(*list);
  while (!entries.empty()) {
    auto type = entries.read_u8();
    if (!type) return SniffResult::not_this_protocol();
    auto name = entries.read_u16_prefixed();
    if (!name) return SniffResult::not_this_protocol();
    // The entry's bytes are already consumed, so the loop goes on to the next one.
    if (*type != kNameTypeHostName) continue;
    if (!encoding::is_valid_utf8(*name)) return SniffResult::not_this_protocol();
    return SniffResult::found(std::string(name->begin(), name->end()));
  }
  return SniffResult::not_this_protocol();
}

}  // namespace

SniffResult sniff_tls_sni(ByteView bytes) {
  std::vector<std::uint8_t> handshake;
  ByteView input = bytes;
  while (!input.empty()) {
    // Checked before the next record header is looked at, so a record that follows a complete
    // message is not judged at all.
    if (handshake.size() > 3 && handshake.size() >= handshake_length(handshake) + 4) break;
    // Each header byte is judged as soon as it is there: a wrong one refuses at once, while a cut
    // header leaves the loop with what was gathered.
    if (input[0] != kContentTypeHandshake) return SniffResult::not_this_protocol();
    if (input.size() == 1) break;
    if (input[1] != 3) return SniffResult::not_this_protocol();
    if (input.size() < kRecordHeader) break;
    std::size_t record_length = (static_cast<std::size_t>(input[3]) << 8) | input[4];
    if (record_length == 0) return SniffResult::not_this_protocol();
    std::size_t present = std::min(record_length, input.size() - kRecordHeader);
    // Anything past the gather limit only leads to the same refusal below.
    std::size_t kept = std::min(present, kGatherLimit - handshake.size());
    handshake.insert(handshake.end(), input.begin() + kRecordHeader,
                     input.begin() + static_cast<std::ptrdiff_t>(kRecordHeader + kept));
    input = input.subspan(kRecordHeader + present);
    // Going on only below the limit also keeps the subtraction for `kept` from wrapping in the
    // next round.
    if (handshake.size() >= kGatherLimit) return SniffResult::not_this_protocol();
  }
  return parse_client_hello_sni(handshake);
}

SniffResult parse_client_hello_sni(ByteView h) {
  if (h.empty()) return SniffResult::need_more_data();
  if (h[0] != kHandshakeClientHello) return SniffResult::not_this_protocol();
  if (h.size() < 4) return SniffResult::need_more_data();
  std::size_t length = (static_cast<std::size_t>(h[1]) << 16) | (static_cast<std::size_t>(h[2]) << 8) | h[3];
  // Judged from the header alone, so a client that announces too much is refused without waiting
  // for the body.
  if (length > kMaxClientHelloBody) return SniffResult::not_this_protocol();
  if (h.size() < length + 4) return SniffResult::need_more_data();
  // Guards the unsigned subtraction in the next statement.
  if (length < kVersionAndRandom) return SniffResult::not_this_protocol();

  // Limited to the announced body, so bytes after the message are not read.
  ByteCursor body(h.subspan(4 + kVersionAndRandom, length - kVersionAndRandom));
  if (!body.read_u8_prefixed()) return SniffResult::not_this_protocol();   // session id
  if (!body.read_u16_prefixed()) return SniffResult::not_this_protocol();  // cipher suites
  if (!body.read_u8_prefixed()) return SniffResult::not_this_protocol();   // compression
  auto extensions = body.read_u16_prefixed();
  if (!extensions) return SniffResult::not_this_protocol();

  ByteCursor ext(*extensions);
  while (!ext.empty()) {
    auto type = ext.read_u16();
    if (!type) return SniffResult::not_this_protocol();
    auto data = ext.read_u16_prefixed();
    if (!data) return SniffResult::not_this_protocol();
    // The first server_name extension decides, even if it yields no name.
    if (*type == kExtensionServerName) return read_server_name(*data);
  }
  return SniffResult::not_this_protocol();
}

}  // namespace vexo::engine::sniffer
