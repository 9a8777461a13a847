#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string_view>

#include "engine/proxy/transport/sip003/v2ray_mux.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/stream_checks.hpp"

namespace vexo::engine::proxy::transport::sip003 {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_support::cat;
using test_support::hex;
using test_support::text;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 8388;  // 0x20c4

// Each step's writes as they arrive below, one write of ours a read there.
TEST(V2rayMuxStream, WritesFramesOfSubConnectionOne) {
  struct Step {
    std::optional<std::string_view> write;  // none: shutdown
    std::vector<std::string_view> frames;   // hex, one per write below
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first write opens with its data, later ones keep",
       {{"hello", {"000c 0001 01 01 01 20c4 01 7f000001 0005 68656c6c6f"}},
        {"ab", {"0004 0001 02 01 0002 6162"}},
        {"", {}},
        {std::nullopt, {"0004 0001 03 00"}},
        {std::nullopt, {}}}},
      {"a shutdown before any write opens and ends at once",
       {{std::nullopt, {"000c 0001 01 00 01 20c4 01 7f000001 0004 0001 03 00"}}}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [near, far] = stream::make_memory_stream_pair(io.get_executor());
    V2rayMuxStream mux(std::move(near), kPort);
    test_support::run(io, [&]() -> asio::awaitable<bool> {
      for (const Step& step : c.steps) {
        IoResult<void> done;
        if (step.write) {
          done = co_await mux.write(text(*step.write));
        } else {
          done = co_await mux.shutdown();
        }
        CO_REQUIRE(done.has_value());
        for (std::string_view frame : step.frames) {
          Bytes buf(1024);
          auto got = co_await far->read_some(buf);
          CO_REQUIRE(got.has_value());
          buf.resize(*got);
          EXPECT_EQ(buf, hex(frame)) << c.name;
        }
        EXPECT_EQ(far->buffered_bytes(), 0U) << c.name << ": a write too many";
      }
      co_return true;
    }());
  }
}

TEST(V2rayMuxStream, SplitsALongWriteIntoFramesOfAtMost65535Bytes) {
  asio::io_context io;
  auto [near, far] = stream::make_memory_stream_pair(io.get_executor());
  V2rayMuxStream mux(std::move(near), kPort);
  const Bytes data = test_support::pattern_bytes(70'000);
  const std::span<const std::uint8_t> all(data);
  const Bytes expected[] = {
      cat({hex("000c 0001 01 01 01 20c4 01 7f000001 ffff"), Bytes(all.begin(), all.begin() + 65535)}),
      cat({hex("0004 0001 02 01 1171"), Bytes(all.begin() + 65535, all.end())}),
  };
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    CO_REQUIRE((co_await mux.write(data)).has_value());
    for (const Bytes& frame : expected) {
      Bytes buf(128 * 1024);
      auto got = co_await far->read_some(buf);
      CO_REQUIRE(got.has_value());
      buf.resize(*got);
      EXPECT_EQ(buf, frame);
    }
    co_return true;
  }());
}

// The server's frames of sub-connection 1 (Keep, End, KeepAlive) and of
// another one.
constexpr std::string_view kKeepHello = "0004 0001 02 01 0006 68656c6c6f20";  // "hello "
constexpr std::string_view kKeepWorld = "0004 0001 02 01 0005 776f726c64";    // "world"
constexpr std::string_view kEnd = "0004 0001 03 00";
constexpr std::string_view kEndError = "0004 0001 03 02";

