#pragma once
// The AnyTLS wire format, without I/O except the two small stream readers
// at the end. After the TLS handshake the client sends the SHA-256 of its
// password and a 2-byte padding length (with that many padding bytes);
// then both directions are frames: command (1 byte), stream id (4), data
// length (2, big-endian), data. The client opens with a settings frame
// (stream id 0), a SYN and a PSH whose data is the destination in SOCKS
// form. Receivers skip commands they do not know.
//
// The password digest is a secret as good as the password: it is never
// logged or shown.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::anytls {

using session::IoError;
using session::IoResult;
using session::SocksAddr;

inline constexpr std::uint8_t kCmdSyn = 1;
inline constexpr std::uint8_t kCmdPsh = 2;
inline constexpr std::uint8_t kCmdFin = 3;
inline constexpr std::uint8_t kCmdSettings = 4;
inline constexpr std::uint8_t kCmdAlert = 5;

inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kMaxFramePayload = 65535;
// The one stream a client opens per connection.
inline constexpr std::uint32_t kClientStreamId = 1;
// What a relay reads from its local side for one PSH.
inline constexpr std::size_t kRelayChunk = 16384;

inline constexpr std::size_t kDigestSize = 32;
using PasswordDigest = std::array<std::uint8_t, kDigestSize>;

// SHA-256 of the password's bytes.
PasswordDigest password_digest(std::string_view password);

// "v=2", "client=<token>" and the fixed "padding-md5=..." line, joined by
// line feeds. We hold no padding scheme and never pad.
std::string_view settings_text();

// The 7-byte header of a frame with `length` data bytes, written at `out`.
void write_frame_header(std::uint8_t* out, std::uint8_t command, std::uint32_t stream_id, std::uint16_t length);
// Header and data; over 65535 bytes of data fails with "anytls frame
// payload exceeds 65535 bytes" (InvalidInput).
IoResult<std::vector<std::uint8_t>> encode_frame(std::uint8_t command, std::uint32_t stream_id,
                                                 std::span<const std::uint8_t> data);

// What a client sends before it waits for anything: the digest, a padding
// length of 0, the settings frame, the SYN and the PSH naming
// `destination` on stream 1.
std::vector<std::uint8_t> client_opening(const PasswordDigest& digest, const SocksAddr& destination);

struct Frame {
  std::uint8_t command = 0;
  std::uint32_t stream_id = 0;
  std::span<const std::uint8_t> data;  // a view into the parsed bytes
  std::size_t size() const { return kFrameHeaderSize + data.size(); }
};

// The whole frame at the front of `bytes`; none while it is not complete.
std::optional<Frame> parse_frame(std::span<const std::uint8_t> bytes);

// Bytes read from a stream and not taken yet: a parser looks at data(),
// takes what it used with consume(), and more is read into room().
class ReadBuffer {
 public:
  std::span<const std::uint8_t> data() const { return {bytes_.data() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) { begin_ += n; }
  // At least `want` writable bytes behind the unread ones (those are moved
  // to the front, or the buffer grows); commit() what was written there.
  std::span<std::uint8_t> room(std::size_t want);
  void commit(std::size_t n) { end_ += n; }
  void append(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads from `stream` into `buffer` once (at least `want` bytes of room);
// false at the end of the stream.
boost::asio::awaitable<IoResult<bool>> fill(stream::ProxyStream& stream, ReadBuffer& buffer, std::size_t want);

// The next `n` bytes (taken from the buffer; the view is valid until the
// buffer is read into again). The end of the stream first fails with kind
// UnexpectedEof, "unexpected eof".
boost::asio::awaitable<IoResult<std::span<const std::uint8_t>>> read_exact(stream::ProxyStream& stream,
                                                                           ReadBuffer& buffer, std::size_t n);
// The next frame, taken from the buffer as read_exact takes bytes; the end
// of the stream anywhere, also before the first byte, is "unexpected eof".
boost::asio::awaitable<IoResult<Frame>> read_frame(stream::ProxyStream& stream, ReadBuffer& buffer);

}  // namespace vexo::engine::proxy::anytls
