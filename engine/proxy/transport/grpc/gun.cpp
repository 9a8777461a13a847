#include "engine/proxy/transport/grpc/gun.hpp"

#include <algorithm>

namespace vexo::engine::proxy::transport::grpc {

namespace {

constexpr std::uint8_t kPayloadTag = 0x0a;  // field 1, length-delimited

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::size_t write_varint(std::uint64_t v, std::uint8_t* out) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

}  // namespace

std::size_t write_gun_header(std::size_t payload_size, std::span<std::uint8_t, kGunHeaderMax> out) {
  const std::uint64_t n = payload_size;
  const std::uint64_t length = 1 + varint_size(n) + n;
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(length >> 24);
  out[2] = static_cast<std::uint8_t>(length >> 16);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  out[5] = kPayloadTag;
  return 6 + write_varint(n, out.data() + 6);
}

std::vector<std::uint8_t> encode_gun_message(std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, kGunHeaderMax> header{};
  const std::size_t h = write_gun_header(payload.size(), header);
  std::vector<std::uint8_t> out;
  out.reserve(h + payload.size());
  out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(h));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<bool, std::string> GunDecoder::varint_byte(std::uint8_t b) {
  if (message_left_ == 0) return std::unexpected(std::string("grpc: a field runs past its message"));
  --message_left_;
  if (varint_bytes_ == 9 && b > 1) return std::unexpected(std::string("grpc: varint longer than 10 bytes"));
  varint_ |= static_cast<std::uint64_t>(b & 0x7f) << (7 * varint_bytes_);
  ++varint_bytes_;
  if (b & 0x80) {
    if (varint_bytes_ == 10) return std::unexpected(std::string("grpc: varint longer than 10 bytes"));
    return false;
  }
  return true;
}

void GunDecoder::field_done() {
  varint_ = 0;
  varint_bytes_ = 0;
  state_ = message_left_ == 0 ? State::Prefix : State::Tag;
  have_ = 0;
}

std::expected<GunDecoder::Step, std::string> GunDecoder::step(std::span<const std::uint8_t> input, std::size_t max) {
  std::size_t at = 0;
  while (at < input.size()) {
    switch (state_) {
      case State::Prefix: {
        prefix_[have_++] = input[at++];
        if (have_ < prefix_.size()) break;
        have_ = 0;
        if (prefix_[0] != 0) return std::unexpected(std::string("grpc: compressed messages are not supported"));
        message_left_ = std::uint64_t{prefix_[1]} << 24 | std::uint64_t{prefix_[2]} << 16 |
                        std::uint64_t{prefix_[3]} << 8 | std::uint64_t{prefix_[4]};
        varint_ = 0;
        varint_bytes_ = 0;
        state_ = message_left_ == 0 ? State::Prefix : State::Tag;
        break;
      }
      case State::Tag: {
        auto done = varint_byte(input[at++]);
        if (!done) return std::unexpected(std::move(done.error()));
        if (!*done) break;
        const std::uint64_t tag = varint_;
        varint_ = 0;
        varint_bytes_ = 0;
        const std::uint64_t field = tag >> 3;
        if (field == 0) return std::unexpected(std::string("grpc: field number 0"));
        switch (tag & 7) {
          case 0:
            state_ = State::SkipVarint;
            break;
          case 1:
            field_left_ = 8;
            state_ = State::Skip;
            break;
          case 2:
            skipping_length_ = field != 1;
            state_ = State::Length;
            break;
          case 5:
            field_left_ = 4;
            state_ = State::Skip;
            break;
          default:
            return std::unexpected(std::string("grpc: unsupported protobuf wire type"));
        }
        if (state_ == State::Skip && field_left_ > message_left_) {
          return std::unexpected(std::string("grpc: a field runs past its message"));
        }
        break;
      }
      case State::Length: {
        auto done = varint_byte(input[at++]);
        if (!done) return std::unexpected(std::move(done.error()));
        if (!*done) break;
        if (varint_ > message_left_) return std::unexpected(std::string("grpc: a field runs past its message"));
        field_left_ = varint_;
        varint_ = 0;
        varint_bytes_ = 0;
        if (field_left_ == 0) {
          field_done();  // an empty payload: nothing to hand out
        } else {
          state_ = skipping_length_ ? State::Skip : State::Payload;
        }
        break;
      }
      case State::SkipVarint: {
        auto done = varint_byte(input[at++]);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) field_done();
        break;
      }
      case State::Skip: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(field_left_, input.size() - at));
        at += n;
        field_left_ -= n;
        message_left_ -= n;
        if (field_left_ == 0) field_done();
        break;
      }
      case State::Payload: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({field_left_, input.size() - at, max}));
        const auto payload = input.subspan(at, n);
        at += n;
        field_left_ -= n;
        message_left_ -= n;
        if (field_left_ == 0) field_done();
        if (n > 0) return Step{at, payload};
        return Step{at, {}};  // max == 0: nothing may go out
      }
    }
  }
  return Step{at, {}};
}

}  // namespace vexo::engine::proxy::transport::grpc
