// The Vision frames at the byte level, over an in-memory pair whose far end
// the test plays (no VLESS header below: the frames alone).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/proxy/vless/vision_stream.hpp"
#include "engine/proxy/vless/vless_test_support.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace vexo::engine::proxy::vless {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_support::cat;
using test_support::hex;
using test_support::text;

// Each switch is an atomic of its own behind a shared pointer, so a copy kept by the test sees
// what the stream stores. Both start out false.
transport::SpliceSwitches new_switches() {
  return {std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
}

// switches shares its flags with the stream only when the pair was built with them. Otherwise
// nothing is attached to them and they have to stay false.
struct Ends {
  std::unique_ptr<VisionStream> vision;
  stream::ProxyStreamPtr server;
  transport::SpliceSwitches switches;
};

// The stream under test takes the near end, and the test itself acts as the server on the other.
Ends ends(asio::io_context& io, bool with_switches) {
  auto [near, server] = stream::make_memory_stream_pair(io.get_executor());
  Ends e;
  e.switches = new_switches();
  e.vision = std::make_unique<VisionStream>(std::move(near), kUserId,
                                            with_switches ? std::optional(e.switches) : std::nullopt);
  e.server = std::move(server);
  return e;
}

// The length fields are big-endian: the bytes 11 71 give 0x1171, which is 4465.
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

TEST(VisionWrite, FirstFrameIsPaddedThenDirectAndThenUnframed) {
  for (const bool with_switches : {true, false}) {
    SCOPED_TRACE(with_switches ? "with splice switches" : "without");
    asio::io_context io;
    Ends e = ends(io, with_switches);
    // The lambda object lives until the end of this full expression, so its captured references
    // hold while run drives the coroutine.
    test_support::run(io, [&]() -> asio::awaitable<bool> {
      // The first byte is 0x16 and not 0x17, so this write has to go as a plain continuation
      // frame.
      const Bytes hello = hex("16 03 01 00 00");
      CO_REQUIRE((co_await e.vision->write(hello)).has_value());
      const Bytes first = co_await one_read(*e.server);
      // 16 ID bytes, a 5-byte header and 5 content bytes make 26, and the padding adds at least
      // one more. The slices below rely on this length.
      CO_REQUIRE(first.size() > 16 + 5 + 5);
      EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), kUserIdBytes);
      EXPECT_EQ(Bytes(first.begin() + 16, first.begin() + 19), hex("00 0005"));
      // The header starts at 16 with one command byte and two length bytes, which puts the padding
      // length at 19 and the content at 21.
      const std::size_t padding = u16_at(first, 19);
      EXPECT_GE(padding, 1u);
      EXPECT_LE(padding, 256u);
      EXPECT_EQ(Bytes(first.begin() + 21, first.begin() + 26), hello);
      EXPECT_EQ(first.size(), 26 + padding);

      // The 0x17 in front makes this the direct frame. It is the second frame, so it has neither
      // ID nor padding: command 02, length 7, padding 0.
      const Bytes record = hex("17 03 03 00 02 aa bb");
      CO_REQUIRE((co_await e.vision->write(record)).has_value());
      {
        const Bytes got = co_await one_read(*e.server);
        EXPECT_EQ(got, cat({hex("02 0007 0000"), record}));
      }
      EXPECT_TRUE(e.vision->write_direct());
      // The stream goes direct with or without switches, but the flag may change only if it was
      // handed over. The read flag stays false in both rounds, since nothing has been read through
      // the stream.
      EXPECT_EQ(e.switches.write->load(), with_switches);
      EXPECT_FALSE(e.switches.read->load());

      // The text doesn't start with 0x17, yet it arrives bare: once direct, the first byte of a
      // write no longer matters.
      const Bytes after = text("xyz");
      CO_REQUIRE((co_await e.vision->write(after)).has_value());
      {
        const Bytes got = co_await one_read(*e.server);
        EXPECT_EQ(got, after);
      }
      co_return true;
    }());
  }
}

