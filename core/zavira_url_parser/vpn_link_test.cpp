/*
 * Checks how links are unwrapped, how far a stream is inflated, and what the engine makes of the
 * result. Inputs are built in layers: a configuration text, optionally its zlib stream behind a
 * length field, then base64 behind the scheme. Each layer can be falsified by itself, so a test
 * can pair a true stream with a false length. Refusals are compared in their debug form.
 */
#include "core/zavira_url_parser/vpn_link.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <span>

#include "core/config/wg_keys_test_support.hpp"
#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/proxy/wg/wireguard_protocol.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using namespace config::test_keys;  // NOLINT: the fixture keys

using encoding::Base64Alphabet;
using records::WgError;

// The comma operator runs the registration for its effect and then yields true, so it happens
// once, when this constant is initialized.
const bool kRegistered = (engine::lib::register_protocols(), true);


std::string conf_text(std::string_view between = "") {
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\nJc = 4\nJmin = 40\nJmax = 70\n"
      "H1 = 100-200\n\n# Frankfurt 2\n{}[Peer]\nPublicKey = {}\nPresharedKey = {}\n"
      "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n",
      kPrivate, between, kPublic, kPreshared);
}

std::string zlib_stream(std::string_view text) {
  // compressBound gives the worst-case size for the buffer. compress2 then stores the true size in
  // the same variable, and the resize cuts off the unused tail.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

// The compressed form: a big-endian length field, then the stream.
std::string compressed(std::uint32_t declared, std::string_view stream) {
  // Each cast keeps the lowest 8 bits, so 1000 becomes 00 00 03 E8. The length is passed in rather
  // than taken from the stream, which lets tests declare a wrong one.
  std::string out{static_cast<char>(declared >> 24), static_cast<char>(declared >> 16),
                  static_cast<char>(declared >> 8), static_cast<char>(declared)};
  return out.append(stream);
}

std::string vpn(std::string_view payload, Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  return "vpn://" + encoding::base64_encode(bytes, alphabet, pad);
}

// An accepted link gives a fixed text that matches no refusal, so it shows up as a plain mismatch.
std::string refusal(const std::expected<std::string, WgError>& result) {
  return result ? "(accepted)" : result.error().debug();
}
// Builds the whole error, so the kind of the error is compared along with its message.
std::string refused(std::string_view text) { return WgError::ProtocolUrlParse(std::string(text)).debug(); }

constexpr std::string_view kNotUtf8 = "vpn: payload is neither UTF-8 text nor a zlib stream";

TEST(ParseVpnLink, LengthFieldDecidesTheCompressedForm) {
  const std::string text = conf_text();
  const std::string stream = zlib_stream(text);
  const auto size = static_cast<std::uint32_t>(text.size());
  EXPECT_EQ(parse_vpn_link(vpn(compressed(size, stream))), text);
  EXPECT_EQ(parse_vpn_link(vpn(compressed(size, stream), Base64Alphabet::UrlSafe, false)), text);
  // A field that does not match, 0, or above 1 MiB is never the compressed
  // form; the stream bytes then fail as plain text.
  for (std::uint32_t declared : {size + 1, size - 1, 0u, 1048577u, 0xffffffffu}) {
    // With `size + 1` the stream ends one byte short of the declared length; with `size - 1` the
    // output passes it by one. The values 0, 1048577 and 0xffffffff are turned down before
    // anything is inflated.
    EXPECT_EQ(refusal(parse_vpn_link(vpn(compressed(declared, stream)))), refused(kNotUtf8)) << declared;
  }
  // A damaged stream falls back the same way.
  std::string damaged = stream;
  // The XOR is sure to change the byte while the length stays right, so only the stream itself is
  // at fault.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_EQ(refusal(parse_vpn_link(vpn(compressed(size, damaged)))), refused(kNotUtf8));
}

TEST(ParseVpnLink, InflatingStopsOnceTheOutputPassesTheDeclaredLength) {
  // 16 MiB of zeros in about 16 KiB of stream.
  const std::string bomb = zlib_stream(std::string(16u << 20, '\0'));
  std::size_t produced = 0;
  EXPECT_EQ(inflate_config_text(bomb, 1000, &produced), std::nullopt);
  // The limit plus the one byte that proves the overrun.
  EXPECT_EQ(produced, 1001u);
  EXPECT_EQ(inflate_config_text(bomb, kMaxVpnConfigBytes, &produced), std::nullopt);
  // 64 pieces of 16384 bytes make exactly 1 MiB, and a last piece with room for 1 byte passes it.
  EXPECT_EQ(produced, kMaxVpnConfigBytes + 1);
  EXPECT_EQ(inflate_config_text(bomb, kMaxVpnConfigBytes + 1, &produced), std::nullopt);
  EXPECT_EQ(produced, 0u);  // a length the payload could not declare
  // The largest length a field may declare goes through the range check, so here the refusal comes
  // from inflating.
  EXPECT_EQ(refusal(parse_vpn_link(vpn(compressed(kMaxVpnConfigBytes, bomb)))), refused(kNotUtf8));

  // Exactly the declared length passes; text that is not UTF-8 does not.
  EXPECT_EQ(inflate_config_text(zlib_stream("[x]"), 3, &produced), "[x]");
  EXPECT_EQ(produced, 3u);
  // The length of 3 is right, which leaves the invalid byte as the only reason to refuse.
  EXPECT_EQ(inflate_config_text(zlib_stream("[\xff]"), 3), std::nullopt);
}

TEST(ParseVpnLink, PlainPayloadsAndRefusals) {
  const std::string text = conf_text();
  EXPECT_EQ(parse_vpn_link(vpn(text)), text);
  // White space around the link is dropped, as is that between scheme and payload in the next
  // check.
  EXPECT_EQ(parse_vpn_link(" \n" + vpn(text, Base64Alphabet::UrlSafe, false) + "\r\n"), text);
  EXPECT_EQ(parse_vpn_link("vpn://  " + encoding::base64_encode(std::span(
                                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))),
            text);

  const std::pair<std::string, std::string_view> cases[] = {
      {"VPN://" + vpn(text).substr(6), "vpn: missing vpn:// scheme"},
      {"vless://" + vpn(text).substr(6), "vpn: missing vpn:// scheme"},
      {"vpn://not base64!", "vpn: payload is not valid base64"},
      {"vpn://", "vpn: payload carries no config section header"},
      {vpn("\xff\xfe"), kNotUtf8},
      {vpn("PrivateKey = x\nEndpoint = y:1\n"), "vpn: payload carries no config section header"},
  };
  for (const auto& [link, reason] : cases) {
    EXPECT_EQ(refusal(parse_vpn_link(link)), refused(reason)) << link;
  }
}

TEST(ParseConfigText, RoundTripThroughTheEngine) {
  ASSERT_TRUE(kRegistered);
  // Must exist before the link is read, so that the check at the end sees the log lines of parsing
  // and loading alike.
  log::CaptureSink capture;
  const std::string text = conf_text();
  const std::string link = vpn(compressed(static_cast<std::uint32_t>(text.size()), zlib_stream(text)));
  auto config = parse_config_text(link);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  auto mapping = vpn_link_mapping(link);
  ASSERT_TRUE(mapping.has_value());
  auto back = proxy_mapping_of_config(*config);
  ASSERT_TRUE(back.has_value());
  // The mapping read back from the configuration must equal the one built directly from the link.
  EXPECT_EQ(engine::schema::write_yaml(*back), engine::schema::write_yaml(*mapping));
  // Pins the keys and their order. A failed write becomes an empty text and so a mismatch.
  EXPECT_EQ(engine::schema::write_yaml(*back).value_or(""),
            fmt::format("name: PROXY\ntype: wireguard\nserver: vpn.example.net\nport: 51820\nprivate-key: {}\n"
                        "public-key: {}\nip: 10.8.0.2/32\npre-shared-key: {}\npersistent-keepalive: 25\n"
                        "allowed-ips:\n- 0.0.0.0/0\nremote-dns-resolve: true\ndns:\n- 10.8.0.1\n"
                        "amnezia-wg-option:\n  jc: 4\n  jmin: 40\n  jmax: 70\n  h1: 100-200\nudp: true\n",
                        kPrivate, kPublic, kPreshared));

  auto loaded = engine::config::load_config(engine::config::ConfigText{*config});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  const auto* wg = loaded->find_proxy("PROXY")->as<engine::proxy::wg::OutboundWireguard>();
  // A null pointer here means that the proxy was loaded as some other type.
  ASSERT_NE(wg, nullptr);
  EXPECT_EQ(wg->private_key, kPrivate);
  ASSERT_TRUE(wg->amnezia_wg_option.has_value());
  EXPECT_EQ(wg->amnezia_wg_option->jc, 4u);
  EXPECT_EQ(loaded->rules.size(), 1u);

  for (const auto& event : capture.events()) {
    const std::string line = log::format_event(event);
    // Neither the private nor the preshared key may appear in any captured line. The line is
    // printed on failure to show where it leaked.
    for (std::string_view secret : {kPrivate, kPreshared}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(ParseConfigText, FaultsOfTheCarriedText) {
  std::string no_private = conf_text();
  // Erases the line up to and including its newline; the `+ 1` takes the newline itself.
  no_private.erase(no_private.find("PrivateKey"),
                   no_private.find('\n', no_private.find("PrivateKey")) - no_private.find("PrivateKey") + 1);
  EXPECT_EQ(refusal(parse_config_text(vpn(no_private))),
            WgError::InvalidConf(0, "missing required 'PrivateKey' in [Interface]").debug());

  std::string bad_awg = conf_text();
  bad_awg.replace(bad_awg.find("Jc = 4"), 6, "Jc = -1");
  EXPECT_EQ(refusal(parse_config_text(vpn(bad_awg))), WgError::InvalidConf(5, "Jc must be a number, got -1").debug());

  std::string bad_endpoint = conf_text();
  // Replaces all 21 characters of the endpoint with an address that has no port. The fault comes
  // from building the proxy, so it is a link refusal and not an InvalidConf.
  bad_endpoint.replace(bad_endpoint.find("vpn.example.net:51820"), 21, "[2001:db8::1]");
  EXPECT_EQ(refusal(parse_config_text(vpn(bad_endpoint))), refused("wireguard: bad endpoint [2001:db8::1]"));

  EXPECT_EQ(refusal(parse_config_text("vpn://")), refused("vpn: payload carries no config section header"));
}

TEST(VpnLinkName, CommentBeforeThePeerElseTheEndpoint) {
  // The setting between comment and header discards "Frankfurt 2", and so does the empty comment,
  // which leaves the endpoint as the name. In the last case the blank lines are skipped and the
  // later comment replaces the earlier one.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {conf_text(), "Frankfurt 2"},
      {conf_text("Table = off\n"), "vpn.example.net:51820"},
      {conf_text("#   \n"), "vpn.example.net:51820"},
      {conf_text("\n\n#  Paris  \n\n"), "Paris"},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(vpn_link_name(vpn(text)), name) << text;
  }
  std::string upper = conf_text();
  upper.replace(upper.find("[Peer]"), 6, "[PEER]");
  // The header is matched without regard to case.
  EXPECT_EQ(vpn_link_name(vpn(upper)), "Frankfurt 2");
  EXPECT_EQ(vpn_link_name("vpn://"), std::nullopt);
  // With no peer there is neither a comment to take nor an endpoint to fall back on.
  EXPECT_EQ(vpn_link_name(vpn("[Interface]\nPrivateKey = x\n")), std::nullopt);
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
