#include "core/subscription/body_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "core/subscription/link_list.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {
namespace {

using encoding::Base64Alphabet;

constexpr std::string_view kUuid = "0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b";
const std::string kTelegram = "tg://proxy?server=proxy.example.com&port=443&secret=0123456789abcdef0123456789abcdef";

std::string vless(std::string_view host, std::string_view name) {
  return "vless://" + std::string(kUuid) + "@" + std::string(host) + ":443?security=tls&sni=" + std::string(host) +
         "#" + std::string(name);
}

std::string b64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true) {
  return encoding::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), alphabet, pad);
}

std::string wrapped(std::string_view text, std::size_t columns, std::string_view line_break) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += columns) {
    if (at > 0) out += line_break;
    out += text.substr(at, columns);
  }
  return out;
}

FetchedSubscription read_body(std::string_view body) {
  return parse_subscription_body(body, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

std::vector<std::string> links_of(const std::vector<SubscriptionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.link);
  return out;
}

std::vector<std::string> codes_of(const std::vector<SkippedEntry>& skipped) {
  std::vector<std::string> out;
  for (const auto& entry : skipped) out.push_back(entry.code);
  return out;
}

TEST(Base64Body, DecodesOnlyWhatLooksLikeLinksOrJson) {
  const std::string list = vless("a.example", "A") + "\n" + vless("b.example", "B") + "\n";
  const std::string json = "  {\"outbounds\": []}";
  const std::string words = "hello there, no links in here";
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  } cases[] = {
      {"wrapped at 76 columns with CRLF", wrapped(b64(list), 76, "\r\n"), list},
      {"wrapped with LF and a trailing break", wrapped(b64(list), 76, "\n") + "\n", list},
      {"no-break spaces inside", wrapped(b64(list), 20, "\u00A0"), list},
      {"URL-safe without padding", b64(list, Base64Alphabet::UrlSafe, false), list},
      {"JSON after white space", b64(json), json},
      {"decodes to words only", b64(words), b64(words)},
      {"decodes to invalid UTF-8", b64("\xff\xfe://"), b64("\xff\xfe://")},
      {"a plain link list", list, list},
      {"not base64 at all", "proxies:\n  - name: x\n", "proxies:\n  - name: x\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_body(c.input), c.expected) << c.what;
}

TEST(SubscriptionBody, LinkListKeepsLinksAndDropsCommentsAndBlankLines) {
  const std::string a = vless("a.example", "Alpha");
  const std::string b = vless("b.example", "Beta");
  const std::string list = "# provider comment\n\n   \n" + a + "\n#" + vless("c.example", "Hidden") + "\n  " + b +
                           "  \r\n\n";
  for (const std::string& body : {list, wrapped(b64(list), 76, "\n")}) {
    const auto got = read_body(body);
    EXPECT_EQ(got.format, SubscriptionFormat::uriList);
    EXPECT_EQ(links_of(got.entries), (std::vector<std::string>{a, b}));
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[0].name, "Alpha");
    EXPECT_EQ(got.entries[0].endpoint_key.size(), 32u);
    EXPECT_NE(got.entries[0].proxy_yaml.find("a.example"), std::string::npos);
    EXPECT_TRUE(got.skipped.empty());
    EXPECT_FALSE(got.message);
    EXPECT_EQ(got.groups_source, GroupsSource::none);
  }
}

TEST(SubscriptionBody, MessengerLinksGoToTheirOwnListOnce) {
  const std::string t_me =
      "https://t.me/proxy?server=proxy.example.com&port=443&secret=0123456789abcdef0123456789abcdef";
  const auto only = read_body(kTelegram + "\n" + kTelegram + "\n" + t_me + "\n");
  EXPECT_EQ(only.format, SubscriptionFormat::uriList);
  EXPECT_TRUE(only.entries.empty());
  EXPECT_TRUE(only.skipped.empty());
  EXPECT_FALSE(only.message);
  ASSERT_EQ(only.telegram_proxies.size(), 1u);
  EXPECT_EQ(only.telegram_proxies[0].server, "proxy.example.com");
  EXPECT_EQ(only.telegram_proxies[0].port, 443);

  // A broken messenger link is refused before the refusals of the link list.
  const auto mixed = read_body("foo://x.example\ntg://proxy?server=a.example&port=0&secret=00\n" + kTelegram + "\n" +
                               vless("a.example", "A"));
  EXPECT_EQ(links_of(mixed.entries), (std::vector<std::string>{vless("a.example", "A")}));
  EXPECT_EQ(codes_of(mixed.skipped), (std::vector<std::string>{"telegram_link", "unsupported_scheme"}));
  EXPECT_EQ(mixed.skipped[0].message.rfind("telegram proxy: ", 0), 0u) << mixed.skipped[0].message;
  EXPECT_EQ(mixed.telegram_proxies.size(), 1u);
}

TEST(SubscriptionBody, ProviderMessageOfAnAnswerThatIsNoSubscription) {
  struct Case {
    std::string body;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"ret": 0, "msg": "expired"})", "expired"},
      {"  {\"msg\": \"line one\\n\\tline  two\\u0007\", \"ret\": 0}\n", "line one line two"},
      {R"({"ret": 1, "msg": "expired"})", std::nullopt},
      {R"({"ret": "0", "msg": "expired"})", std::nullopt},
      {R"({"ret": 0, "msg": 5})", std::nullopt},
      {R"({"ret": 0, "msg": " \t "})", std::nullopt},
      {R"([{"ret": 0, "msg": "expired"}])", std::nullopt},
      {"nothing to read", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_body(c.body);
    EXPECT_EQ(got.format, SubscriptionFormat::unknown) << c.body;
    EXPECT_EQ(got.message, c.message) << c.body;
  }
  const auto cut = read_body(R"({"ret":0,"msg":")" + std::string(600, 'x') + "\"}");
  ASSERT_TRUE(cut.message);
  EXPECT_EQ(cut.message->size(), 500u);
}

