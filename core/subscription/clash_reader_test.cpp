#include "core/subscription/clash_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/subscription/raw_yaml.hpp"
#include "engine/lib/protocols.hpp"

namespace vexo::core::subscription {
namespace {

const bool kRegistered = (engine::lib::register_protocols(), true);

// The fields of the first logged event with this message.
std::optional<std::vector<std::pair<std::string, std::string>>> logged(const log::CaptureSink& sink,
                                                                       std::string_view message) {
  for (const log::Event& event : sink.events()) {
    if (event.message != message) continue;
    EXPECT_EQ(event.target, kLogTarget);
    EXPECT_EQ(event.level, log::Level::Info);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const log::Field& field : event.fields) fields.emplace_back(field.key, field.value);
    return fields;
  }
  return std::nullopt;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string ss_entry(int i) {
  return fmt::format(
      "  - {{name: s{0}, type: ss, server: s{0}.example, port: 8388, cipher: aes-128-gcm, password: p}}\n", i);
}

TEST(ClashReader, ReadsAtMostTheCapAndCountsTheRest) {
  ASSERT_TRUE(kRegistered);
  std::string body = "proxies:\n";
  for (int i = 0; i < 2005; ++i) body += ss_entry(i);
  log::CaptureSink sink;
  const ClashRead read = read_clash_subscription(body);
  EXPECT_EQ(read.entries.size(), 2000u);
  EXPECT_EQ(read.entries.back().name, "s1999");
  ASSERT_EQ(read.skipped.size(), 1u);
  EXPECT_EQ(read.skipped[0],
            skipped_entry("+5", "the body lists more entries than Vexo reads", "too_many_entries", "5"));
  EXPECT_EQ(logged(sink, "clash subscription: entries past the cap not read"),
            (Fields{{"unread", "5"}, {"cap", "2000"}}));
  EXPECT_EQ(read.body_notice, BodyNotice::none);
}

TEST(ClashReader, EntriesDuplicatesAndRefusals) {
  const std::string body = R"(
global-client-fingerprint: firefox
proxies:
  - {name: "T\a1", type: trojan, server: T.example, port: 443, password: "123456"}
  - {name: T again, type: trojan, server: t.example, port: "443", password: "123456"}
  - {name: W1, type: vless, server: w.example, port: 443, uuid: 1b0f3c7e-7a44-4c43-9f0b-7d1c6f0d9a11, network: ws, ws-opts: {path: /a}}
  - {name: W2, type: vless, server: w.example, port: 443, uuid: 1b0f3c7e-7a44-4c43-9f0b-7d1c6f0d9a11, network: ws, ws-opts: {path: /b}}
  - {name: 123, type: vless, server: r.example, port: 443, uuid: 1b0f3c7e-7a44-4c43-9f0b-7d1c6f0d9a11, reality-opts: {public-key: SGVsbG8gV29ybGQhSGVsbG8gV29ybGQhSGVsbG8gV28, short-id: "01"}}
  - {name: [a, list], type: vmess, server: a.example}
  - {type: vmess}
  - just text
  - {name: "剩余流量：10 GB", type: ss, server: x.example, port: 1, cipher: aes-128-gcm, password: p}
  - {name: Snell 1, type: snell, server: s.example}
  - {name: NoUuid, type: vless, server: n.example, port: 443}
  - {name: BadPort, type: ss, server: b.example, port: 70000, cipher: aes-128-gcm, password: p}
)";
  log::CaptureSink sink;
  const ClashRead read = read_clash_subscription(body);
  ASSERT_EQ(read.entries.size(), 4u);
  EXPECT_EQ(read.entries[0].name, "T1");
  EXPECT_TRUE(read.entries[0].link.starts_with("clash-yaml://trojan/"));
  EXPECT_EQ(read.entries[0].link.size(), std::string_view("clash-yaml://trojan/").size() + 32);
  EXPECT_EQ(read.entries[1].name, "W1");
  EXPECT_EQ(read.entries[2].name, "W2");
  EXPECT_NE(read.entries[1].link, read.entries[2].link);
  EXPECT_EQ(read.entries[3].name, "123");
  for (const SubscriptionEntry& entry : read.entries) {
    const auto proxy = first_proxy_mapping(entry.proxy_yaml);
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->find("name")->scalar_text(), "PROXY");
    EXPECT_EQ(entry.endpoint_key.size(), 32u);
  }
  EXPECT_EQ(first_proxy_mapping(read.entries[3].proxy_yaml)->find("client-fingerprint")->scalar_text(), "firefox");
  EXPECT_EQ(logged(sink, "clash subscription: entries naming one server dropped"), (Fields{{"duplicates", "1"}}));

