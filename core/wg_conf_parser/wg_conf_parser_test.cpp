/*
 * Tests the configuration parser through its public functions, mostly with tables of small texts.
 * conf() builds a valid text to which cases add lines, and the line numbers expected in refusals
 * depend on its layout. The refusals() table serves two tests: one compares line and reason
 * exactly, the other searches the same errors, plus captured log events, for key text. The last
 * tests call the key check, the line reader and the redaction directly, at their limits.
 */
#include "core/wg_conf_parser/wg_conf_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::core::wg_conf_parser {
namespace {

using records::WgErrorKind;

// Made for these tests with `wg genkey`, `wg pubkey` and `wg genpsk`.
const std::string kPrivate = "+O3w1rqpYGOF3LItNSO27qnYSaJCXt0cqLxtrYirhEQ=";
const std::string kPublic = "Bakf1fj6P33qCBnLLUhOrviE5IMmJ2b+Mu0gYclVIFw=";
// A second key, different from kPublic, so a test can tell which peer a value came from.
const std::string kPublic2 = "h40VxiPK30zEKL2ouf3/BHHRogVKZFQ4SKdq+/pM5D4=";
const std::string kPreshared = "SyBIzenlCa0QOlHx946NJJASKok8032vrQAGZKLgOAY=";
// `openssl rand -base64 31`.
const std::string kShort31 = "hpkIjIm/AbC3o9HNlXa4bDiBcVScEt3TTgnmg6kwiA==";

// The 43-character forms lack the final "=", so a leak that lost only the padding is found as
// well. Public keys are not listed because they are not secret.
const std::vector<std::string> kSecrets = {kPrivate, kPreshared, kPrivate.substr(0, 43), kPreshared.substr(0, 43)};

// A minimal valid text with `extra_iface` and `extra_peer` lines added.
std::string conf(const std::string& extra_iface = "", const std::string& extra_peer = "") {
  return "[Interface]\nPrivateKey = " + kPrivate + "\n" + extra_iface + "[Peer]\nPublicKey = " + kPublic +
         "\nEndpoint = vpn.example.test:51820\n" + extra_peer;
}

// Uses "\r\n" throughout and mixes in keys the parser does not read, such as ListenPort, PostUp
// and Jc, which must neither fail the parse nor change a field.
TEST(WgConfText, ReadsEveryField) {
  const std::string text =
      "# exported by a client\r\n"
      "[Interface]\r\n"
      "PrivateKey = " +
      kPrivate +
      "\r\n"
      "Address = 10.8.0.2/32, fd00::2/128\r\n"
      "DNS = 1.1.1.1, , 9.9.9.9\r\n"
      "MTU = +1420\r\n"
      "ListenPort = 51820\r\n"
      "Table = off\r\n"
      "PostUp = iptables -A FORWARD\r\n"
      "Jc = 4\r\n"
      "H1 = 100-200\r\n"
      "\r\n"
      "[Peer]\r\n"
      "PublicKey = " +
      kPublic +
      "\r\n"
      "PresharedKey = " +
      kPreshared +
      "\r\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
      "Endpoint = vpn.example.test:51820\r\n"
      "PersistentKeepalive = 25\r\n";
  auto info = parse_wg_conf_text(text);
  ASSERT_TRUE(info) << info.error().debug();
  // Comparing the whole struct also catches a value that landed in the wrong field. The expected
  // values show the conversions: "+1420" becomes 1420, the blank DNS entry is gone, and only the
  // first address remains.
  WgConfInfo expected{
      .private_key = kPrivate,
      .public_key = kPublic,
      .preshared_key = kPreshared,
      .endpoint = "vpn.example.test:51820",
      .persistent_keepalive = 25,
      .allowed_ips = {"0.0.0.0/0", "::/0"},
      .address = "10.8.0.2/32",
      .mtu = 1420,
      .dns = {"1.1.1.1", "9.9.9.9"},
  };
  EXPECT_EQ(*info, expected);
}

TEST(WgConfText, MinimalTextLeavesOptionalFieldsAbsent) {
  auto info = parse_wg_conf_text(conf());
  ASSERT_TRUE(info) << info.error().debug();
  // Fields not named here keep their defaults, so this fails if the parser invents a value, such
  // as a keepalive of 0 where the key was absent.
  EXPECT_EQ(*info, (WgConfInfo{.private_key = kPrivate, .public_key = kPublic, .endpoint = "vpn.example.test:51820"}));
}

TEST(WgConfText, AcceptedVariants) {
  // `check` looks only at the field a case is about; `what` labels a failure.
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const WgConfInfo&)> check;
  };
  const std::vector<Case> cases = {
      {"comment after the private key",
       "[Interface]\nPrivateKey = " + kPrivate + " # mine\n[Peer]\nPublicKey = " + kPublic + "\nEndpoint = h.test:1\n",
       [](const WgConfInfo& i) { EXPECT_EQ(i.private_key, kPrivate); }},
      {"value cut at # and ;", conf("", "AllowedIPs = 10.0.0.0/8#x\nEndpoint = a.test:1;b\n"),
       [](const WgConfInfo& i) {
         // "#x" is cut although no blank stands before it; the next check shows the same for ";b".
         EXPECT_EQ(i.allowed_ips, std::vector<std::string>{"10.0.0.0/8"});
         EXPECT_EQ(i.endpoint, "a.test:1");
       }},
      {"peer header in capitals with blanks",
       "[Interface]\nPrivateKey=" + kPrivate + "\n[  PEER ]\npublickey=" + kPublic + "\nENDPOINT=h.test:1\n",
       [](const WgConfInfo& i) { EXPECT_EQ(i.public_key, kPublic); }},
      {"second interface header continues",
       "[Interface]\nMTU = 1280\n[Peer]\nPublicKey = " + kPublic +
           "\nEndpoint = h.test:1\n[interface]\nPrivateKey = " + kPrivate + "\n",
       [](const WgConfInfo& i) {
         // The MTU comes from the first [Interface] block and the private key from a later one, so
         // both blocks must fill the same values even with a peer between them.
         EXPECT_EQ(i.mtu, 1280);
         EXPECT_EQ(i.private_key, kPrivate);
       }},
      {"only the first address entry", conf("Address = 10.0.0.2/32,fd00::2/128\n"),
       [](const WgConfInfo& i) { EXPECT_EQ(i.address, "10.0.0.2/32"); }},
      {"the second DNS line wins", conf("DNS = 1.1.1.1\nDNS = 8.8.8.8, 8.8.4.4\n"),
       [](const WgConfInfo& i) {
         // A later DNS line replaces the list; appending would give three entries here.
         EXPECT_EQ(i.dns, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
       }},
      {"keepalive OFF", conf("", "PersistentKeepalive = OFF\n"),
       [](const WgConfInfo& i) { EXPECT_EQ(i.persistent_keepalive, 0); }},
      {"keepalive 0", conf("", "PersistentKeepalive = 0\n"),
       [](const WgConfInfo& i) { EXPECT_EQ(i.persistent_keepalive, 0); }},
      {"keepalive range keeps the low end", conf("", "PersistentKeepalive = 25 - 40\n"),
       [](const WgConfInfo& i) { EXPECT_EQ(i.persistent_keepalive, 25); }},
      {"keepalive 65535", conf("", "PersistentKeepalive = 65535\n"),
       [](const WgConfInfo& i) { EXPECT_EQ(i.persistent_keepalive, 65535); }},
      {"last key wins", conf("", "Endpoint = later.test:2\n"),
       [](const WgConfInfo& i) { EXPECT_EQ(i.endpoint, "later.test:2"); }},
      {"value keeps its inner =", conf("", "Endpoint = a=b\n"),
       [](const WgConfInfo& i) { EXPECT_EQ(i.endpoint, "a=b"); }},
      {"no interface section, key after a peer",
       "[Peer]\nPublicKey = " + kPublic + "\nEndpoint = h.test:1\n[Interface]\nPrivateKey = " + kPrivate,
       [](const WgConfInfo& i) { EXPECT_EQ(i.private_key, kPrivate); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = parse_wg_conf_text(c.text);
    // ASSERT, not EXPECT, because check(*info) would otherwise dereference an error result. It
    // ends the whole test, so later cases do not run after a failure here.
    ASSERT_TRUE(info) << info.error().debug();
    c.check(*info);
  }
}

// `line` is 1-based, with 0 for a fault that belongs to no single line, such as a missing section.
struct Refusal {
  const char* what;
  std::string text;
  std::uint64_t line;
  std::string reason;
};

std::vector<Refusal> refusals() {
  return {
      {"header without closing bracket", "[Interface\nPrivateKey = x\n", 1, "expected 'Key = Value', got [Interface"},
      {"unknown section", conf() + "\n[Extra ]\n", 7, "unknown section [extra]"},
      {"empty brackets", "# c\n[]\n", 2, "unknown section []"},
      {"key before any header", "\n; comment\nPrivateKey = " + kPrivate + "\n", 3, "key outside of any section"},
      {"line without = before any header", "hello world\n[Interface]\n", 1, "expected 'Key = Value', got hello world"},
      {"MTU 1420.0", conf("MTU = 1420.0\n"), 3, "invalid MTU value: 1420.0"},
      {"MTU 65536", conf("MTU = 65536\n"), 3, "invalid MTU value: 65536"},
      {"MTU negative", conf("MTU = -1\n"), 3, "invalid MTU value: -1"},
      {"keepalive 65536", conf("", "PersistentKeepalive = 65536\n"), 6, "invalid PersistentKeepalive: 65536"},
      {"keepalive 0-5", conf("", "PersistentKeepalive = 0-5\n"), 6, "invalid PersistentKeepalive: 0-5"},
      {"keepalive 40-25", conf("", "PersistentKeepalive = 40-25\n"), 6, "invalid PersistentKeepalive: 40-25"},
      {"keepalive -5", conf("", "PersistentKeepalive = -5\n"), 6, "invalid PersistentKeepalive: -5"},
      {"keepalive word", conf("", "PersistentKeepalive = never\n"), 6, "invalid PersistentKeepalive: never"},
      {"private key without padding", "[Interface]\nPrivateKey = " + kPrivate.substr(0, 43) + "\n", 2,
       "invalid base64 in PrivateKey"},
      {"public key of 31 bytes", "[Peer]\nPublicKey = " + kShort31 + "\n", 2,
       "PublicKey must decode to 32 bytes, got 31"},
      {"preshared key not base64", conf("", "PresharedKey = not*base64\n"), 6, "invalid base64 in PresharedKey"},
      {"URL-safe key",
       "[Interface]\nPrivateKey = " + std::string("_O8h0oqkVBOB9NSqFJW93usKObWKHc0djJdqrFwtdAM=") + "\n", 2,
       "invalid base64 in PrivateKey"},
      {"bad key in the second peer", conf() + "[Peer]\nPublicKey = abc\n", 7, "invalid base64 in PublicKey"},
      {"no peer section", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.0.0.2/32\n", 0,
       "no [Peer] section found"},
      {"empty text", "", 0, "no [Peer] section found"},
      {"no private key", "[Peer]\nPublicKey = " + kPublic + "\nEndpoint = h.test:1\n", 0,
       "missing required 'PrivateKey' in [Interface]"},
      {"first peer without public key",
       "[Interface]\nPrivateKey = " + kPrivate + "\n[Peer]\nEndpoint = h.test:1\n[Peer]\nPublicKey = " + kPublic + "\n",
       0, "missing required 'PublicKey' in [Peer]"},
      {"no endpoint", "[Interface]\nPrivateKey = " + kPrivate + "\n[Peer]\nPublicKey = " + kPublic + "\n", 0,
       "missing required 'Endpoint' in [Peer]"},
      // A whole key ends in "=", which makes the line an unknown key; a key
      // that lost its padding in copying is quoted back, less the key.
      {"key typed without = or padding", "[Interface]\nPrivateKey " + kPrivate.substr(0, 43) + "\n", 2,
       "expected 'Key = Value', got PrivateKey <redacted>"},
      {"key typed with a colon", "[Interface]\nPrivateKey: " + kPrivate.substr(0, 43) + " # mine\n", 2,
       "expected 'Key = Value', got PrivateKey: <redacted>"},
      {"whole key typed without =", "[Interface]\nPrivateKey " + kPrivate + "\n[Peer]\n", 0,
       "missing required 'PrivateKey' in [Interface]"},
      {"preshared key without = and padding", conf("", "PresharedKey " + kPreshared.substr(0, 43) + "\n"), 6,
       "expected 'Key = Value', got PresharedKey <redacted>"},
  };
}

TEST(WgConfText, RefusalsNameTheLineAndReason) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.what);
    auto info = parse_wg_conf_text(c.text);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), WgErrorKind::InvalidConf);
    EXPECT_EQ(info.error().number(), c.line);
    // The reason is compared as a whole, so changing a message in the parser means changing the
    // table as well.
    EXPECT_EQ(info.error().text(), c.reason);
  }
}

TEST(WgConfText, NoKeyInAnyRefusalOrLogLine) {
  // Must exist before the first parse, since it can only hold events logged while it is in place.
  log::CaptureSink capture;
  std::vector<std::string> texts;
  for (const auto& c : refusals()) {
    auto info = parse_wg_conf_text(c.text);
    ASSERT_FALSE(info);
    // Both renderings of an error are collected, as either could carry the quoted text.
    texts.push_back(info.error().debug());
    texts.push_back(info.error().display());
  }
  // Also a text that parses but logs (extra peers).
  ASSERT_TRUE(parse_wg_conf_text(conf("", "PresharedKey = " + kPreshared + "\n") + "[Peer]\nPublicKey = " + kPublic2));
  for (const auto& e : capture.events()) texts.push_back(log::format_event(e));
  // Without a captured event the search below would cover the errors alone and still pass.
  ASSERT_FALSE(capture.events().empty());
  for (const auto& t : texts) {
    // The key text is searched for as a substring, so a key embedded in a longer message is found
    // too.
    for (const auto& secret : kSecrets) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  }
}

// The second peer gives a different value for the key, endpoint and allowed addresses, so a mix of
// the two peers would show in one of the checks.
TEST(WgConfText, ExtraPeersWarnOnceAndAreDropped) {
  log::CaptureSink capture;
  auto info = parse_wg_conf_text(conf("", "AllowedIPs = 10.0.0.0/8\n") + "[Peer]\nPublicKey = " + kPublic2 +
                                 "\nEndpoint = other.test:2\nAllowedIPs = 0.0.0.0/0\n");
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->public_key, kPublic);
  EXPECT_EQ(info->endpoint, "vpn.example.test:51820");
  EXPECT_EQ(info->allowed_ips, std::vector<std::string>{"10.0.0.0/8"});
  auto events = capture.events();
  // One warning for the whole text, not one per extra peer or per dropped key.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "vexo_wg_core::wg_conf_parser");
  EXPECT_EQ(events[0].message, "WG .conf has multiple [Peer] sections; using first only (Sub-plan 5a scope)");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].key, "additional_peers");
  // Two peers less the one in use gives 1. The number was logged as an integer but is compared
  // here as text.
  EXPECT_EQ(events[0].fields[0].value, "1");

  // Emptied so that the check after the next parse sees only what a single-peer text logs, which
  // must be nothing.
  capture.clear();
  ASSERT_TRUE(parse_wg_conf_text(conf()));
  EXPECT_TRUE(capture.events().empty());
}