TEST(SubscriptionBody, PanelNoticesBecomeTheMessageWhenNoServerIsLeft) {
  const std::vector<std::string> notices = {"剩余流量：10 GB", "套餐到期：2030-01-01", "距离下次重置剩余：3 天",
                                            "过滤掉12条线路"};
  std::string body;
  for (std::size_t i = 0; i < notices.size(); ++i) {
    body += vless(std::string("n").append(std::to_string(i)).append(".example"), notices[i]) + "\n";
  }
  log::set_max_level(log::Level::Info);
  log::CaptureSink sink;
  const auto got = read_body(body);
  EXPECT_TRUE(got.entries.empty());
  EXPECT_EQ(got.message, notices[0] + " · " + notices[1] + " · " + notices[2]);
  ASSERT_TRUE(sink.contains("subscription: panel notices and stub entries dropped"));
  for (const auto& event : sink.events()) {
    if (event.message != "subscription: panel notices and stub entries dropped") continue;
    ASSERT_EQ(event.fields.size(), 1u);
    EXPECT_EQ(event.fields[0].key, "dropped");
    EXPECT_EQ(event.fields[0].value, "4");
  }

  // With a server left there is nothing to explain.
  const auto with_server = read_body(body + vless("s.example", "Server"));
  EXPECT_EQ(with_server.entries.size(), 1u);
  EXPECT_FALSE(with_server.message);
}

TEST(SubscriptionBody, LargeListsKeepTheOrderOfOnePass) {
  // Big enough to be read in several runs where the machine has the cores.
  std::vector<std::string> lines;
  for (int i = 0; i < 2400; ++i) {
    const std::string host = std::string("h").append(std::to_string(i)).append(".example");
    if (i % 3 == 1) {
      lines.push_back("foo://" + host);
    } else if (i % 7 == 0) {
      lines.push_back(vless(host, std::string("剩余流量：").append(std::to_string(i))));
    } else {
      lines.push_back(vless(host, std::string("S").append(std::to_string(i))));
    }
  }
  std::string body;
  for (const auto& line : lines) body += line + "\n";
  const auto got = read_body(body);
  const LinkListResult one_pass = parse_uri_list(lines);
  EXPECT_EQ(got.entries, one_pass.entries);
  EXPECT_EQ(got.skipped, one_pass.skipped);
  EXPECT_EQ(got.entries.size(), 1371u);
  EXPECT_EQ(got.skipped.size(), 800u);
}

