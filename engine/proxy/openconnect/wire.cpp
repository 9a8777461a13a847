#include "engine/proxy/openconnect/wire.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vexo::engine::proxy::openconnect {

std::string WireError::text() const {
  switch (kind) {
    case Kind::BadMagic:
      return "not a CSTP frame (bad magic)";
    case Kind::StreamEnded:
      return "the stream ended inside a CSTP frame";
    case Kind::UnknownType:
      return fmt::format("unknown CSTP frame type {}", type);
    case Kind::NoAddress:
      return "the gateway did not push a tunnel address";
    case Kind::BadHeader:
      return fmt::format("unusable {} header", header_name);
  }
  return "CSTP error";
}

WireError wire_error(WireError::Kind kind) {
  WireError error;
  error.kind = kind;
  return error;
}

WireError bad_header_error(std::string_view header_name) {
  WireError error;
  error.kind = WireError::Kind::BadHeader;
  error.header_name = std::string(header_name);
  return error;
}

namespace {

void append_cstp_header(std::vector<std::uint8_t>& out, std::size_t length, std::uint8_t type) {
  out.insert(out.end(), std::begin(kCstpMagic), std::end(kCstpMagic));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xff));
  out.push_back(type);
  out.push_back(0);
}

bool known_cstp_type(std::uint8_t type) {
  switch (type) {
    case 0:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
      return true;
    default:
      return false;
  }
}

}  // namespace

void encode_cstp_data(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  const std::size_t length = std::min(packet.size(), kCstpMaxPayload);
  append_cstp_header(out, length, static_cast<std::uint8_t>(CstpType::Data));
  out.insert(out.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
}

void encode_cstp_frame(const CstpFrame& frame, std::vector<std::uint8_t>& out) {
  const auto type = static_cast<std::uint8_t>(frame.type);
  switch (frame.type) {
    case CstpType::Data:
    case CstpType::Compressed: {
      const std::size_t length = std::min(frame.payload.size(), kCstpMaxPayload);
      append_cstp_header(out, length, type);
      out.insert(out.end(), frame.payload.begin(), frame.payload.begin() + static_cast<std::ptrdiff_t>(length));
      return;
    }
    case CstpType::Disconnect:
      append_cstp_header(out, frame.reason ? 1 : 0, type);
      if (frame.reason) out.push_back(*frame.reason);
      return;
    default:
      append_cstp_header(out, 0, type);
      return;
  }
}

CstpDecoded decode_cstp_frame(std::span<const std::uint8_t> buffer, std::size_t& consumed) {
  consumed = 0;
  const std::size_t magic_seen = std::min<std::size_t>(4, buffer.size());
  if (!std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(magic_seen), std::begin(kCstpMagic))) {
    return wire_error(WireError::Kind::BadMagic);
  }
  if (buffer.size() < kCstpHeaderSize) return CstpIncomplete{};
  const std::size_t length = (std::size_t{buffer[4]} << 8) | buffer[5];
  if (buffer.size() < kCstpHeaderSize + length) return CstpIncomplete{};
  consumed = kCstpHeaderSize + length;
  const std::uint8_t type = buffer[6];
  if (!known_cstp_type(type)) {
    auto error = wire_error(WireError::Kind::UnknownType);
    error.type = type;
    return error;
  }
  CstpFrame frame;
  frame.type = static_cast<CstpType>(type);
  const auto payload = buffer.subspan(kCstpHeaderSize, length);
  if (frame.type == CstpType::Data || frame.type == CstpType::Compressed) {
    frame.payload.assign(payload.begin(), payload.end());
  } else if (frame.type == CstpType::Disconnect && !payload.empty()) {
    frame.reason = payload.front();
  }
  return frame;
}

CstpDecoded decode_cstp_frame(std::vector<std::uint8_t>& buffer) {
  std::size_t consumed = 0;
  auto decoded = decode_cstp_frame(std::span<const std::uint8_t>(buffer), consumed);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
  return decoded;
}

}  // namespace vexo::engine::proxy::openconnect
