#pragma once
// Test support shared by the engine's test executables (header-only).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding/hex.hpp"

namespace vexo::engine::test_support {

// Runs a coroutine on an io_context of its own until it finishes; its
// exception is rethrown. A task still running after `limit` fails the test
// instead of hanging it.
template <typename T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("task did not finish");
  }
  return future.get();
}

// "05 01 00" or "050100": spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = encoding::hex_decode(digits);
  if (!bytes) throw std::invalid_argument("test bytes are not hex digits");
  return *std::move(bytes);
}

}  // namespace vexo::engine::test_support