  EXPECT_EQ(read.notices, std::vector<std::string>{"剩余流量：10 GB"});
  EXPECT_EQ(read.skipped, (std::vector<SkippedEntry>{
                              skipped_entry("vmess@a.example", "entry has no name", "missing_field", "name"),
                              skipped_entry("vmess@?", "entry has no name", "missing_field", "name"),
                              skipped_entry("?", "entry is not a mapping", "bad_value", "entry"),
                              skipped_entry("Snell 1", "type the engine does not run", "unsupported_type", "snell"),
                              skipped_entry("NoUuid", "the engine refused the entry", "missing_field", "uuid"),
                              skipped_entry("BadPort", "the engine refused the entry", "core_rejected", ""),
                          }));
  EXPECT_TRUE(read.groups.empty());
}

TEST(ClashReader, ShownGroups) {
  std::string body = "proxy-providers: {p: {type: http, url: 'http://p.example/'}}\nproxies:\n";
  for (int i = 0; i < 4; ++i) body += ss_entry(i);
  body += ss_entry(0).replace(ss_entry(0).find("s0,"), 3, "copy0,");  // s0's server under another name
  body += R"(proxy-groups:
  - {name: Select, type: select, proxies: [s0, s1]}
  - {name: Solo, type: url-test, proxies: [s0, copy0, DIRECT]}
  - {name: " Fast\tOne ", type: " fallback ", proxies: [s1, s0, s1]}
  - {name: Fast Two, type: fallback, proxies: [s0, s1]}
  - {name: Fast One, type: load-balance, proxies: [s2, s3]}
  - {name: Hidden, type: url-test, include-all: "false", filter: "(", proxies: [s0]}
  - {name: Provided, type: url-test, use: [p]}
  - {name: "", type: smart, proxies: [s2, s3]}
  - {name: Both, type: smart, proxies: [Select, s2]}
  - not a group
)";
  log::CaptureSink sink;
  const ClashRead read = read_clash_subscription(body);
  ASSERT_EQ(read.entries.size(), 4u);
  const auto link = [&](int i) { return read.entries[static_cast<std::size_t>(i)].link; };
  EXPECT_EQ(read.groups, (std::vector<ServerGroup>{
                             {server_group_id("Fast One"), "Fast One", {link(1), link(0)}},
                             {server_group_id("Both"), "Both", {link(0), link(1), link(2)}},
                         }));
  EXPECT_EQ(
      logged(sink, "clash subscription: group hidden, it lists servers the body lacks or a pattern is unreadable"),
      (Fields{{"position", "5"}}));
  EXPECT_EQ(logged(sink, "clash subscription: proxy-groups read"),
            (Fields{{"declared", "10"}, {"shown", "2"}, {"hidden_patterns", "1"}}));
}

TEST(ClashReader, BodyNotices) {
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 9; ++level) {
    bomb += fmt::format("l{0}: &l{0} [*l{1}, *l{1}, *l{1}, *l{1}, *l{1}, *l{1}, *l{1}, *l{1}, *l{1}]\n", level,
                        level - 1);
  }
  const struct {
    std::string body;
    BodyNotice notice;
  } cases[] = {
      {"proxy-providers: {p: {type: http}}\nproxies: []\n", BodyNotice::proxyProvidersOnly},
      {"proxy-providers: {}\n", BodyNotice::proxyProvidersOnly},
      {"proxies: []\n", BodyNotice::none},
      {"proxies: {a: 1}\n", BodyNotice::none},
      {"just text", BodyNotice::none},
      {"proxies:\n  - {name: a\n", BodyNotice::unreadable},
      {"proxies: [*nowhere]\n", BodyNotice::unreadable},
      {bomb + "proxies: [*l8]\n", BodyNotice::tooComplex},
      {std::string(65, '[') + std::string(65, ']'), BodyNotice::tooComplex},
  };
  for (const auto& c : cases) {
    const ClashRead read = read_clash_subscription(c.body);
    EXPECT_EQ(read.body_notice, c.notice) << c.body.substr(0, 60);
    EXPECT_TRUE(read.entries.empty() && read.skipped.empty() && read.groups.empty());
  }
}

TEST(ClashReader, EntryIdentity) {
  auto raw = read_raw_yaml(R"({type: VLESS, server: W.Example, port: 443, ports: "443,8443", uuid: u, network: ws,
      ws-opts: {path: /p, headers: {Host: h.example}}, httpupgrade-opts: {path: /other}, grpc-opts: {grpc-service-name: g},
      sni: s, servername: sn, reality-opts: {public-key: pk, short-id: "0a"}, plugin-opts: {host: ph}})");
  ASSERT_TRUE(raw.has_value());
  const YamlValue proxy = raw_entry_to_value(**raw);
  EXPECT_EQ(clash_entry_identity(proxy),
            "type=vless\nserver=w.example\nport=\nports=443,8443\nuuid=u\npassword=\nprivate-key=\npublic-key=\n"
            "network=ws\npath=/p\nhost=h.example\ngrpc-service-name=g\nsni=s\nservername=sn\n"
            "reality-public-key=pk\nreality-short-id=0a\nobfs=\nobfs-password=\ncipher=\nplugin=\nplugin-opts=|ph\n");
  EXPECT_EQ(clash_entry_link(proxy), "clash-yaml://vless/" + sha256_hex_prefix(clash_entry_identity(proxy), 16));
}

}  // namespace
}  // namespace vexo::core::subscription