TEST(SubscriptionBody, HeaderValuesFillTheirFields) {
  const auto got = parse_subscription_body(vless("a.example", "A"), "upload=1; download=2; total=10; expire=0",
                                           "base64:" + b64("My provider"), " 12 ", "https://provider.example/");
  ASSERT_TRUE(got.quota);
  EXPECT_EQ(got.quota->upload, 1u);
  EXPECT_EQ(got.quota->download, 2u);
  EXPECT_EQ(got.quota->total, 10u);
  EXPECT_FALSE(got.quota->expire);
  EXPECT_EQ(got.title, "My provider");
  EXPECT_EQ(got.update_interval_hours, 12u);
  EXPECT_EQ(got.web_page_url, "https://provider.example/");

  const auto bare = parse_subscription_body("", std::nullopt, std::nullopt, "twelve", std::nullopt);
  EXPECT_FALSE(bare.quota);
  EXPECT_FALSE(bare.title);
  EXPECT_FALSE(bare.update_interval_hours);
  EXPECT_FALSE(bare.web_page_url);
}

// ---- Balancers ----

const engine::schema::YamlValue* find_path(const engine::schema::YamlValue& value, std::string_view key) {
  return value.is_mapping() ? value.find(key) : nullptr;
}

TEST(Balancer, OneUsableMemberIsAPlainEntry) {
  const std::string good = vless("a.example", "A");
  const BalancerRead read = read_balancer({"Pair", {"vless://broken", good}});
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].link, good);
  EXPECT_EQ(read.entries[0].name, "A");
  EXPECT_EQ(read.entries[0].endpoint_key.size(), 32u);
  ASSERT_EQ(read.skipped.size(), 1u);
  EXPECT_EQ(read.skipped[0].code, "balancer_member");
  EXPECT_EQ(read.skipped[0].subject, "Pair");
  EXPECT_EQ(read.skipped[0].message.rfind("balancer:Pair member: ", 0), 0u) << read.skipped[0].message;
}

TEST(Balancer, MembersThatAllFailLeaveOnlyTheirRefusals) {
  const BalancerRead read = read_balancer({"Dead", {"vless://broken", "trojan://@:0", "nonsense"}});
  EXPECT_TRUE(read.entries.empty());
  EXPECT_TRUE(read.notices.empty());
  EXPECT_EQ(codes_of(read.skipped),
            (std::vector<std::string>{"balancer_member", "balancer_member", "balancer_member"}));
  for (const auto& skipped : read.skipped) EXPECT_EQ(skipped.subject, "Dead");
}

TEST(Balancer, NoticeMembersAreDroppedAndNotCounted) {
  const std::string good = vless("a.example", "A");
  const BalancerRead read = read_balancer({"Pair", {vless("127.0.0.1", "stub"), good}});
  EXPECT_EQ(read.notices, (std::vector<std::string>{"stub"}));
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].link, good);
}

