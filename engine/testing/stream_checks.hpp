#pragma once
// For tests and fuzz targets of stream layers: what a layer hands out until
// its end or its first error; and, in front of an echo server, data sent
// through a layer in pieces, each piece's echo read back before the next,
// and the layer's orderly end after the sending side is shut down.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::test_support {

struct StreamReading {
  std::vector<std::uint8_t> bytes;
  std::optional<session::IoError> error;  // what ended the reading, unless the end did
};

// Reads `stream` in reads of at most `step` bytes until its end or its
// first error.
inline boost::asio::awaitable<StreamReading> read_until_end(stream::ProxyStream& stream, std::size_t step = 4096) {
  StreamReading reading;
  std::vector<std::uint8_t> buf(std::max<std::size_t>(step, 1));
  for (;;) {
    auto got = co_await stream.read_some(buf);
    if (!got) {
      reading.error = got.error();
      co_return reading;
    }
    if (*got > buf.size()) {
      reading.error = session::IoError::other("read_some answered more than its buffer holds");
      co_return reading;
    }
    if (*got == 0) co_return reading;
    reading.bytes.insert(reading.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// `count` bytes of a pattern that a shifted or dropped piece cannot match.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 8));
  return out;
}

// Writes `data` through `stream` in writes of at most `piece` bytes, and
// after each reads until that piece has come back. Answers what came back,
// or why not.
inline boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> echo_through(
    stream::ProxyStream& stream, std::span<const std::uint8_t> data, std::size_t piece) {
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(piece, data.size() - at);
    auto wrote = co_await stream.write(data.subspan(at, n));
    if (wrote) wrote = co_await stream.flush();
    if (!wrote) co_return std::unexpected("write: " + wrote.error().message());
    at += n;
    while (back.size() < at) {
      auto got = co_await stream.read_some(buf);
      if (!got) co_return std::unexpected("read: " + got.error().message());
      if (*got == 0) co_return std::unexpected("the stream ended after " + std::to_string(back.size()) + " bytes");
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }
  co_return back;
}

// Shuts the sending side down and reads on: fine when the stream then ends
// with no further bytes.
inline boost::asio::awaitable<std::expected<void, std::string>> shutdown_and_expect_end(stream::ProxyStream& stream) {
  auto shut = co_await stream.shutdown();
  if (!shut) co_return std::unexpected("shutdown: " + shut.error().message());
  std::vector<std::uint8_t> buf(4096);
  auto got = co_await stream.read_some(buf);
  if (!got) co_return std::unexpected("read after shutdown: " + got.error().message());
  if (*got != 0) co_return std::unexpected(std::to_string(*got) + " bytes after the echo");
  co_return std::expected<void, std::string>{};
}

}  // namespace vexo::engine::test_support
