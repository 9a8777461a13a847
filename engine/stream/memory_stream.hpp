#pragma once
// Two connected in-memory streams: what one end writes the other reads.
// For tests and in-process hand-overs. Writes wait while the peer has
// `capacity` unread chunks; dropping one end ends the peer's reading and
// fails its writes.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <utility>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::stream {

std::pair<ProxyStreamPtr, ProxyStreamPtr> make_memory_stream_pair(const boost::asio::any_io_executor& executor,
                                                                  std::size_t capacity = 16);

}  // namespace vexo::engine::stream
