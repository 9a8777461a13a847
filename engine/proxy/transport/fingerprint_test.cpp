#include "engine/proxy/transport/fingerprint.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::transport {
namespace {

using BF = BrowserFingerprint;

TEST(Fingerprint, NamesMapToProfiles) {
  struct Case {
    std::string_view text;
    std::optional<BF> want;
  };
  const Case cases[] = {
      {" Chrome ", BF::Chrome131},
      {"auto", BF::Chrome131},
      {"CHROME_QUIC", BF::ChromeQuic154},
      {"chrome-131", std::nullopt},
      {"random", std::nullopt},
      {"randomized", std::nullopt},
      {"", std::nullopt},
      {"\xE3\x80\x80safari\xC2\xA0", BF::Ios26},
      {"chromoid", BF::ChromeAndroid149},
      {"MsEdge", BF::Edge150},
      {"ff", BF::Firefox152},
      {"chrome-quic", BF::ChromeQuic154},
      {"h3", BF::ChromeQuic154},
      {"\tfirefox_windows\n", BF::Firefox152},
  };
  for (const auto& c : cases) EXPECT_EQ(utls_fingerprint_name(c.text), c.want) << c.text;
  EXPECT_EQ(fingerprint_display_name(BF::ChromeAndroid149), "ChromeAndroid149");
}

TEST(Fingerprint, AlpnPerNetwork) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fingerprint_alpn("ws"), V{"http/1.1"});
  EXPECT_EQ(fingerprint_alpn("httpupgrade"), V{"http/1.1"});
  EXPECT_EQ(fingerprint_alpn("grpc"), (V{"h2", "http/1.1"}));
  EXPECT_EQ(fingerprint_alpn(std::nullopt), (V{"h2", "http/1.1"}));
}

TEST(Fingerprint, IpLiteralServerNameDropsTheProfile) {
  for (const char* name : {"127.0.0.1", "[2001:db8::1]", "::1"}) {
    log::CaptureSink capture;
    TlsClientOptions options;
    options.server_name = name;
    auto set = set_client_fingerprint(options, BF::Chrome131, {"h2"});
    EXPECT_FALSE(set.fingerprint) << name;
    EXPECT_FALSE(set.fingerprint_alpn) << name;
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << name;
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message,
              std::string("a TLS client: client-fingerprint Chrome131 dropped — the TLS server name `") + name +
                  "` is an IP address, and the fingerprinted hello would carry an empty server_name that TLS servers "
                  "refuse (decode_error); using the stock OpenSSL hello, which sends no SNI");
  }
  log::CaptureSink capture;
  TlsClientOptions options;
  options.server_name = "example.com";
  auto set = set_client_fingerprint(options, BF::Edge150, {"http/1.1"});
  EXPECT_EQ(set.fingerprint, BF::Edge150);
  EXPECT_EQ(set.fingerprint_alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(set_client_fingerprint(options, std::nullopt, {"h2"}).fingerprint_alpn);
}

TEST(Fingerprint, QuicChoiceLogLines) {
  struct Case {
    BF fingerprint;
    log::Level level;
    std::string message;
  };
  const Case cases[] = {
      {BF::Edge150, log::Level::Info,
       "tuic outbound `t`: client-fingerprint `edge` auto-upgraded to ChromeQuic154, the QUIC hello of the same "
       "browser"},
      {BF::Firefox152, log::Level::Warn,
       "tuic outbound `t`: client-fingerprint `edge` has no QUIC hello; using ChromeQuic154 instead — its TCP hello "
       "offers TLS 1.2, which QUIC servers refuse with protocol_version, so the outbound could not connect"},
      {BF::ChromeQuic154, log::Level::Debug,
       "tuic outbound `t`: client-fingerprint `edge` wired into the QUIC handshake"},
  };
  log::set_max_level(log::Level::Trace);
  for (const auto& c : cases) {
    log::CaptureSink capture;
    log_quic_fingerprint_choice(c.fingerprint, "edge", "tuic outbound `t`");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport
