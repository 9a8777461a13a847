#include "engine/proxy/vless/vless_header.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "base/encoding/uuid.hpp"

namespace vexo::engine::proxy::vless {

using session::IoErrorKind;

namespace {

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no secure random source");
}

void put_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

bool is_vision_flow(const std::optional<std::string>& flow) {
  return flow && (*flow == kVisionFlow || *flow == kVisionUdp443Flow);
}

std::optional<std::string> request_flow(const std::optional<std::string>& flow, bool udp) {
  if (!is_vision_flow(flow)) return flow;
  if (udp) return std::nullopt;
  return std::string(kVisionFlow);
}

IoResult<UserId> parse_user_id(std::string_view text) {
  auto uuid = encoding::parse_uuid(text);
  if (!uuid) return std::unexpected(IoError(IoErrorKind::InvalidInput, "invalid UUID format"));
  return uuid->bytes;
}

IoResult<void> append_request_header(Bytes& out, const UserId& id, const std::optional<std::string>& flow, bool udp,
                                     const SocksAddr& destination) {
  if (flow && flow->size() > kMaxFlowLength) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, "the VLESS flow is longer than the 127 bytes its addons can carry"));
  }
  out.push_back(0);
  out.insert(out.end(), id.begin(), id.end());
  if (flow) {
    out.push_back(static_cast<std::uint8_t>(flow->size() + 2));
    out.push_back(0x0A);
    out.push_back(static_cast<std::uint8_t>(flow->size()));
    out.insert(out.end(), flow->begin(), flow->end());
  } else {
    out.push_back(0);
  }
  out.push_back(udp ? kCommandUdp : kCommandTcp);
  put_u16(out, destination.port());
  if (const auto* ip = destination.socket_addr()) {
    if (ip->ip.is_v4()) {
      out.push_back(1);
      const auto bytes = ip->ip.to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(3);
      const auto bytes = ip->ip.to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else {
    // A name holds at most 255 bytes (SocksAddr's limit).
    const std::string& name = *destination.domain_name();
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  return {};
}

// ---------------------------------------------------------------- Vision

void append_vision_frame(Bytes& out, VisionCommand command, std::span<const std::uint8_t> content,
                         std::uint16_t padding) {
  content = content.first(std::min(content.size(), kVisionMaxContent));
  out.push_back(static_cast<std::uint8_t>(command));
  put_u16(out, content.size());
  put_u16(out, padding);
  out.insert(out.end(), content.begin(), content.end());
  const std::size_t at = out.size();
  out.resize(at + padding);
  fill_random(std::span(out).subspan(at));
}

std::uint16_t first_frame_padding() {
  std::array<std::uint8_t, 1> byte{};
  fill_random(byte);
  return static_cast<std::uint16_t>(byte[0] + 1);
}

void VisionReader::feed(std::span<const std::uint8_t> bytes) {
  if (ended_) {
    decoded_.insert(decoded_.end(), bytes.begin(), bytes.end());
    return;
  }
  if (input_at_ == input_.size()) {
    input_.clear();
    input_at_ = 0;
  } else if (input_at_ > 0 && input_at_ >= input_.size() / 2) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_at_));
    input_at_ = 0;
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  parse();
}

void VisionReader::parse() {
  auto held = [this] { return input_.size() - input_at_; };
  if (!id_stripped_) {
    if (held() < 16 + kVisionHeaderBytes) return;
    input_at_ += 16;
    id_stripped_ = true;
  }
  while (held() >= kVisionHeaderBytes) {
    const std::uint8_t* h = input_.data() + input_at_;
    const std::size_t content = static_cast<std::size_t>(h[1]) << 8 | h[2];
    const std::size_t padding = static_cast<std::size_t>(h[3]) << 8 | h[4];
    if (held() < kVisionHeaderBytes + content + padding) return;
    const std::uint8_t command = h[0];
    const auto* body = h + kVisionHeaderBytes;
    decoded_.insert(decoded_.end(), body, body + content);
    input_at_ += kVisionHeaderBytes + content + padding;
    if (command == static_cast<std::uint8_t>(VisionCommand::End) ||
        command == static_cast<std::uint8_t>(VisionCommand::Direct)) {
      ended_ = true;
      direct_ = command == static_cast<std::uint8_t>(VisionCommand::Direct);
      decoded_.insert(decoded_.end(), input_.begin() + static_cast<std::ptrdiff_t>(input_at_), input_.end());
      input_.clear();
      input_.shrink_to_fit();
      input_at_ = 0;
      return;
    }
  }
}

std::span<const std::uint8_t> VisionReader::decoded() const {
  return std::span<const std::uint8_t>(decoded_).subspan(decoded_at_);
}

void VisionReader::consume(std::size_t n) {
  decoded_at_ += std::min(n, decoded_.size() - decoded_at_);
  if (decoded_at_ == decoded_.size()) {
    decoded_.clear();
    decoded_at_ = 0;
    // Past the framing nothing comes through here again.
    if (ended_) decoded_.shrink_to_fit();
  }
}

// ---------------------------------------------------------------- UDP

void append_udp_frame(Bytes& out, std::span<const std::uint8_t> payload) {
  payload = payload.first(std::min(payload.size(), kMaxUdpPayload));
  put_u16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace vexo::engine::proxy::vless
