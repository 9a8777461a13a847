#include "engine/proxy/wg/amnezia_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/wg/amnezia_test_support.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using Kind = AmneziaSettingsError::Kind;

const noise::Key kServer = testing_support::server_public();
const noise::Key kClient = testing_support::client_public();
noise::Key filled(std::uint8_t b) { return testing_support::filled_key(b); }

std::string key_of(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x5A);
  return encoding::base64_encode(bytes);
}

void paddings(AmneziaWgOption& o, std::uint32_t s) { o.s1 = o.s2 = o.s3 = o.s4 = s; }

struct RefusalCase {
  std::string name;
  std::function<void(AmneziaWgOption&)> set;
  Kind kind;
  std::string text;
};

TEST(AmneziaSettings, RefusalsNameTheFirstFailingCheck) {
  const std::string hp = "header-protection-key must be base64 of 32 bytes: ";
  const std::string udp = "; a UDP datagram holds at most 65507 bytes";
  const RefusalCase cases[] = {
      {"key not base64", [](auto& o) { o.header_protection_key = "not base64!"; }, Kind::BadHeaderProtectionKey,
       hp + "Invalid symbol 32, offset 3."},
      {"key without padding", [](auto& o) { o.header_protection_key = "AAA"; }, Kind::BadHeaderProtectionKey,
       hp + "Invalid padding"},
      {"key of one symbol", [](auto& o) { o.header_protection_key = "A==="; }, Kind::BadHeaderProtectionKey,
       hp + "Invalid input length: 1"},
      {"key with stray bits", [](auto& o) { o.header_protection_key = "AB=="; }, Kind::BadHeaderProtectionKey,
       hp + "Invalid last symbol 66, offset 1."},
      {"key of 31 bytes", [](auto& o) { o.header_protection_key = key_of(31); }, Kind::BadHeaderProtectionKey,
       hp + "decoded to 31 bytes"},
      {"S3 too small",
       [](auto& o) {
         o.header_protection_key = " " + key_of(32) + "\n";
         paddings(o, 12);
         o.s3 = 11;
       },
       Kind::PaddingTooSmall,
       "S3=11 is too small for header protection: every one of S1-S4 must be at least 12, because the nonce is "
       "read from the first 12 bytes of the padding"},
      {"bad key before small padding", [](auto& o) { o.header_protection_key = key_of(16); },
       Kind::BadHeaderProtectionKey, hp + "decoded to 16 bytes"},
      {"H1 and H2 overlap",
       [](auto& o) {
         o.h1 = {100, 200};
         o.h2 = {199, 300};
       },
       Kind::OverlappingRanges, "H1 and H2 overlap; H ranges must be disjoint"},
      {"H2 inside H4",
       [](auto& o) {
         o.h2 = {5000, 5001};
         o.h4 = {4000, 6000};
       },
       Kind::OverlappingRanges, "H2 and H4 overlap; H ranges must be disjoint"},
      {"trailers without H", [](auto& o) { o.random_trailers = true; }, Kind::TrailersWithoutRanges,
       "random-trailers needs H1-H4 set: with trailers the receive-side size check is no longer exact, so the H "
       "ranges are the only thing left that tells one message type from another"},
      {"too many junk packets", [](auto& o) { o.jc = 1025; }, Kind::TooManyJunkPackets,
       "jc=1025 is too many junk packets: at most 1024 go before a handshake initiation"},
      {"junk too long",
       [](auto& o) {
         o.jc = 1;
         o.jmax = 65509;
       },
       Kind::DatagramTooLarge, "jmax=65509 makes junk packets of up to 65508 bytes" + udp},
      {"fixed junk too long",
       [](auto& o) {
         o.jc = 3;
         o.jmin = 70000;
         o.jmax = 10;
       },
       Kind::DatagramTooLarge, "jmin=70000 makes junk packets of up to 70000 bytes" + udp},
      {"S1 too large", [](auto& o) { o.s1 = 65360; }, Kind::DatagramTooLarge,
       "S1=65360 makes handshake initiations of 65508 bytes" + udp},
      {"S2 too large", [](auto& o) { o.s2 = 4000000000u; }, Kind::DatagramTooLarge,
       "S2=4000000000 makes handshake responses of 4000000092 bytes" + udp},
      {"S3 too large", [](auto& o) { o.s3 = 65444; }, Kind::DatagramTooLarge,
       "S3=65444 makes cookie replies of 65508 bytes" + udp},
      {"S4 too large", [](auto& o) { o.s4 = 64056; }, Kind::DatagramTooLarge,
       "S4=64056 with an MTU of 1420 makes data messages of up to 65508 bytes" + udp},
      {"chain: unknown tag", [](auto& o) { o.i1 = "<q 1>"; }, Kind::Chain, "obfuscation chain: unknown tag: q"},
      {"chain: empty tag", [](auto& o) { o.i3 = "< >"; }, Kind::Chain, "obfuscation chain: empty tag"},
      {"chain: no close", [](auto& o) { o.i5 = "<b 00"; }, Kind::Chain,
       "obfuscation chain: missing closing '>' for tag"},
      {"chain: odd hex", [](auto& o) { o.i2 = "<b 010>"; }, Kind::Chain,
       "obfuscation chain: tag b arg parse error: hex string must have even length"},
      {"chain: first failure", [](auto& o) { o.i2 = "<r>", o.i4 = "<q>"; }, Kind::Chain,
       "obfuscation chain: tag r requires argument decimal length"},
      {"chain: too long", [](auto& o) { o.i4 = "<r 40000><dz 40000>"; }, Kind::Chain,
       "obfuscation chain: template makes a datagram of more than 65507 bytes, the most one UDP datagram holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AmneziaWgOption option;
    c.set(option);
    auto settings = amnezia_settings(option, kServer, kClient);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind(), c.kind);
    EXPECT_EQ(settings.error().display(), c.text);
  }
  AmneziaWgOption big_mtu;
  big_mtu.s4 = 100;
  auto refused = amnezia_settings(big_mtu, kServer, kClient, 65400);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "S4=100 with an MTU of 65400 makes data messages of up to 65532 bytes" + udp);
}

