#include "core/awg_params/awg_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::core::awg_params {
namespace {

using records::WgError;

// Made for these tests with `wg genkey` / `wg pubkey` and `openssl rand`.
const std::string kPrivate = "mLDwg9LqCEfy+1eyVFdK8qWNeE14awTSxiPRYkpTwkE=";
const std::string kPublic = "Bc+7Yu6c7q5P09/Wv2w8zmaXCEQssZcDqAJKvnu7wDc=";
const std::string kProtection = "aATHrDRsGWmwIMSgIHOkX54CDZeyVG2vY5xLWiAByRk=";
const std::string kShort31 = "hpkIjIm/AbC3o9HNlXa4bDiBcVScEt3TTgnmg6kwiA==";

std::string conf(const std::string& iface_lines, const std::string& peer_lines = "") {
  return "[Interface]\nPrivateKey = " + kPrivate + "\n" + iface_lines + "[Peer]\nPublicKey = " + kPublic +
         "\nEndpoint = h.test:1\n" + peer_lines;
}

TEST(AwgConf, ReadsEveryKeyOfTheInterface) {
  const std::string text = conf(
      "Jc = 4\nJmin = 40\nJmax = +70\nS1 = 0\nS2 = 15\nS3 = 8\nS4 = 4294967295\n"
      "H1 = 100-200\nH2 = 7\nH3 = 300 - 400\nH4 = 5-5\n"
      "I1 = <b 0x01ab><r 16>\nI2 = x\nI3 = y\nI4 = z\nI5 = <t>\n"
      "HeaderProtectionKey = " +
      kProtection +
      "\nContentPaddingAddition = 0-16\nRekeyAfterTime = 120\nRekeyTimeout = 5\nRejectAfterTime = 180-200\n"
      "KeepaliveTimeout = 10\nMaxHandshakeAttempts = 20\nRandomTrailers = on\nDisableCookies = 0\n");
  auto params = parse_awg_params(text);
  ASSERT_TRUE(params) << params.error().debug();
  ASSERT_TRUE(params->has_value());
  AwgParams expected{
      .jc = 4,
      .jmin = 40,
      .jmax = 70,
      .s1 = 0,
      .s2 = 15,
      .s3 = 8,
      .s4 = 4294967295u,
      .h1 = "100-200",
      .h2 = "7",
      .h3 = "300 - 400",
      .h4 = "5-5",
      .i1 = "<b 0x01ab><r 16>",
      .i2 = "x",
      .i3 = "y",
      .i4 = "z",
      .i5 = "<t>",
      .header_protection_key = kProtection,
      .content_padding_addition = "0-16",
      .rekey_after_time = "120",
      .rekey_timeout = "5",
      .reject_after_time = "180-200",
      .keepalive_timeout = "10",
      .max_handshake_attempts = "20",
      .random_trailers = true,
      .disable_cookies = false,
  };
  EXPECT_EQ(**params, expected);
}

TEST(AwgConf, SectionsKeyCaseAndAbsence) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<AwgParams> expected;
  };
  const std::vector<Case> cases = {
      {"plain WireGuard gives no record", conf("Address = 10.0.0.2/32\nDNS = 1.1.1.1\n"), std::nullopt},
      {"a key in a peer section is ignored", conf("", "Jc = 4\n"), std::nullopt},
      {"before any header is ignored", "Jc = 4\n" + conf(""), std::nullopt},
      {"jc, JC and Jc are one key, the last wins", conf("jc = 1\nJC = 2\nJc = 3\n"), AwgParams{.jc = 3}},
      {"dashed keys are not recognised in a text", conf("Header-Protection-Key = " + kProtection + "\n"), std::nullopt},
      {"interface header in any case", "[ INTERFACE ]\nS1 = 9\n[Other]\nS2 = 1\n", AwgParams{.s1 = 9}},
      {"lines without = and unknown keys are skipped", conf("just words\nFoo = bar\nJmin = 1\n"), AwgParams{.jmin = 1}},
      {"flags", conf("RandomTrailers = TRUE\nDisableCookies = Off\n"),
       AwgParams{.random_trailers = true, .disable_cookies = false}},
      {"flag numbers", conf("RandomTrailers = 7\nDisableCookies = 1\n"),
       AwgParams{.random_trailers = true, .disable_cookies = true}},
      {"flag false", conf("RandomTrailers = false\n"), AwgParams{.random_trailers = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = parse_awg_params(c.text);
    ASSERT_TRUE(params) << params.error().debug();
    EXPECT_EQ(*params, c.expected);
  }
}

struct Refusal {
  const char* what;
  std::string key;
  std::string value;
  std::string reason;
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"Jc -1", "Jc", "-1", "Jc must be a number, got -1"},
      {"Jc too large", "Jc", "4294967296", "Jc must be a number, got 4294967296"},
      {"S3 word", "S3", "many", "S3 must be a number, got many"},
      {"H1 reversed", "H1", "200-100", "H1 range start 200 is greater than end 100"},
      {"H1 three parts", "H1", "1-2-3", "H1 has too many parts in 1-2-3"},
      {"H1 leading dash", "H1", "-5", "H1 range start is not a number in -5"},
      {"H2 open end", "H2", "5-", "H2 range end is not a number in 5-"},
      {"H3 word", "H3", "abc", "H3 must be a number or `lo-hi`, got abc"},
      {"H4 too large", "H4", "4294967296", "H4 must be a number or `lo-hi`, got 4294967296"},
      {"timer range end too large", "RekeyTimeout", "1-4294967296",
       "RekeyTimeout range end is not a number in 1-4294967296"},
      {"padding reversed", "ContentPaddingAddition", "16 - 8",
       "ContentPaddingAddition range start 16 is greater than end 8"},
      {"protection key of 31 bytes", "HeaderProtectionKey", kShort31,
       "HeaderProtectionKey must decode to 32 bytes, got 31"},
      {"protection key without padding", "HeaderProtectionKey", kProtection.substr(0, 43),
       "invalid base64 in HeaderProtectionKey"},
      {"flag yes", "RandomTrailers", "yes", "RandomTrailers must be on/off or a number, got yes"},
      {"flag negative", "DisableCookies", "-1", "DisableCookies must be on/off or a number, got -1"},
      {"a key typed into a number", "Jc", kPrivate, "Jc must be a number, got <redacted>"},
  };
  return cases;
}