TEST(V2rayMuxStream, ReadsTheServersFramesInAnyPieces) {
  struct Case {
    std::string_view name;
    Bytes script;
    std::string_view data;
    std::optional<IoErrorKind> error = std::nullopt;  // none: a clean end
    bool shut_first = false;                          // our End goes out before the script
  };
  const Case cases[] = {
      {"data split across frames, the end between two", cat({hex(kKeepHello), hex(kKeepWorld)}), "hello world"},
      {"a frame without data and a keep-alive with data skipped",
       cat({hex(kKeepHello), hex("0004 0001 02 00"), hex("0004 0001 04 01 0002 7a7a"), hex(kKeepWorld)}),
       "hello world"},
      {"a longer metadata (a UDP address) and another session's frames skipped",
       cat({hex("000c 0001 02 01 02 0035 01 08080808 0003 616263"), hex("0004 0002 02 01 0001 78"),
            hex("0004 0002 03 00"), hex(kKeepWorld)}),
       "abcworld"},
      {"the server's end is the end, what follows unread",
       cat({hex(kKeepHello), hex("0004 0001 03 01 0002 7a7a"), hex(kKeepWorld)}), "hello "},
      {"an end with the error bit before ours is a reset", cat({hex(kKeepHello), hex(kEndError)}), "hello ",
       IoErrorKind::ConnectionReset},
      {"an end with the error bit after ours is the end", cat({hex(kKeepHello), hex(kEndError)}), "hello ",
       std::nullopt, true},
      {"the stream ending inside a frame", cat({hex(kKeepHello), hex("0004 0001 02 01 0005 776f")}), "hello wo",
       IoErrorKind::UnexpectedEof},
      {"the stream ending inside a metadata length", cat({hex(kKeepHello), hex("00")}), "hello ",
       IoErrorKind::UnexpectedEof},
      {"an unknown status", cat({hex(kKeepHello), hex("0004 0001 05 00"), hex(kKeepWorld)}), "hello ",
       IoErrorKind::InvalidData},
      {"a new frame from the server", cat({hex("000c 0001 01 00 01 0050 01 7f000001"), hex(kKeepWorld)}), "",
       IoErrorKind::InvalidData},
      {"a metadata length too short", cat({hex(kKeepHello), hex("0003 0001 02"), hex(kKeepWorld)}), "hello ",
       IoErrorKind::InvalidData},
      {"a metadata length too long", cat({hex("0201 0001 02 00"), Bytes(509)}), "", IoErrorKind::InvalidData},
  };
  // Whole, in bytes one by one, in pieces of three; read in steps of one
  // byte and of many.
  const Bytes cut_lists[] = {{}, {1}, {3, 1}};
  const std::size_t steps[] = {1, 4096};
  for (const Case& c : cases) {
    for (const Bytes& cuts : cut_lists) {
      for (const std::size_t step : steps) {
        const std::string where = std::string(c.name) + ", cuts " + std::to_string(cuts.size()) + ", step " +
                                  std::to_string(step);
        asio::io_context io;
        auto below = c.shut_first ? fuzz_support::scripted_reply_stream(io, c.script, cuts, 1)
                                  : fuzz_support::scripted_stream(io, c.script, cuts);
        V2rayMuxStream mux(std::move(below), kPort);
        const auto reading = test_support::run(io, [&]() -> asio::awaitable<test_support::StreamReading> {
          if (c.shut_first) (void)co_await mux.shutdown();
          co_return co_await test_support::read_until_end(mux, step);
        }());
        EXPECT_EQ(reading.bytes, text(c.data)) << where;
        ASSERT_EQ(reading.error.has_value(), c.error.has_value())
            << where << ": " << (reading.error ? reading.error->message() : "");
        if (c.error) {
          EXPECT_EQ(reading.error->kind(), *c.error) << where << ": " << reading.error->message();
        }
      }
    }
  }
}

TEST(V2rayMuxStream, RefusalsSayWhy) {
  struct Case {
    Bytes script;
    std::string_view message;
  };
  const Case cases[] = {
      {hex("0004 0001 07 00"), "v2ray plugin: unknown mux frame status 7"},
      {hex("0000"), "v2ray plugin: mux metadata length 0 is out of range"},
      {hex("0201"), "v2ray plugin: mux metadata length 513 is out of range"},
      {hex("0004 0001 01 00"), "v2ray plugin: the server opened a mux sub-connection"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    V2rayMuxStream mux(fuzz_support::scripted_stream(io, c.script), kPort);
    const auto reading = test_support::run(io, test_support::read_until_end(mux));
    ASSERT_TRUE(reading.error) << c.message;
    EXPECT_EQ(reading.error->message(), c.message);
  }
}

TEST(V2rayMuxStream, BufferedBytesCountOnlyDataReadyToHandOut) {
  asio::io_context io;
  V2rayMuxStream mux(fuzz_support::scripted_stream(io, cat({hex(kKeepHello), hex(kKeepWorld)})), kPort);
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    EXPECT_EQ(mux.buffered_bytes(), 0U);
    Bytes two(2);
    CO_REQUIRE((co_await mux.read_some(two)).value_or(0) == 2);
    // The rest of "hello " is held; "world" lies behind a frame head.
    EXPECT_EQ(mux.buffered_bytes(), 4U);
    Bytes rest(64);
    CO_REQUIRE((co_await mux.read_some(rest)).value_or(0) == 4);
    EXPECT_EQ(mux.buffered_bytes(), 0U);
    co_return true;
  }());
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003
