/*
 * Runs the entry converter over two tables of flow-style YAML entries, one of entries it must
 * accept and one of entries it must refuse. Each text goes through read_raw_yaml and then
 * clash_entry_to_proxy by way of convert. Accepted mappings are compared key by key in the text
 * form that show gives, so type, quoting and absence are checked together. Refusals are compared
 * as whole structs, wording included. A last test covers the lookup of fingerprint names on its
 * own.
 */
#include "core/subscription/entry_conversion.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/subscription/raw_yaml.hpp"

namespace vexo::core::subscription {
namespace {

using engine::schema::ScalarStyle;
using engine::schema::YamlKind;

// Texts quoted, numbers, flags and null as written, containers in flow form.
std::string show(const YamlValue* value) {
  // find gives a null pointer for a missing key, so a case can demand that a key was dropped by
  // expecting "<absent>". That differs from "~", which is a key present with a null value.
  if (value == nullptr) return "<absent>";
  switch (value->kind()) {
    case YamlKind::Null:
      return "~";
    case YamlKind::Scalar:
      // The style tells a number or flag from a string with the same characters: a plain 443 shows
      // as 443, a quoted one as "443" with its quotes. Quotes inside the text are not escaped,
      // which is why the expected xhttp extra value holds bare inner quotes.
      return value->style() == ScalarStyle::Plain ? value->scalar_text() : "\"" + value->scalar_text() + "\"";
    case YamlKind::Sequence: {
      std::string out = "[";
      // The size exceeds 1 once something follows the opening bracket, so the comma goes before
      // each item but the first, and an empty sequence shows as [].
      for (const YamlValue& item : value->items()) out += (out.size() > 1 ? ", " : "") + show(&item);
      return out + "]";
    }
    case YamlKind::Mapping: {
      std::string out = "{";
      for (const auto& entry : value->entries()) {
        // Entries appear in the order the mapping holds them, so an expected text such as {path:
        // "/up", host: "cdn.example"} also fixes the order in which the converter writes nested
        // keys.
        out += (out.size() > 1 ? ", " : "") + entry.key.scalar_text() + ": " + show(&entry.value);
      }
      return out + "}";
    }
  }
  // The four cases above each return; this line gives the function a value on the path after the
  // switch.
  return {};
}

// Text that is not readable YAML counts as a mistake in the test table and fails the test here,
// apart from any refusal by the converter. The global fingerprint is absent unless a case passes
// one.
std::expected<YamlValue, EntryRefusal> convert(std::string_view entry, std::optional<std::string_view> global = {}) {
  auto raw = read_raw_yaml(entry);
  EXPECT_TRUE(raw.has_value()) << entry;
  // EXPECT_TRUE records a failure but lets the function go on, so this return is what keeps the
  // next line from dereferencing an empty result. The blank refusal it hands back matches no row
  // of the refusal table.
  if (!raw) return std::unexpected(EntryRefusal{});
  return clash_entry_to_proxy(**raw, global);
}

// Only the keys listed in expect are checked. An extra key in the converted mapping goes unnoticed
// unless a case lists it as "<absent>". The views point at string literals, so they stay valid for
// the whole test.
struct Accepted {
  std::string_view entry;
  std::vector<std::pair<std::string_view, std::string_view>> expect;  // key -> shown value
  std::optional<std::string_view> global_fingerprint = std::nullopt;
};

// Values take the type that their key calls for. The port '443' becomes the number 443 and udp
// 'TRUE' becomes true, while the password 123456 becomes a string and tls 'yes' stays one.
TEST(EntryConversion, NormalisesWhatTheEngineCanRun) {
  // Close variants show where a rule stops. A ws entry with v2ray-http-upgrade becomes httpupgrade
  // and loses max-early-data, but with the fast-open flag as well it stays ws and keeps 2048 as a
  // number. The reserved list [1, 300] is dropped without refusing the entry, while [1, 2, 3] and
  // the text AQID both give reserved-bits [1, 2, 3]. The global fingerprint fills in for an entry
  // that has none, and there "randomized" comes out as chrome.
  const std::vector<Accepted> cases = {
      {"{type: VLESS, server: s, port: '443', udp: 'TRUE', tls: 'yes', smux: {enabled: true}, tfo: true}",
       {{"type", "\"vless\""},
        {"port", "443"},
        {"udp", "true"},
        {"tls", "\"yes\""},
        {"smux", "<absent>"},
        {"tfo", "<absent>"}}},
      {"{type: hysteria2, server: s, port: '443,8443-8500', password: p}",
       {{"port", "443"}, {"ports", "\"443,8443-8500\""}, {"skip-cert-verify", "false"}}},
      {"{type: hysteria2, server: s, port: 443/8443, ports: '1000/2000', up: 100 Mbps, down: 0, hop-interval: 10-20,"
       " obfs: '', obfs-password: x}",
       {{"port", "443"},
        {"ports", "\"1000,2000\""},
        {"up", "100"},
        {"down", "<absent>"},
        {"hop-interval", "10"},
        {"hop-interval-max", "20"},
        {"obfs", "<absent>"},
        {"obfs-password", "<absent>"}}},
      {"{type: vmess, server: s, port: 1, uuid: u, network: ws}",
       {{"ws-opts", "{path: \"/\"}"}, {"cipher", "\"auto\""}, {"alterId", "0"}}},
      {"{type: vmess, server: s, port: 1, uuid: u, cipher: AES-128-GCM, alterId: '2', network: none}",
       {{"cipher", "\"AES-128-GCM\""}, {"alterId", "2"}, {"network", "<absent>"}}},
      {"{type: vless, server: s, port: 1, uuid: u, network: ws,"
       " ws-opts: {path: /up, headers: {Host: cdn.example}, v2ray-http-upgrade: true, max-early-data: 8}}",
       {{"network", "\"httpupgrade\""},
        {"httpupgrade-opts", "{path: \"/up\", host: \"cdn.example\"}"},
        {"ws-opts", "<absent>"}}},
      {"{type: vless, server: s, port: 1, uuid: u, network: ws,"
       " ws-opts: {path: /w, v2ray-http-upgrade: 'true', v2ray-http-upgrade-fast-open: true, max-early-data: '2048'}}",
       {{"network", "\"ws\""}, {"ws-opts", "{path: \"/w\", max-early-data: 2048}"}}},
      {"{type: vless, server: s, port: 1, uuid: u, network: grpc, grpc-opts: {grpc-service-name: a/b.c}}",
       {{"grpc-opts", "{grpc-service-name: \"a/b.c\"}"}}},
      {"{type: vless, server: s, port: 1, uuid: u, network: h2, h2-opts: {host: h.example, path: /}}",
       {{"h2-opts", "{host: [\"h.example\"], path: \"/\"}"}}},
      {"{type: vless, server: s, port: 1, uuid: u, network: xhttp,"
       " xhttp-opts: {path: /x, mode: auto, no-grpc-header: true, extra: {a: [1, true, null], b: t},"
       " download-settings: {server: s}}}",
       {{"xhttp-opts", "{path: \"/x\", mode: \"auto\", extra: \"{\"a\":[1,true,null],\"b\":\"t\"}\"}"}}},
      {"{type: vless, server: s, port: 1, uuid: u, sni: a.example, alpn: h2,"
       " reality-opts: {public-key: k, short-id: 0123, support-x25519mlkem768: true}}",
       {{"servername", "\"a.example\""},
        {"sni", "\"a.example\""},
        {"alpn", "[\"h2\"]"},
        {"client-fingerprint", "\"firefox\""},
        {"reality-opts", "{public-key: \"k\", short-id: \"0123\"}"}},
       "firefox"},
      {"{type: vless, server: s, port: 1, uuid: u, reality-opts: {public-key: k}}",
       {{"client-fingerprint", "\"chrome\""}},
       "randomized"},
      {"{type: trojan, server: s, port: 1, password: 123456, servername: t.example, client-fingerprint: Chrome}",
       {{"sni", "\"t.example\""}, {"password", "\"123456\""}, {"client-fingerprint", "\"Chrome\""}}},
      {"{type: trojan, server: s, port: 1, password: p, client-fingerprint: randomized}",
       {{"client-fingerprint", "\"chrome\""}}},
      {"{type: SS, server: s, port: 1, cipher: 2022-BLAKE3-CHACHA20-POLY1305, password: p, plugin: ''}",
       {{"type", "\"ss\""}, {"cipher", "\"2022-blake3-chacha20-ietf-poly1305\""}, {"plugin", "<absent>"}}},
      {"{type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: OBFS,"
       " plugin-opts: 'obfs=http;;obfs-host=a.example;tfo;fast=False'}",
       {{"plugin", "\"obfs\""}, {"plugin-opts", "{mode: \"http\", host: \"a.example\", tfo: true, fast: false}"}}},
      {"{type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: shadow-tls,"
       " plugin-opts: {host: h, version: '3'}}",
       {{"plugin", "\"shadow-tls\""}}},
      {"{type: tuic, server: s, port: 1, uuid: u, password: p, max-open-streams: 4}",
       {{"max-open-stream", "4"}, {"max-open-streams", "<absent>"}}},
      {"{type: wireguard, server: s, port: 1, private-key: k, ip: 10.0.0.2, ipv6: 'fd00::2', reserved: [1, 2, 3]}",
       {{"ip", "\"10.0.0.2/32\""},
        {"ipv6", "\"fd00::2/128\""},
        {"reserved", "<absent>"},
        {"reserved-bits", "[1, 2, 3]"}}},
      {"{type: wireguard, server: s, port: 1, private-key: k, ip: 10.0.0.2/24, reserved: [1, 300]}",
       {{"ip", "\"10.0.0.2/24\""}, {"reserved", "<absent>"}, {"reserved-bits", "<absent>"}}},
      {"{type: wireguard, server: s, port: 1, private-key: k, reserved: AQID}", {{"reserved-bits", "[1, 2, 3]"}}},
  };
  for (const Accepted& c : cases) {
    const auto converted = convert(c.entry, c.global_fingerprint);
    // This has to be an ASSERT, because the loop below reads through converted, which holds no
    // mapping after a refusal. It ends the test at the first refused entry, so later cases do not
    // run. The message is built only on failure, when error() may be read.
    ASSERT_TRUE(converted.has_value()) << c.entry << " -> " << converted.error().code;
    for (const auto& [key, shown] : c.expect) {
      // An EXPECT lets the remaining keys and cases run, so one pass reports each mismatch; the
      // entry and key in the message tell which one it was.
      EXPECT_EQ(show(converted->find(key)), shown) << c.entry << " [" << key << "]";
    }
  }
}

TEST(EntryConversion, RefusesWhatTheEngineCannotRun) {
  // Most entries here lack a server, a port or both, so they also pin which check speaks first: a
  // trojan entry with reality-opts and nothing else must be refused for REALITY, not for the
  // missing fields. A new check placed ahead of the others would change these results. Subjects
  // taken from a value are in lower case, as with HTTP, Kcptun and Zero.
  const std::vector<std::pair<std::string_view, EntryRefusal>> cases = {
      {"[1, 2]", {"bad_value", "entry", "entry is not a mapping"}},
      {"{name: n, server: s}", {"missing_field", "type", "entry has no type"}},
      {"{type: HTTP, server: s}", {"unsupported_type", "http", "type the engine does not run"}},
      {"{type: snell, server: s}", {"unsupported_type", "snell", "type the engine does not run"}},
      {"{type: trojan, reality-opts: {public-key: k}}",
       {"reality_not_vless", "trojan", "the engine runs REALITY on VLESS only"}},
      {"{type: vless, port: '443,8443'}", {"bad_value", "port", "port is not a number"}},
      {"{type: hysteria2, port: 'x-1'}", {"bad_value", "port", "port is not a number"}},
      {"{type: vless, network: HTTP}", {"unsupported_transport", "http", "the engine has no http transport"}},
      {"{type: vmess, network: ws, ws-opts: {v2ray-http-upgrade: true}}",
       {"httpupgrade_not_vless", "vmess", "the engine runs HTTPUpgrade on VLESS only"}},
      {"{type: trojan, network: httpupgrade}",
       {"httpupgrade_not_vless", "trojan", "the engine runs HTTPUpgrade on VLESS only"}},
      {"{type: vless, grpc-opts: {grpc-service-name: ''}}",
       {"bad_value", "grpc-service-name", "gRPC service name is not a URI path"}},
      {"{type: vless, grpc-opts: {grpc-service-name: a b}}",
       {"bad_value", "grpc-service-name", "gRPC service name is not a URI path"}},
      {"{type: vless, server: up.example, xhttp-opts: {download-settings: {server: down.example}}}",
       {"unsupported_transport", "xhttp download-settings",
        "the engine cannot split xhttp up and down over two servers"}},
      {"{type: ss, cipher: aes-128-gcm, plugin: obfs, plugin-opts: ';;'}",
       {"bad_value", "plugin-opts", "plugin options do not parse"}},
      {"{type: ss, cipher: aes-128-gcm, plugin: Kcptun}",
       {"unsupported_plugin", "kcptun", "plugin the engine does not run"}},
      {"{type: ss, cipher: aes-128-gcm, plugin: shadow-tls, plugin-opts: {host: h}}",
       {"unsupported_version", "ShadowTLS v2", "the engine runs ShadowTLS v3 only"}},
      {"{type: ss, plugin: shadow-tls, plugin-opts: {version: 1}}",
       {"unsupported_version", "ShadowTLS v1", "the engine runs ShadowTLS v3 only"}},
      {"{type: ss, password: p}", {"missing_field", "cipher", "ss entry names no cipher"}},
      {"{type: ss, cipher: none}", {"unsupported_cipher", "none", "cipher the engine does not run"}},
      {"{type: vmess, cipher: Zero}", {"unsupported_cipher", "zero", "the engine has no vmess `zero` security"}},
      {"{type: tuic, token: t}", {"unsupported_version", "TUIC v4", "the engine runs TUIC v5 only"}},
      {"{type: tuic, password: p}", {"missing_field", "uuid", "TUIC entry has no uuid"}},
      {"{type: wireguard, amnezia-wg-option: {jc: 4, itime: 10}}",
       {"unsupported_version", "AmneziaWG 1.5", "the engine runs AmneziaWG 1.0 and 2.0/3.x options only"}},
  };
  for (const auto& [entry, refusal] : cases) {
    const auto converted = convert(entry);
    // error() may be read only when there is no value, so an entry accepted by mistake must stop
    // the test before the comparison.
    ASSERT_FALSE(converted.has_value()) << entry;
    // The comparison covers code, subject and message, so rewording a sentence for the user means
    // changing its row here too.
    EXPECT_EQ(converted.error(), refusal) << entry;
  }
}

// The name "randomized" is not a known fingerprint, which agrees with the conversion cases above
// that replace it by "chrome".
TEST(EntryConversion, KnownFingerprintsIgnoreCase) {
  EXPECT_TRUE(is_known_fingerprint("Chrome_QUIC"));
  EXPECT_TRUE(is_known_fingerprint("ios_26"));
  EXPECT_FALSE(is_known_fingerprint("randomized"));
  EXPECT_FALSE(is_known_fingerprint(""));
}

}  // namespace
}  // namespace vexo::core::subscription
