#pragma once
// What a framed reader has read from the stream below ahead of its parse,
// one chunk at a time: the plugin layers that cut headers and payloads out
// of the bytes they read (obfs-tls, the v2ray mux) take from it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/session/io_error.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport {

class ReadAhead {
 public:
  // `chunk`: how much one read below asks for.
  explicit ReadAhead(std::size_t chunk) : chunk_(chunk) {}

  std::size_t held() const { return end_ - at_; }
  // Moves up to out.size() held bytes into `out`; answers how many.
  std::size_t take(std::span<std::uint8_t> out);
  // Drops up to `n` held bytes; answers how many.
  std::size_t skip(std::size_t n);
  // With nothing held, reads the next chunk from `inner`; false when
  // `inner` ended.
  boost::asio::awaitable<session::IoResult<bool>> fill(stream::ProxyStream& inner);
  // Up to `limit` bytes of a payload into `buf`: the held ones, or with none
  // held straight from `inner` into `buf`, without a copy through here. The
  // end of `inner` is UnexpectedEof with `eof_text`.
  boost::asio::awaitable<session::IoResult<std::size_t>> read_payload(stream::ProxyStream& inner,
                                                                      std::span<std::uint8_t> buf, std::size_t limit,
                                                                      std::string_view eof_text);

 private:
  std::size_t chunk_;
  std::vector<std::uint8_t> input_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vexo::engine::proxy::transport
