// The record layer's protected records: what opens, and what is refused.

#include "engine/tls13/record.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::tls13::record {
namespace {

struct Pair {
  RecordCipher sealer;
  RecordCipher opener;
  explicit Pair(CipherSuite suite) {
    const TrafficSecret secret{suite, Bytes(suite == CipherSuite::Aes256GcmSha384 ? 48 : 32, 0x42)};
    EXPECT_TRUE(sealer.install(secret, true));
    EXPECT_TRUE(opener.install(secret, false));
  }
  // Seals one record, opens it; the content lands in `content`.
  TlsResult<std::uint8_t> round_trip(std::uint8_t type, const Bytes& data, Bytes& content, Bytes* sealed = nullptr) {
    Bytes wire;
    if (auto s = sealer.seal(type, data, wire); !s) return std::unexpected(s.error());
    if (sealed) *sealed = wire;
    return opener.open(std::span<const std::uint8_t, kHeaderLength>(wire.data(), kHeaderLength),
                       std::span(wire).subspan(kHeaderLength), content);
  }
};

TEST(RecordCipher, RoundTripsWithEverySuite) {
  for (auto suite : {CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384, CipherSuite::Chacha20Poly1305Sha256}) {
    SCOPED_TRACE(int(suite));
    Pair pair(suite);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kMaxPlaintext}) {
      const Bytes data(size, static_cast<std::uint8_t>(size));
      Bytes content = {9, 9};  // appended after what is there
      Bytes sealed;
      auto type = pair.round_trip(kApplicationData, data, content, &sealed);
      ASSERT_TRUE(type) << type.error().text;
      EXPECT_EQ(*type, kApplicationData);
      EXPECT_EQ(Bytes(content.begin() + 2, content.end()), data);
      // The outer header: application_data, TLS 1.2, content + type + tag.
      EXPECT_EQ(read_header(sealed).type, kApplicationData);
      EXPECT_EQ(read_header(sealed).version, 0x0303);
      EXPECT_EQ(read_header(sealed).length, size + 17);
    }
  }
}

TEST(RecordCipher, PaddingAndRefusals) {
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes data;
    std::optional<std::uint8_t> opened;  // the inner type, none: refused
    std::uint8_t alert = 0;
  };
  const Case cases[] = {
      // Sealing "hi", 0x16, zeros with a zero type gives a padded record.
      {"zero padding", 0x00, {'h', 'i', kHandshake, 0, 0, 0}, kHandshake},
      {"all padding", 0x00, {0, 0, 0}, std::nullopt, alert::kUnexpectedMessage},
      {"content over 2^14", kApplicationData, Bytes(kMaxPlaintext + 1, 1), std::nullopt, alert::kRecordOverflow},
      {"content of 2^14 and padding", 0x00,
       [] {
         Bytes b(kMaxPlaintext, 1);
         b.push_back(kApplicationData);
         b.resize(b.size() + 200, 0);
         return b;
       }(),
       kApplicationData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair(CipherSuite::Aes128GcmSha256);
    Bytes content;
    auto type = pair.round_trip(c.type, c.data, content);
    if (c.opened) {
      ASSERT_TRUE(type) << type.error().text;
      EXPECT_EQ(*type, *c.opened);
    } else {
      ASSERT_FALSE(type);
      EXPECT_EQ(type.error().alert, c.alert);
      EXPECT_TRUE(content.empty());
    }
  }
}

TEST(RecordCipher, TamperingReplayAndSizes) {
  Pair pair(CipherSuite::Chacha20Poly1305Sha256);
  Bytes first;
  ASSERT_TRUE(pair.sealer.seal(kApplicationData, Bytes{1, 2, 3}, first));
  const auto header = [](const Bytes& r) {
    return std::span<const std::uint8_t, kHeaderLength>(r.data(), kHeaderLength);
  };
  const auto body = [](const Bytes& r) { return std::span(r).subspan(kHeaderLength); };
  Bytes out;
  // The header is authenticated too.
  Bytes tampered = first;
  tampered[2] = 0x01;
  auto refused = pair.opener.open(header(tampered), body(tampered), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().alert, alert::kBadRecordMac);
  Pair again(CipherSuite::Chacha20Poly1305Sha256);
  Bytes record;
  ASSERT_TRUE(again.sealer.seal(kApplicationData, Bytes{1, 2, 3}, record));
  ASSERT_TRUE(again.opener.open(header(record), body(record), out));
  // A replayed record meets the next sequence number.
  EXPECT_FALSE(again.opener.open(header(record), body(record), out));
  out.clear();

  Pair fresh(CipherSuite::Aes128GcmSha256);
  Bytes one, two;
  ASSERT_TRUE(fresh.sealer.seal(kApplicationData, Bytes{1}, one));
  ASSERT_TRUE(fresh.sealer.seal(kApplicationData, Bytes{2}, two));
  // Out of order: the second record under the first sequence number.
  EXPECT_FALSE(fresh.opener.open(header(two), body(two), out));

  const Bytes short_body(16, 0);
  const Bytes short_header = {kApplicationData, 3, 3, 0, 16};
  auto too_short = fresh.opener.open(std::span<const std::uint8_t, kHeaderLength>(short_header.data(), kHeaderLength),
                                     short_body, out);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().alert, alert::kBadRecordMac);
  const Bytes long_body(kMaxCiphertext + 1, 0);
  auto too_long = fresh.opener.open(std::span<const std::uint8_t, kHeaderLength>(short_header.data(), kHeaderLength),
                                    long_body, out);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().alert, alert::kRecordOverflow);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vexo::engine::tls13::record
