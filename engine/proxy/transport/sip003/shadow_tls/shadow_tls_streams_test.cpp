#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls_test_server.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/stream_checks.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_server::bytes_of;
using test_support::cat;
using test_support::hex;
using test_support::text;

constexpr std::string_view kPassword = "shadow secret";

ServerRandom test_random() {
  ServerRandom random{};
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(0xa0 + i);
  return random;
}

Hmac keyed(std::string_view letter) { return hmac_new(bytes_of(kPassword), test_random(), bytes_of(letter)); }

// A ServerHello record holding test_random() and TLS 1.3.
Bytes server_hello_record() {
  const ServerRandom random = test_random();
  const Bytes body = cat({hex("0303"), Bytes(random.begin(), random.end()), hex("00 1301 00 0006 002b 0002 0304")});
  return cat({hex("16 0303 00"), Bytes{static_cast<std::uint8_t>(body.size() + 4)}, hex("02 0000"),
              Bytes{static_cast<std::uint8_t>(body.size())}, body});
}

Bytes record(std::uint8_t type, const Bytes& body) {
  return cat(
      {Bytes{type, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())},
       body});
}

TEST(ShadowTlsHandshakeReader, LearnsTheServerHelloAndUnwrapsTaggedRecords) {
  const ServerRandom random = test_random();
  Hmac server_side = hmac_new(bytes_of(kPassword), random, {});
  const auto key = test_server::scramble_key(kPassword, random);
  const Bytes encrypted = text("an encrypted handshake record, 40 bytes.");
  const Bytes hello = server_hello_record();
  const Bytes tagged = test_server::handshake_record(server_side, key, encrypted);
  const Bytes untagged = record(0x17, text("not from our server"));
  const Bytes alert = record(0x15, hex("0128"));

  // The reader's verdict after each record: fed one record at a time.
  struct Step {
    Bytes in;
    Bytes out;
    bool authenticated;
  };
  const Step steps[] = {
      {hello, hello, false},
      {tagged, record(0x17, encrypted), true},
      {untagged, untagged, false},
      {alert, alert, false},
  };
  asio::io_context io;
  auto [near, far] = stream::make_memory_stream_pair(io.get_executor());
  ShadowTlsHandshakeReader reader(*near, std::string(kPassword));
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    for (const Step& step : steps) {
      CO_REQUIRE((co_await far->write(step.in)).has_value());
      Bytes got;
      Bytes buf(7);  // records come out in pieces too
      while (got.size() < step.out.size()) {
        auto n = co_await reader.read_some(buf);
        CO_REQUIRE(n && *n > 0);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(got, step.out);
      EXPECT_EQ(reader.authenticated(), step.authenticated);
    }
    co_return true;
  }());
  ASSERT_TRUE(reader.server_random());
  EXPECT_EQ(*reader.server_random(), random);
  EXPECT_TRUE(reader.tls13_selected());
  ASSERT_TRUE(reader.handshake_hmac());
  // The running state took in every tagged-looking record's payload.
  Hmac expected = hmac_new(bytes_of(kPassword), random, {});
  expected.update(std::span<const std::uint8_t>(tagged).subspan(9));
  expected.update(std::span<const std::uint8_t>(untagged).subspan(9));
  EXPECT_EQ(reader.handshake_hmac()->tag(), expected.tag());
}

// A data stream over the near end of a memory pair: what it writes
// arrives at `far` one write at a time.
struct DataWire {
  explicit DataWire(asio::io_context& io) {
    auto [near, far_end] = stream::make_memory_stream_pair(io.get_executor());
    far = std::move(far_end);
    data = std::make_unique<ShadowTlsDataStream>(std::move(near), hmac_new(bytes_of(kPassword), test_random(), {}),
                                                 keyed("C"), keyed("S"));
  }
  asio::awaitable<Bytes> next_write() {
    Bytes buf(128 * 1024);
    auto got = co_await far->read_some(buf);
    buf.resize(got ? *got : 0);
    co_return buf;
  }
  ProxyStreamPtr far;
  std::unique_ptr<ShadowTlsDataStream> data;
};

TEST(ShadowTlsDataStream, WritesAreChainedTaggedRecordsOfAtMost65531Bytes) {
  asio::io_context io;
  DataWire wire(io);
  const Bytes ten = text("0123456789");
  Bytes large(70000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i);
  const auto writes = test_support::run(io, [&]() -> asio::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> seen;
    EXPECT_TRUE(co_await wire.data->write(ten));
    seen.push_back(co_await wire.next_write());
    EXPECT_TRUE(co_await wire.data->write(ten));
    seen.push_back(co_await wire.next_write());
    EXPECT_TRUE(co_await wire.data->write(large));
    seen.push_back(co_await wire.next_write());
    seen.push_back(co_await wire.next_write());
    const stream::ConstBytes slices[] = {{}, large};
    auto took = co_await wire.data->write_vectored(slices);
    EXPECT_EQ(took.value_or(0), kMaxDataPayload);
    seen.push_back(co_await wire.next_write());
    co_return seen;
  }());
  ASSERT_EQ(writes.size(), 5u);
  Hmac client = keyed("C");
  EXPECT_EQ(writes[0].size(), 19u);
  EXPECT_EQ(writes[0], test_server::data_record(client, ten));
  // The second tag follows from the first.
  EXPECT_EQ(writes[1], test_server::data_record(client, ten));
  EXPECT_NE(Bytes(writes[0].begin() + 5, writes[0].begin() + 9), Bytes(writes[1].begin() + 5, writes[1].begin() + 9));
  EXPECT_EQ(writes[2], test_server::data_record(client, std::span<const std::uint8_t>(large).first(kMaxDataPayload)));
  EXPECT_EQ(writes[3], test_server::data_record(client, std::span<const std::uint8_t>(large).subspan(kMaxDataPayload)));
  EXPECT_EQ(Bytes(writes[2].begin(), writes[2].begin() + 5), hex("17 0303 ffff"));
  EXPECT_EQ(writes[4], test_server::data_record(client, std::span<const std::uint8_t>(large).first(kMaxDataPayload)));
}

struct ReadCase {
  std::string_view name;
  std::function<Bytes()> script;  // built with fresh server states
  Bytes cuts;
  Bytes delivered;
  std::optional<IoErrorKind> error;
};

TEST(ShadowTlsDataStream, ReadsCheckEveryRecordAndSkipWhatIsNotData) {
  const auto key = test_server::scramble_key(kPassword, test_random());
  const ReadCase cases[] = {
      {"leftovers, an alert and an empty record are skipped",
       [&] {
         Hmac handshake = hmac_new(bytes_of(kPassword), test_random(), {});
         Hmac server = keyed("S");
         return cat({test_server::handshake_record(handshake, key, text("ticket one")),
                     test_server::handshake_record(handshake, key, text("ticket two")), record(0x15, hex("0100")),
                     test_server::data_record(server, text("hello ")), test_server::data_record(server, {}),
                     test_server::data_record(server, text("world"))});
       },
       {3, 20, 1},
       text("hello world"),
       {}},
      {"a leftover after the first data record is no leftover",
       [&] {
         Hmac handshake = hmac_new(bytes_of(kPassword), test_random(), {});
         Hmac server = keyed("S");
         return cat({test_server::data_record(server, text("data")),
                     test_server::handshake_record(handshake, key, text("late ticket"))});
       },
       {},
       text("data"),
       IoErrorKind::InvalidData},
      {"a wrong tag",
       [&] {
         Hmac server = keyed("S");
         Bytes bad = test_server::data_record(server, text("tampered"));
         bad[6] ^= 0x80;
         return bad;
       },
       {},
       {},
       IoErrorKind::InvalidData},
      {"a body shorter than a tag", [&] { return record(0x17, hex("0102 03")); }, {}, {}, IoErrorKind::InvalidData},
      {"the end inside a header",
       [&] {
         Hmac server = keyed("S");
         return cat({test_server::data_record(server, text("a")), hex("17 03")});
       },
       {},
       text("a"),
       IoErrorKind::UnexpectedEof},
      {"the end inside a body",
       [&] {
         Hmac server = keyed("S");
         const Bytes whole = test_server::data_record(server, text("cut short"));
         return Bytes(whole.begin(), whole.end() - 2);
       },
       {},
       {},
       IoErrorKind::UnexpectedEof},
      {"the end right after an empty record",
       [&] {
         Hmac server = keyed("S");
         return cat({test_server::data_record(server, text("x")), test_server::data_record(server, {})});
       },
       {},
       text("x"),
       {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ShadowTlsDataStream data(fuzz_support::scripted_stream(io, c.script(), c.cuts),
                             hmac_new(bytes_of(kPassword), test_random(), {}), keyed("C"), keyed("S"));
    const auto reading = test_support::run(io, test_support::read_until_end(data, 5));
    const auto& error = reading.error;
    EXPECT_EQ(reading.bytes, c.delivered) << c.name;
    ASSERT_EQ(error.has_value(), c.error.has_value()) << c.name << (error ? ": " + error->message() : "");
    if (error) {
      EXPECT_EQ(error->kind(), *c.error) << c.name;
      if (*c.error == IoErrorKind::InvalidData) {
        EXPECT_EQ(error->message(), "appdata verify failed") << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