TEST(AwgConf, RefusalsCarryTheLine) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.what);
    // Line 3: after the header and the private key.
    auto params = parse_awg_params(conf(c.key + " = " + c.value + "\n"));
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error(), WgError::InvalidConf(3, c.reason));
  }
  // The first fault ends the pass.
  auto first = parse_awg_params(conf("Jc = 1\n\nJmin = x\nJmax = y\n"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), WgError::InvalidConf(5, "Jmin must be a number, got x"));
}

TEST(AwgQuery, ReadsLinkParameters) {
  QueryPairs query{{"jc", "4"},
                   {"h1", " 100-200 "},
                   {"header-protection-key", kProtection},
                   {"headerprotectionkey", "ignored"},
                   {"rekeyaftertime", "120"},
                   {"random-trailers", "1"},
                   {"s1", "  "},
                   {"Jmin", "9"},
                   {"pk", kPublic}};
  auto params = awg_params_from_query(query);
  ASSERT_TRUE(params) << params.error().debug();
  EXPECT_EQ(*params, (AwgParams{.jc = 4,
                                .h1 = "100-200",
                                .header_protection_key = kProtection,
                                .rekey_after_time = "120",
                                .random_trailers = true}));
  // Used pairs are taken out, the blank one too; names are matched with
  // their case, and the dash-less spare of a dashed name stays.
  EXPECT_EQ(query, (QueryPairs{{"headerprotectionkey", "ignored"}, {"Jmin", "9"}, {"pk", kPublic}}));
}

TEST(AwgQuery, NoParametersGiveNoRecordAndFaultsReportLineZero) {
  QueryPairs none{{"pk", kPublic}, {"h1", ""}};
  auto params = awg_params_from_query(none);
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, std::nullopt);

  QueryPairs bad{{"jc", "4"}, {"h1", "200-100"}, {"random-trailers", "yes"}};
  auto refused = awg_params_from_query(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WgError::InvalidConf(0, "H1 range start 200 is greater than end 100"));

  QueryPairs key{{"headerprotectionkey", kShort31}};
  refused = awg_params_from_query(key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WgError::InvalidConf(0, "HeaderProtectionKey must decode to 32 bytes, got 31"));
}

TEST(AwgSet, UnknownKeysAreIgnored) {
  AwgParams params;
  EXPECT_TRUE(set_awg_param(params, "ListenPort", "51820", 4));
  EXPECT_TRUE(set_awg_param(params, "header-protection-key", "junk", 4));
  EXPECT_TRUE(params.empty());
  EXPECT_TRUE(set_awg_param(params, "MAXHANDSHAKEATTEMPTS", "3-3", 4));
  EXPECT_EQ(params.max_handshake_attempts, "3-3");
  EXPECT_FALSE(params.empty());
}

TEST(AwgConf, NoKeyInAnyRefusalOrLogLine) {
  log::CaptureSink capture;
  std::vector<std::string> texts;
  for (const auto& c : refusals()) {
    auto params = parse_awg_params(conf(c.key + " = " + c.value + "\n"));
    ASSERT_FALSE(params);
    texts.push_back(params.error().debug());
  }
  for (const auto& e : capture.events()) texts.push_back(log::format_event(e));
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(kPrivate), std::string::npos) << t;
    EXPECT_EQ(t.find(kProtection.substr(0, 43)), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace vexo::core::awg_params
