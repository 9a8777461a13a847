#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls_test_server.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls_wire.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls {
namespace {

using test_server::bytes_of;
using test_support::cat;
using test_support::hex;

Bytes tag_bytes(const Tag& tag) { return Bytes(tag.begin(), tag.end()); }

TEST(ShadowTlsWire, HmacIsHmacSha1OverBothStringsAndKeepsAbsorbing) {
  // RFC 2202, test case 2.
  Hmac hmac = hmac_new(bytes_of("Jefe"), bytes_of("what do ya "), bytes_of("want for nothing?"));
  EXPECT_EQ(tag_bytes(hmac_tag(hmac)), hex("effcdf6a"));
  EXPECT_EQ(tag_bytes(hmac_tag(hmac)), hex("effcdf6a"));
  Hmac copy = hmac;
  copy.update(bytes_of("!"));
  EXPECT_NE(tag_bytes(hmac_tag(copy)), hex("effcdf6a"));
  EXPECT_EQ(tag_bytes(hmac_tag(hmac)), hex("effcdf6a"));
  EXPECT_EQ(tag_bytes(hmac_tag(hmac_new(bytes_of("Jefe"), bytes_of("what do ya want for nothing?!"), {}))),
            tag_bytes(hmac_tag(copy)));
}

TEST(ShadowTlsWire, SessionIdTagCoversTheHelloAroundItsOwnSessionId) {
  const Hmac base = hmac_new(bytes_of("secret"), {}, {});
  Bytes hello(71);
  for (std::size_t i = 0; i < 38; ++i) hello[i] = static_cast<std::uint8_t>(i + 1);
  hello[38] = 32;  // the session id's length
  const SessionId id = session_id_for(hello, base);
  // 28 random bytes, then the tag over hello[0..39), those 28 bytes and 4
  // zero bytes: nothing else in a hello of 71 bytes.
  Hmac expected = base;
  expected.update(std::span<const std::uint8_t>(hello).first(39));
  expected.update(std::span<const std::uint8_t>(id).first(28));
  expected.update(hex("00000000"));
  EXPECT_EQ(Bytes(id.begin() + 28, id.end()), tag_bytes(expected.tag()));
  EXPECT_NE(Bytes(id.begin(), id.begin() + 28), Bytes(28, 0));
  EXPECT_TRUE(test_server::hello_tag_ok(cat({Bytes(hello.begin(), hello.begin() + 39), Bytes(id.begin(), id.end())}),
                                        "secret"));

  // Bytes after the session id count too.
  Bytes longer = hello;
  longer.push_back(0x42);
  const SessionId other = session_id_for(longer, base);
  std::copy(other.begin(), other.end(), longer.begin() + 39);
  EXPECT_TRUE(test_server::hello_tag_ok(longer, "secret"));
  longer.back() = 0x43;
  EXPECT_FALSE(test_server::hello_tag_ok(longer, "secret"));
}

TEST(ShadowTlsWire, ShortHelloGetsAZeroSessionIdAndAWarning) {
  log::CaptureSink logs;
  EXPECT_EQ(session_id_for(Bytes(70, 1), hmac_new(bytes_of("secret"), {}, {})), SessionId{});
  EXPECT_EQ(log::testing::events_with(logs, "unexpected client hello length").size(), 1u);
}

// A ServerHello record with `extensions` as its extensions block (none:
// the record ends after the compression method).
Bytes server_hello(const std::optional<Bytes>& extensions, std::size_t session_id = 32) {
  Bytes body = cat({hex("0303"), Bytes(32, 0x5a), Bytes{static_cast<std::uint8_t>(session_id)}, Bytes(session_id, 7),
                    hex("1301 00")});
  if (extensions) {
    body.push_back(static_cast<std::uint8_t>(extensions->size() >> 8));
    body.push_back(static_cast<std::uint8_t>(extensions->size()));
    body.insert(body.end(), extensions->begin(), extensions->end());
  }
  const Bytes message = cat(
      {Bytes{0x02, 0x00, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())}, body});
  return cat({Bytes{0x16, 0x03, 0x03, static_cast<std::uint8_t>(message.size() >> 8),
                    static_cast<std::uint8_t>(message.size())},
              message});
}

