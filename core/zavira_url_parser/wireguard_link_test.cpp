/*
 * Checks the link reader against fixed texts, against its own mapping and against the engine's
 * loader. Most tests append the parameter under test to a small valid query, build a link around
 * the fixture private key, and look at single keys of the mapping. The golden test goes the whole
 * way: link to configuration text, text back to a mapping, text into the engine, then a search of
 * the captured log for the secret keys. The refusal tests compare error texts or kinds instead.
 */
#include "core/zavira_url_parser/wireguard_link.hpp"

#include <gtest/gtest.h>

#include "core/config/wg_keys_test_support.hpp"
#include "base/log/log.hpp"
#include "core/zavira_url_parser/share_link_test_support.hpp"
#include "engine/config/load_config.hpp"
#include "engine/proxy/wg/wireguard_protocol.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using namespace config::test_keys;  // NOLINT: the fixture keys

using records::WgError;
using records::WgErrorKind;


// The "#Home" fragment is on every link built here, and the golden text still names the proxy
// PROXY, so the fragment does not reach the proxy's name.
std::string link(std::string_view query, std::string_view scheme = "wireguard") {
  return fmt::format("{}://{}@198.51.100.7:51820?{}#Home", scheme, kPrivateInLink, query);
}
// Only the two required parameters, so whatever else a mapping holds comes from a default or from
// what a test appends. The public key goes in unescaped: its "+" and "=" must come through the
// query reading unchanged, with no "+" turned into a space.
std::string base_query() { return fmt::format("publickey={}&address=10.8.0.2/32", kPublic); }

// Null when the mapping lacks the key, which ParameterForms relies on. The pointer leads into the
// mapping, so the mapping must outlive it.
const YamlValue* key(const YamlValue& mapping, std::string_view name) { return mapping.find(name); }

