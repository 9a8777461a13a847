#pragma once
// Gun messages: the gRPC framing under the "grpc" network. Each message is
// the 5-byte gRPC prefix (compressed flag 0, big-endian length) and one
// protobuf message whose field 1 holds the payload bytes:
//   00 | L (4) | 0A | varint N | N payload bytes, with L = 1 + varint size + N.
// The decoder is sans-I/O and never allocates: it walks the bytes it is
// given and hands out payload bytes as parts of them, so no length a
// server sends makes it buffer anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vexo::engine::proxy::transport::grpc {

// The prefix, tag and varint of a message: at most 5 + 1 + 10 bytes.
inline constexpr std::size_t kGunHeaderMax = 16;

// Writes the header of a message carrying `payload_size` bytes to `out`;
// answers its length.
std::size_t write_gun_header(std::size_t payload_size, std::span<std::uint8_t, kGunHeaderMax> out);

// One whole message.
std::vector<std::uint8_t> encode_gun_message(std::span<const std::uint8_t> payload);

class GunDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;               // input bytes used
    std::span<const std::uint8_t> payload;  // payload bytes among them (a part of the input)
  };

  // Walks `input` until it has payload bytes to hand out (at most `max`)
  // or all of it is used. Fields other than the payload are skipped; a
  // message of length 0 or with an empty payload yields nothing. Errors
  // (compressed messages, a varint past 10 bytes, a field longer than its
  // message, an unknown wire type) are final.
  std::expected<Step, std::string> step(std::span<const std::uint8_t> input, std::size_t max);

  // Between messages: the input so far ended no message half-way.
  bool at_message_boundary() const { return state_ == State::Prefix && have_ == 0; }

 private:
  enum class State : std::uint8_t { Prefix, Tag, Length, Payload, SkipVarint, Skip };

  // Adds one byte to the varint being read; true once it is complete.
  std::expected<bool, std::string> varint_byte(std::uint8_t b);
  void field_done();

  State state_ = State::Prefix;
  std::array<std::uint8_t, 5> prefix_{};
  std::size_t have_ = 0;  // prefix bytes so far
  std::uint64_t message_left_ = 0;
  std::uint64_t field_left_ = 0;  // payload or skipped bytes still to come
  std::uint64_t varint_ = 0;
  unsigned varint_bytes_ = 0;
  bool skipping_length_ = false;  // the varint read is the length of a skipped field
};

}  // namespace vexo::engine::proxy::transport::grpc