TEST(Balancer, SeveralMembersBuildOneGroupEntryKeyedByItsServers) {
  const std::string a = vless("a.example", "A");
  const std::string b = vless("b.example", "B");
  const std::string a_again = "trojan://secret@a.example:443?sni=a.example#A2";
  const BalancerRead first = read_balancer({"My LB/1", {a, b, a_again}});
  const BalancerRead second = read_balancer({"My LB/1", {b, a_again, a}});
  ASSERT_EQ(first.entries.size(), 1u);
  ASSERT_EQ(second.entries.size(), 1u);
  const SubscriptionEntry& entry = first.entries[0];
  EXPECT_EQ(entry.link, "clash-balancer://My%20LB%2F1?members=a.example:443,b.example:443");
  EXPECT_EQ(second.entries[0].link, entry.link);
  EXPECT_EQ(entry.name, "My LB/1");
  EXPECT_EQ(entry.endpoint_key, "");

  const auto doc = engine::schema::parse_yaml(entry.proxy_yaml);
  ASSERT_TRUE(doc) << entry.proxy_yaml;
  const auto* proxies = find_path(*doc, "proxies");
  ASSERT_TRUE(proxies && proxies->is_sequence());
  ASSERT_EQ(proxies->items().size(), 3u);
  const char* servers[] = {"a.example", "b.example", "a.example"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& proxy = proxies->items()[i];
    EXPECT_EQ(find_path(proxy, "name")->scalar_text(), "PROXY-" + std::to_string(i + 1));
    EXPECT_EQ(find_path(proxy, "server")->scalar_text(), servers[i]);
  }
  const auto* groups = find_path(*doc, "proxy-groups");
  ASSERT_TRUE(groups && groups->is_sequence() && groups->items().size() == 1);
  const auto& group = groups->items()[0];
  EXPECT_EQ(find_path(group, "name")->scalar_text(), "PROXY");
  EXPECT_EQ(find_path(group, "type")->scalar_text(), "url-test");
  ASSERT_EQ(find_path(group, "proxies")->items().size(), 3u);
  EXPECT_EQ(find_path(group, "proxies")->items()[2].scalar_text(), "PROXY-3");
  const auto* rules = find_path(*doc, "rules");
  ASSERT_TRUE(rules && rules->items().size() == 1);
  EXPECT_EQ(rules->items()[0].scalar_text(), "MATCH,PROXY");
}

std::string singbox_vless(std::string_view tag, std::string_view server) {
  return R"({"type":"vless","tag":")" + std::string(tag) + R"(","server":")" + std::string(server) +
         R"(","server_port":443,"uuid":")" + std::string(kUuid) + R"(","tls":{"enabled":true}})";
}

TEST(SubscriptionBody, JsonBodiesGiveLinksAndBalancers) {
  // An xray list of configurations: one with one proxy, one with two.
  const std::string xray =
      R"([{"remarks":"Solo","outbounds":[{"protocol":"trojan","tag":"t","settings":{"servers":[)"
      R"({"address":"t.example","port":443,"password":"pw"}]}}]},)"
      R"({"remarks":"Duo","outbounds":[)"
      R"({"protocol":"trojan","tag":"x","settings":{"servers":[{"address":"x.example","port":443,"password":"pw"}]}},)"
      R"({"protocol":"trojan","tag":"y","settings":{"servers":[{"address":"y.example","port":443,"password":"pw"}]}}]}])";
  const auto got = read_body(xray);
  EXPECT_EQ(got.format, SubscriptionFormat::xrayJson);
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].link.rfind("trojan://", 0), 0u) << got.entries[0].link;
  EXPECT_EQ(got.entries[0].endpoint_key.size(), 32u);
  EXPECT_EQ(got.entries[1].link, "clash-balancer://Duo?members=x.example:443,y.example:443");
  EXPECT_EQ(got.entries[1].name, "Duo");
  EXPECT_TRUE(got.skipped.empty());

  // sing-box, and as base64: the same balancer.
  const std::string singbox = R"({"outbounds":[)" + singbox_vless("a", "a.example") + "," +
                              singbox_vless("b", "b.example") + R"(,{"type":"direct","tag":"direct"}]})";
  for (const std::string& body : {singbox, wrapped(b64(singbox), 76, "\n")}) {
    const auto box = read_body(body);
    EXPECT_EQ(box.format, SubscriptionFormat::singBoxJson);
    ASSERT_EQ(box.entries.size(), 1u);
    EXPECT_EQ(box.entries[0].link.rfind("clash-balancer://", 0), 0u) << box.entries[0].link;
    EXPECT_NE(box.entries[0].link.find("?members=a.example:443,b.example:443"), std::string::npos);
  }

  // JSON that holds no configuration reads as nothing, without a message.
  const auto none = read_body(R"({"outbounds": "none"})");
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.skipped.empty());
  EXPECT_FALSE(none.message);
}

}  // namespace
}  // namespace vexo::core::subscription