TEST(ShadowTlsWire, ServerHelloVersionTable) {
  const Bytes key_share = cat({hex("0033 0024 001d 0020"), Bytes(32, 9)});
  struct Case {
    std::string_view name;
    Bytes record;
    bool tls13;
  };
  const Bytes tls13_versions = hex("002b 0002 0304");
  const Bytes whole = server_hello(cat({key_share, tls13_versions}));
  const Case cases[] = {
      {"length 2 with 0x0304", server_hello(tls13_versions), true},
      {"after another extension", whole, true},
      {"no session id", server_hello(tls13_versions, 0), true},
      {"length 4 with 0x0304 0x0303", server_hello(hex("002b 0004 0304 0303")), false},
      {"TLS 1.2 chosen", server_hello(hex("002b 0002 0303")), false},
      {"no supported_versions", server_hello(key_share), false},
      {"no extensions block", server_hello(std::nullopt), false},
      {"cut inside supported_versions", Bytes(whole.begin(), whole.end() - 1), false},
      {"cut inside the extension before", Bytes(whole.begin(), whole.begin() + 100), false},
      {"cut before the extensions length", Bytes(whole.begin(), whole.begin() + 80), false},
      {"42 bytes", Bytes(whole.begin(), whole.begin() + 42), false},
      {"43 bytes", Bytes(whole.begin(), whole.begin() + 43), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tls13_server_hello(c.record), c.tls13) << c.name;

  // The walk ends with the extensions block, even where bytes follow it.
  Bytes short_block = server_hello(cat({key_share, tls13_versions}));
  const std::size_t length_at = 5 + 4 + 2 + 32 + 1 + 32 + 3;
  short_block[length_at] = 0;
  short_block[length_at + 1] = static_cast<std::uint8_t>(key_share.size());
  EXPECT_FALSE(is_tls13_server_hello(short_block));
}

TEST(ShadowTlsWire, RecordTagCheck) {
  const std::array<std::uint8_t, 5> header = {0x17, 0x03, 0x03, 0x00, 0x09};
  Hmac sender = hmac_new(bytes_of("pw"), bytes_of("random"), bytes_of("S"));
  const Bytes first = test_server::data_record(sender, bytes_of("hello"));
  const Bytes second = test_server::data_record(sender, bytes_of("again"));
  const auto payload = [](const Bytes& record) { return std::span<const std::uint8_t>(record).subspan(5); };

  Hmac chained = hmac_new(bytes_of("pw"), bytes_of("random"), bytes_of("S"));
  EXPECT_TRUE(verify_record_tag(header, payload(first), chained, true));
  EXPECT_TRUE(verify_record_tag(header, payload(second), chained, true));

  // Without the chain the second tag does not follow.
  Hmac unchained = hmac_new(bytes_of("pw"), bytes_of("random"), bytes_of("S"));
  EXPECT_TRUE(verify_record_tag(header, payload(first), unchained, false));
  EXPECT_FALSE(verify_record_tag(header, payload(second), unchained, false));

  Hmac fresh = hmac_new(bytes_of("pw"), bytes_of("random"), bytes_of("S"));
  const std::array<std::uint8_t, 5> old_version = {0x17, 0x03, 0x01, 0x00, 0x09};
  EXPECT_FALSE(verify_record_tag(old_version, payload(first), fresh, true));
  EXPECT_FALSE(verify_record_tag(header, hex("0102 03"), fresh, true));
  // Neither refusal took anything in.
  EXPECT_TRUE(verify_record_tag(header, payload(first), fresh, true));
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