TEST(WgConfKey, ChecksBase64AndLength) {
  EXPECT_TRUE(check_wg_key(kPublic, 4, "PublicKey"));
  // Padding after a complete group of four is not valid base64. The label is free text from the
  // caller and appears unchanged in the reason.
  auto bad = check_wg_key("AAAA====", 9, "HeaderProtectionKey");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), records::WgError::InvalidConf(9, "invalid base64 in HeaderProtectionKey"));
  // Empty text decodes without error to zero bytes, so it is refused for its length and not as bad
  // base64.
  auto empty = check_wg_key("", 3, "PublicKey");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), records::WgError::InvalidConf(3, "PublicKey must decode to 32 bytes, got 0"));
  // Non-zero bits after the last byte: not the canonical text of any key.
  std::string noncanonical = kPublic;
  // Index 42 is the last character before "=". The 42 characters ahead of it carry 252 of the 256
  // key bits, so it holds 4 key bits and 2 spare ones that must be zero. "w" is 48 (110000) and
  // "x" is 49 (110001), which sets a spare bit.
  noncanonical[42] = 'x';
  EXPECT_FALSE(check_wg_key(noncanonical, 1, "PublicKey"));
}

TEST(WgConfLines, NumbersEveryLineAndCutsComments) {
  ConfLineReader reader("a\r\n\n  # only a comment\n b ; c \r\nd=e#f\n\n");
  std::vector<std::pair<std::uint64_t, std::string>> got;
  while (auto line = reader.next()) got.emplace_back(line->number, std::string(line->text));
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a"}, {4, "b"}, {5, "d=e"}}));
  EXPECT_EQ(section_header("[ Peer ]"), "Peer");
  EXPECT_EQ(section_header("[Peer"), std::nullopt);
  // A single character cannot be both the opening and the closing bracket.
  EXPECT_EQ(section_header("["), std::nullopt);
}

TEST(WgConfRedaction, ReplacesLongBase64Runs) {
  // One short of the limit of 40. On its own it is kept; the two "=" added below bring it to 41.
  const std::string run39(39, 'A');
  EXPECT_EQ(redact_key_runs("k " + run39), "k " + run39);
  EXPECT_EQ(redact_key_runs("k " + run39 + "=="), "k <redacted>");
  EXPECT_EQ(redact_key_runs("a " + kPrivate + " b " + kPublic + ", c"), "a <redacted> b <redacted>, c");
  // Blanks, ":" and "." break a run, so ordinary settings stay readable: the longest run here is
  // the 10 letters of "PrivateKey".
  EXPECT_EQ(redact_key_runs("PrivateKey: 10.0.0.1/32"), "PrivateKey: 10.0.0.1/32");
  EXPECT_EQ(redact_key_runs(""), "");
}

}  // namespace
}  // namespace vexo::core::wg_conf_parser