TEST(AmneziaSettings, AcceptsTheLimits) {
  const std::pair<std::string, std::function<void(AmneziaWgOption&)>> cases[] = {
      {"adjacent H ranges",
       [](auto& o) {
         o.h1 = {100, 200};
         o.h2 = {200, 300};
       }},
      {"trailers with only H4",
       [](auto& o) {
         o.random_trailers = true;
         o.h4 = {7, 8};
       }},
      {"H range [0, 1) is unset beside others",
       [](auto& o) {
         o.h1 = {0, 10};
         o.h2 = {0, 1};
       }},
      {"blank header-protection key", [](auto& o) { o.header_protection_key = " \t "; }},
      {"largest paddings",
       [](auto& o) {
         o.s1 = 65359;
         o.s2 = 65415;
         o.s3 = 65443;
         o.s4 = 64055;
       }},
      {"most junk",
       [](auto& o) {
         o.jc = 1024;
         o.jmin = 65507;
         o.jmax = 65508;
       }},
      {"no junk, any bounds",
       [](auto& o) {
         o.jc = 0;
         o.jmax = 4000000000u;
       }},
      {"longest chain", [](auto& o) { o.i1 = "<r 65503><t>"; }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    AmneziaWgOption option;
    set(option);
    auto settings = amnezia_settings(option, kServer, kClient);
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    EXPECT_FALSE(settings->header_protection);
  }
}

TEST(AmneziaSettings, BuildsKeysAndHeaderValues) {
  AmneziaWgOption option;
  option.header_protection_key = key_of(32);
  paddings(option, 12);
  option.h1 = {7, 8};
  option.h3 = {1000, 2000};
  option.i3 = "<b 03>";
  auto settings = amnezia_settings(option, kServer, kClient);
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_TRUE(settings->header_protection);
  EXPECT_EQ(settings->header_protection_key.bytes, filled(0x5A));
  AmneziaWgOption kept = option;
  kept.header_protection_key.reset();
  EXPECT_EQ(settings->option, kept);
  EXPECT_FALSE(settings->chains[0] || settings->chains[1] || settings->chains[3] || settings->chains[4]);
  ASSERT_TRUE(settings->chains[2]);
  EXPECT_EQ(settings->chains[2]->text, "<b 03>");
  EXPECT_EQ(settings->current_h[0], 7u);
  EXPECT_EQ(settings->current_h[1], 0u);  // unset ranges give 0
  EXPECT_GE(settings->current_h[2], 1000u);
  EXPECT_LT(settings->current_h[2], 2000u);
  EXPECT_EQ(settings->mac1_key_peer, mac1_key(kServer));
  EXPECT_EQ(settings->mac1_key_own, mac1_key(kClient));
  EXPECT_NE(settings->mac1_key_peer, settings->mac1_key_own);
}

TEST(AmneziaSettings, LegacyPaddingValuesWarn) {
  log::CaptureSink sink;
  AmneziaWgOption option;
  option.s1 = 41;
  ASSERT_TRUE(amnezia_settings(option, kServer, kClient));
  EXPECT_TRUE(sink.events().empty());

  option.s1 = 40;
  option.s4 = 5;
  ASSERT_TRUE(amnezia_settings(option, kServer, kClient));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.level, log::Level::Warn);
  EXPECT_EQ(events[0].message,
            "AmneziaWG s1=40 detected — values matching known pre-rewrite \"substitute msg type\" semantics. As of "
            "2026-05-07, S1-S4 are PADDING SIZES (matching upstream amneziawg-go). If your server expects message "
            "type substitution, that feature has been removed. Set s1=0 to disable padding.");
  EXPECT_NE(events[1].message.find("AmneziaWG s4=5 detected"), std::string::npos);
  EXPECT_NE(events[1].message.find("Set s4=0 to disable padding."), std::string::npos);
}

TEST(AmneziaSettings, RefusalsNeverShowTheKey) {
  AmneziaWgOption option;
  option.header_protection_key = "c2VjcmV0LWtleS1tYXRlcmlhbA=x";
  auto settings = amnezia_settings(option, kServer, kClient);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().display().find("c2VjcmV0"), std::string::npos);
}

TEST(AmneziaSettings, PickHValue) {
  EXPECT_EQ(pick_h_value({7, 8}), 7u);
  EXPECT_EQ(pick_h_value({0, 1}), 0u);
  EXPECT_EQ(pick_h_value({9, 3}), 9u);  // empty: its low value
  EXPECT_EQ(pick_h_value({0xFFFFFFFFu, 0xFFFFFFFFu}), 0xFFFFFFFFu);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t v = pick_h_value({10, 14});
    ASSERT_GE(v, 10u);
    ASSERT_LT(v, 14u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(AmneziaSettings, RecomputeMac1TouchesOnlyTheMac) {
  const noise::Key key = mac1_key(kServer);
  std::vector<std::uint8_t> message(148, 0xEE);
  auto short_message = std::vector<std::uint8_t>(131, 0xEE);
  recompute_mac1(short_message, key, 116);
  EXPECT_EQ(short_message, std::vector<std::uint8_t>(131, 0xEE));

  recompute_mac1(message, key, 116);
  std::array<std::uint8_t, 16> mac{};
  noise::blake2s_keyed(key, {std::span(message).first(116)}, mac);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), message.begin() + 116));
  EXPECT_TRUE(std::all_of(message.begin(), message.begin() + 116, [](auto b) { return b == 0xEE; }));
  EXPECT_TRUE(std::all_of(message.begin() + 132, message.end(), [](auto b) { return b == 0xEE; }));
}

TEST(AmneziaSettings, NoiseZaviraOptions) {
  AmneziaWgOption option;
  option.s4 = 24;
  option.random_trailers = true;
  option.disable_cookies = true;
  option.content_padding_addition = "10-20";
  option.rekey_after_time = "100";
  option.rekey_timeout = "bad";
  option.reject_after_time = "9-3";
  option.keepalive_timeout = "0";
  option.max_handshake_attempts = " 4 - 6 ";
  const auto o = noise_zavira_options(option, std::nullopt);
  EXPECT_EQ(o.mtu, 1420u);
  EXPECT_EQ(o.s4, 24u);
  EXPECT_TRUE(o.random_trailers);
  EXPECT_TRUE(o.disable_cookies);
  EXPECT_EQ(o.content_padding, (noise::TimerRange{10, 20}));
  EXPECT_EQ(o.rekey_after_time, (noise::TimerRange{100, 100}));
  EXPECT_FALSE(o.rekey_timeout || o.reject_after_time || o.keepalive_timeout);
  EXPECT_EQ(o.max_handshake_attempts, (noise::TimerRange{4, 6}));
  EXPECT_EQ(noise_zavira_options(AmneziaWgOption{}, 1280).mtu, 1280u);
  noise::NoiseZaviraOptions plain;
  plain.mtu = 1280;
  EXPECT_EQ(noise_zavira_options(AmneziaWgOption{}, 1280), plain);
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