TEST(WireguardLink, GoldenConfigurationReadBackAndLoadedByTheEngine) {
  ASSERT_TRUE(test::kProtocolsRegistered);
  // Two inputs differ from what comes out: "fd00::2" has no prefix length and is written as
  // "fd00::2/128", and the escaped space before "::/0" is trimmed once the query is decoded.
  const std::string text = link(fmt::format(
      "publickey={}&address=10.8.0.2/32,fd00::2&presharedkey={}&mtu=1420&allowedips=0.0.0.0/0,%20::/0&dns=1.1.1.1,"
      "9.9.9.9&reserved=1,2,3&keepalive=25&jc=4&jmin=40&jmax=70&h1=100-200",
      kPublic, kPreshared));
  // Must exist before the first parse: the search at the end covers the lines logged by the
  // reading, the read-back and the engine's load together.
  log::CaptureSink capture;
  auto config = parse_wireguard_link(text);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  // A whole-text comparison, so the order of the keys is fixed as well as their values. The
  // keepalive is quoted because it is carried as text, unlike the MTU. "remote-dns-resolve" and
  // "udp" have no parameter in the link; the mapping adds them.
  EXPECT_EQ(*config, test::golden_config("- name: PROXY\n"
                                         "  type: wireguard\n"
                                         "  server: 198.51.100.7\n"
                                         "  port: 51820\n"
                                         "  private-key: WNF1bbpHaMR0OKMiJnmtG/j2OYj2DjedW3ADnuEtO0W=\n"
                                         "  public-key: uKC+1h+Mr6bOmiChZRmMgYirBViKHyvtY18L9dLJulQ=\n"
                                         "  ip: 10.8.0.2/32\n"
                                         "  ipv6: fd00::2/128\n"
                                         "  pre-shared-key: evrOVQXZggbTTetVSbzdBd4m2xBEKanGZH0JiOq6ph4=\n"
                                         "  mtu: 1420\n"
                                         "  persistent-keepalive: \"25\"\n"
                                         "  allowed-ips:\n"
                                         "  - 0.0.0.0/0\n"
                                         "  - ::/0\n"
                                         "  remote-dns-resolve: true\n"
                                         "  dns:\n"
                                         "  - 1.1.1.1\n"
                                         "  - 9.9.9.9\n"
                                         "  reserved-bits:\n"
                                         "  - 1\n"
                                         "  - 2\n"
                                         "  - 3\n"
                                         "  amnezia-wg-option:\n"
                                         "    jc: 4\n"
                                         "    jmin: 40\n"
                                         "    jmax: 70\n"
                                         "    h1: 100-200\n"
                                         "  udp: true\n"));

  // The mapping read back out of the text is the one the reader built.
  auto mapping = wireguard_link_mapping(text);
  ASSERT_TRUE(mapping.has_value());
  auto back = proxy_mapping_of_config(*config);
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  EXPECT_EQ(test::yaml_of(*back), test::yaml_of(*mapping));

  // The engine keeps every value; "reserved-bits" is its key for the
  // reserved bytes (it would pass a "reserved" key by unread).
  auto loaded = engine::config::load_config(engine::config::ConfigText{*config});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  const auto* wg = loaded->find_proxy("PROXY")->as<engine::proxy::wg::OutboundWireguard>();
  // Stops the test before the reads below if the loaded proxy is not a WireGuard one.
  ASSERT_NE(wg, nullptr);
  EXPECT_EQ(wg->private_key, kPrivate);
  EXPECT_EQ(wg->public_key, kPublic);
  EXPECT_EQ(wg->pre_shared_key, kPreshared);
  EXPECT_EQ(wg->ipv6, "fd00::2/128");
  EXPECT_EQ(wg->reserved_bits, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(wg->persistent_keepalive, "25");
  EXPECT_EQ(wg->allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  ASSERT_TRUE(wg->amnezia_wg_option.has_value());
  EXPECT_EQ(wg->amnezia_wg_option->jmax, 70u);

  // The private key is searched for in both spellings, since a line quoting the raw link would
  // hold only the escaped one. The public key is no secret and is left out.
  for (std::string_view secret : {kPrivate, kPreshared, kPrivateInLink}) {
    EXPECT_FALSE(test::logs_mention(capture, secret)) << secret;
  }
}

// Why the reader writes "reserved-bits": the engine takes a "reserved" key
// without a word and drops the bytes.
TEST(WireguardLink, EngineWouldDropAReservedKey) {
  auto mapping = wireguard_link_mapping(link(base_query() + "&reserved=1,2,3"));
  ASSERT_TRUE(mapping.has_value());
  YamlValue renamed = *mapping;
  // Only the key is renamed and the value stays, so the name alone can explain a different result.
  for (auto& entry : renamed.entries()) {
    if (entry.key.scalar_text() == "reserved-bits") entry.key = YamlValue::text("reserved");
  }
  auto config = single_proxy_config(renamed);
  ASSERT_TRUE(config.has_value());
  auto loaded = engine::config::load_config(engine::config::ConfigText{*config});
  // The load has to succeed for the check below to mean anything: the point is that the bytes
  // vanish without an error.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->find_proxy("PROXY")->as<engine::proxy::wg::OutboundWireguard>()->reserved_bits, std::nullopt);
}

TEST(WireguardLink, WgSchemeGivesTheSameProxy) {
  auto long_form = parse_wireguard_link(link(base_query()));
  auto short_form = parse_wireguard_link(link(base_query(), "wg"));
  ASSERT_TRUE(long_form.has_value() && short_form.has_value());
  EXPECT_EQ(*long_form, *short_form);
}

TEST(WireguardLink, Refusals) {
  // Each link has one piece missing or wrong. Port 99999 is above 65535 and fails while the URL is
  // split, whereas an empty port after the colon counts as missing. "PublicKey" is refused because
  // parameter names are matched with their case.
  const std::pair<std::string, std::string> cases[] = {
      {"wireguard://" + std::string(kPrivateInLink) + "@198.51.100.7:99999?" + base_query(),
       "wireguard: invalid port number"},
      {"wireguard://198.51.100.7:51820?" + base_query(),
       "wireguard: missing private key (expected wireguard://<private-key>@host:port)"},
      {"wireguard://:secret@198.51.100.7:51820?" + base_query(),
       "wireguard: missing private key (expected wireguard://<private-key>@host:port)"},
      {"wireguard://" + std::string(kPrivateInLink) + "@198.51.100.7?" + base_query(), "wireguard: missing port"},
      {"wireguard://" + std::string(kPrivateInLink) + "@198.51.100.7:?" + base_query(), "wireguard: missing port"},
      {link("address=10.8.0.2/32"), "wireguard: missing publickey parameter"},
      {link(fmt::format("PublicKey={}&address=10.8.0.2/32", kPublic)), "wireguard: missing publickey parameter"},
      {link(fmt::format("publickey={}", kPublic)), "wireguard: missing address parameter"},
      {link(fmt::format("publickey={}&address=fd00::2/128", kPublic)),
       "wireguard: address carries no IPv4 interface address (clash requires one)"},
  };
  for (const auto& [text, reason] : cases) {
    auto mapping = wireguard_link_mapping(text);
    ASSERT_FALSE(mapping.has_value()) << text;
    // Compared through debug(), so the error's kind has to match along with its text.
    EXPECT_EQ(mapping.error().debug(), WgError::ProtocolUrlParse(reason).debug()) << text;
  }
}

// The range runs backwards, from 200 down to 100. One bad AmneziaWG value refuses the whole link,
// unlike a bad MTU, which is dropped. A link has no lines to point at, hence the zero.
TEST(WireguardLink, AmneziaFaultIsInvalidConfAtLineZero) {
  auto mapping = wireguard_link_mapping(link(base_query() + "&h1=200-100"));
  ASSERT_FALSE(mapping.has_value());
  EXPECT_EQ(mapping.error().kind(), WgErrorKind::InvalidConf);
  EXPECT_EQ(mapping.error().number(), 0u);
}

// One parameter at a time on top of the base query: what the mapping then
// holds under `key` (written as YAML; "" for no key).
TEST(WireguardLink, ParameterForms) {
  struct Case {
    const char* extra;
    const char* key;
    const char* value;
  };
  // Lists differ in how they treat an empty piece: "1,,2,3" spoils the reserved bytes although
  // three numbers remain, while the empty piece in the allowed IPs is skipped. 256 does not fit a
  // byte and 65536 does not fit the MTU, so both keys are absent. With "psk" first in the query,
  // "presharedkey" still wins, because the reader's list of names sets the order.
  const Case cases[] = {
      {"&reserved=%201,%202,3%20", "reserved-bits", "- 1\n- 2\n- 3\n"},
      {"&reserved=AQID", "reserved-bits", "- 1\n- 2\n- 3\n"},
      {"&reserved=1,2", "reserved-bits", ""},
      {"&reserved=1,2,256", "reserved-bits", ""},
      {"&reserved=1,,2,3", "reserved-bits", ""},
      {"&reserved=AQIDBA==", "reserved-bits", ""},
      {"&mtu=%201280%20", "mtu", "1280\n"},
      {"&mtu=abc", "mtu", ""},
      {"&mtu=65536", "mtu", ""},
      {"&psk=x&presharedkey=y", "pre-shared-key", "y\n"},
      {"&pre-shared-key=z", "pre-shared-key", "z\n"},
      {"&persistent_keepalive=25-40", "persistent-keepalive", "25-40\n"},
      {"&keepalive=%20", "persistent-keepalive", ""},
      {"&allowed_ips=10.0.0.0/8,,%2010.1.0.0/16", "allowed-ips", "- 10.0.0.0/8\n- 10.1.0.0/16\n"},
      {"&allowedips=,", "allowed-ips", "- 0.0.0.0/0\n"},
      {"&dns=,", "dns", ""},
      {"&dns=10.8.0.1", "remote-dns-resolve", "true\n"},
  };
  for (const auto& c : cases) {
    auto mapping = wireguard_link_mapping(link(base_query() + c.extra));
    ASSERT_TRUE(mapping.has_value()) << c.extra << ": " << mapping.error().debug();
    const YamlValue* value = key(*mapping, c.key);
    // Every value expected to be present ends in a newline, so "" can only stand for an absent
    // key.
    EXPECT_EQ(value ? test::yaml_of(*value) : "", c.value) << c.extra;
  }
}

TEST(WireguardLink, AlternativeNamesAndAddresses) {
  // "publickey" wins over "pubkey" whatever their order; "pubkey" alone is read.
  auto both = wireguard_link_mapping(link("pubkey=other&address=10.8.0.2&publickey=" + std::string(kPublic)));
  ASSERT_TRUE(both.has_value());
  // The reader passes key text on without decoding it, which is why "other" can serve as a key in
  // these links.
  EXPECT_EQ(mapping_text(*both, "public-key"), kPublic);
  // A bare IPv4 address gains "/32".
  EXPECT_EQ(mapping_text(*both, "ip"), "10.8.0.2/32");
  auto alone = wireguard_link_mapping(link("pubkey=other&ip=10.8.0.2/24,10.9.0.2/24"));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(mapping_text(*alone, "public-key"), "other");
  // Of two IPv4 addresses the first is kept, with its own "/24" rather than a "/32".
  EXPECT_EQ(mapping_text(*alone, "ip"), "10.8.0.2/24");

  // Without allowed IPs an IPv6 interface address adds "::/0".
  auto v6 = wireguard_link_mapping(link(fmt::format("publickey={}&addresses=fd00::2,10.8.0.2", kPublic)));
  ASSERT_TRUE(v6.has_value());
  // The IPv6 address comes first in this link, yet the IPv4 route is still written first.
  EXPECT_EQ(test::yaml_of(*key(*v6, "allowed-ips")), "- 0.0.0.0/0\n- ::/0\n");
  EXPECT_EQ(mapping_text(*v6, "ipv6"), "fd00::2/128");

  // An IPv6 server is written without the URL's brackets, which the engine
  // would read as part of a host name.
  auto bracketed = wireguard_link_mapping(fmt::format("wg://{}@[2001:db8::7]:51820?{}", kPrivateInLink, base_query()));
  ASSERT_TRUE(bracketed.has_value());
  EXPECT_EQ(mapping_text(*bracketed, "server"), "2001:db8::7");
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
