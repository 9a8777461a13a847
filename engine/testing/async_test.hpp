#pragma once
// Test support shared by the engine's test executables (header-only).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.hpp"

// gtest's ASSERT_* return from the enclosing function, which a coroutine
// cannot: these fail the test and end the coroutine (the file includes gtest).
// Each argument is evaluated once: it may co_await or consume.
#define CO_ASSERT_TRUE(c)                            \
  do {                                               \
    const bool co_assert_ok_ = static_cast<bool>(c); \
    EXPECT_TRUE(co_assert_ok_) << #c;                \
    if (!co_assert_ok_) co_return;                   \
  } while (0)
#define CO_ASSERT_FALSE(c)                            \
  do {                                                \
    const bool co_assert_ok_ = !static_cast<bool>(c); \
    EXPECT_TRUE(co_assert_ok_) << "false: " #c;       \
    if (!co_assert_ok_) co_return;                    \
  } while (0)
#define CO_ASSERT_EQ(a, b)                                 \
  do {                                                     \
    auto&& co_assert_a_ = (a);                             \
    auto&& co_assert_b_ = (b);                             \
    EXPECT_EQ(co_assert_a_, co_assert_b_) << #a " == " #b; \
    if (!(co_assert_a_ == co_assert_b_)) co_return;        \
  } while (0)

// For coroutines that answer bool: `c` evaluated once (it may co_await);
// on failure the test fails and the coroutine answers false.
#define CO_REQUIRE(c)          \
  do {                         \
    const bool ok_ = (c);      \
    EXPECT_TRUE(ok_) << #c;    \
    if (!ok_) co_return false; \
  } while (0)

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

// Runs `task` on `io`, together with whatever else runs there (the test's
// peers), until the task ends; its exception is rethrown. The io_context
// stops with it and can be run again.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(15)) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) failure = e;
    else result = std::move(value);
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("task did not finish");
  return std::move(*result);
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

inline std::vector<std::uint8_t> text(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vexo::engine::test_support
