#pragma once
// For the throughput benchmarks: one side of a bulk echo over a ProxyStream.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::bench {

// Writes `block` until `total` bytes went out; false on an error.
inline boost::asio::awaitable<bool> write_bytes(engine::stream::ProxyStream& s, std::size_t total,
                                                const std::vector<std::uint8_t>& block) {
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    if (!co_await s.write(block)) co_return false;
  }
  co_return true;
}

// Reads until `total` bytes came in; false on an error or an early end.
inline boost::asio::awaitable<bool> read_bytes(engine::stream::ProxyStream& s, std::size_t total) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

}  // namespace vexo::bench
