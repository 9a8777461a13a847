#pragma once
// Exact reads for protocol code that collects a fixed-size header from a
// stream that may deliver it in pieces.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::stream {

// Fills `buf` completely. The end of the stream first fails with kind
// UnexpectedEof, "unexpected eof".
boost::asio::awaitable<session::IoResult<void>> read_exact(ProxyStream& stream, std::span<std::uint8_t> buf);

// Resizes `buffer` to `size` and fills it, as read_exact.
boost::asio::awaitable<session::IoResult<void>> read_exact_into(ProxyStream& stream, std::vector<std::uint8_t>& buffer,
                                                                std::size_t size);

}  // namespace vexo::engine::stream
