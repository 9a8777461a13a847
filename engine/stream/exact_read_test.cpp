#include "engine/stream/exact_read.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::stream {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The peer writes `pieces` one after another, then ends its side.
session::IoResult<Bytes> read_16_from(std::vector<Bytes> pieces) {
  return test_support::run([&]() -> asio::awaitable<session::IoResult<Bytes>> {
    auto [ours, peer] = make_memory_stream_pair(co_await asio::this_coro::executor);
    for (const Bytes& piece : pieces) EXPECT_TRUE(co_await peer->write(piece));
    EXPECT_TRUE(co_await peer->shutdown());
    Bytes buffer{9, 9};
    auto r = co_await read_exact_into(*ours, buffer, 16);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return buffer;
  }());
}

TEST(ReadExactInto, CollectsPiecesAndRefusesAnEarlyEnd) {
  Bytes want(16);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i);
  auto whole = read_16_from({Bytes(want.begin(), want.begin() + 5), Bytes(want.begin() + 5, want.begin() + 10),
                             Bytes(want.begin() + 10, want.end())});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, want);

  auto cut = read_16_from({Bytes(5, 1)});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), session::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(cut.error().message(), "unexpected eof");
}

}  // namespace
}  // namespace vexo::engine::stream