// The length fields have 16 bits: a larger write is cut into frames of at
// most 65535 content bytes, and after a direct first frame the rest goes
// unframed.
TEST(VisionWrite, LargeWritesAreCutAt65535) {
  struct Case {
    std::uint8_t first_byte;
    std::vector<Bytes> expect_heads;  // frame headers (after the ID), in order
    std::size_t raw_after;            // unframed bytes after the frames
  };
  // 70000 bytes are one full frame of 65535 and 4465 more, 0x1171 in hex. Starting with 0x16, the
  // remainder gets a frame of its own with no padding; starting with 0x17, it follows raw.
  const std::vector<Case> cases{
      {0x16, {hex("00 ffff"), hex("00 1171 0000")}, 0},
      {0x17, {hex("02 ffff")}, 70000 - 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.first_byte));
    asio::io_context io;
    Ends e = ends(io, true);
    test_support::run(io, [&]() -> asio::awaitable<bool> {
      Bytes big(70000, 0x42);
      big[0] = c.first_byte;
      CO_REQUIRE((co_await e.vision->write(big)).has_value());
      const Bytes first = co_await one_read(*e.server);
      CO_REQUIRE(first.size() >= 16 + 5 + 65535);
      // Only command and content length are compared, as the padding length of a first frame is
      // not a fixed value. It is read from the frame and used to check the total size.
      EXPECT_EQ(Bytes(first.begin() + 16, first.begin() + 19), c.expect_heads[0]);
      const std::size_t padding = u16_at(first, 19);
      EXPECT_EQ(first.size(), 16 + 5 + 65535 + padding);
      EXPECT_TRUE(std::equal(first.begin() + 21, first.begin() + 21 + 65535, big.begin()));
      if (c.expect_heads.size() > 1) {
        // Only the first frame has the ID and padding, so the second can be compared whole.
        const Bytes second = co_await one_read(*e.server);
        EXPECT_EQ(second, cat({c.expect_heads[1], Bytes(big.begin() + 65535, big.end())}));
      }
      if (c.raw_after > 0) {
        const Bytes rest = co_await one_read(*e.server);
        EXPECT_EQ(rest, Bytes(big.begin() + 65535, big.end()));
      }
      co_return true;
    }());
  }
}

// With error set, want is not looked at: the read loop then returns the error and drops any text
// it had gathered.
struct ReadCase {
  const char* what;
  Bytes reply;
  std::size_t piece;  // the server writes in pieces of this size (0: at once)
  std::string want;   // what the client reads until the end
  bool read_switch;
  std::optional<IoErrorKind> error;
};

std::vector<ReadCase> read_cases() {
  // After the ID comes a frame with 3 content and 2 padding bytes, then an empty frame with
  // command 01 that ends the framing. RAW behind it has to arrive untouched, with no switch set.
  const Bytes framed_then_end = cat(
      {kUserIdBytes, hex("00 0003 0002"), text("abc"), hex("eeee"), hex("01 0000 0000"), text("RAW")});
  // Command 02 ends the framing as well, but this one also sets the read switch.
  const Bytes direct = cat({kUserIdBytes, hex("02 0003 0001"), text("abc"), hex("ee"), text("RAW")});
  // The two failing replies stop at different places: 20 bytes are fewer than the 21 that ID and
  // first header take, and the last case announces 16 content bytes (0x0010) but brings 3.
  return {
      {"frames, end, then raw bytes", framed_then_end, 0, "abcRAW", false, std::nullopt},
      {"the same a byte at a time", framed_then_end, 1, "abcRAW", false, std::nullopt},
      {"a first frame with the direct command", direct, 0, "abcRAW", true, std::nullopt},
      {"an unknown command continues", cat({kUserIdBytes, hex("07 0001 0000"), text("a"), hex("01 0000 0000")}), 0, "a",
       false, std::nullopt},
      {"20 bytes, then the end", Bytes(20, 1), 0, "", false, IoErrorKind::UnexpectedEof},
      {"the end inside a frame", cat({kUserIdBytes, hex("00 0010 0000"), text("abc")}), 0, "", false,
       IoErrorKind::UnexpectedEof},
  };
}

TEST(VisionRead, FramesAreTakenApart) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    const transport::SpliceSwitches switches = new_switches();
    // The piece size is passed as a single byte, so a case can't use more than 255. An empty list
    // stands for the reply in one go.
    const Bytes cuts = c.piece == 0 ? Bytes{} : Bytes{static_cast<std::uint8_t>(c.piece)};
    VisionStream vision(fuzz_support::scripted_stream(io, c.reply, cuts), kUserId, switches);
    const auto got = test_support::run(io, [&]() -> asio::awaitable<IoResult<std::string>> {
      std::string out;
      Bytes buf(7);
      // Reading until 0 joins decoded and raw bytes into one string, so a case doesn't depend on
      // where the reads were cut.
      for (;;) {
        auto n = co_await vision.read_some(buf);
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return out;
        out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }());
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      // Both the kind and the message have to match, so an end of the stream reported with other
      // words would fail here.
      EXPECT_EQ(got.error(), IoError(*c.error, "connection closed with incomplete Vision frame"));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    // Checked after failing reads too. The write switch has to stay false throughout, because the
    // two directions change separately and nothing was written.
    EXPECT_EQ(switches.read->load(), c.read_switch);
    EXPECT_FALSE(switches.write->load());
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::vless
