#include "core/subscription/subscription_response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "core/preset/happ_import.hpp"
#include "core/preset/preset_record.hpp"
#include "core/subscription/entry_names.hpp"
#include "engine/lib/protocols.hpp"

namespace vexo::core::subscription {
namespace {

using encoding::Base64Alphabet;

// Engine-YAML entries are proved against the engine's protocols.
const bool kRegistered = (engine::lib::register_protocols(), true);

constexpr std::string_view kUuid = "0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b";
const std::string kTelegram = "tg://proxy?server=proxy.example.com&port=443&secret=0123456789abcdef0123456789abcdef";
constexpr std::string_view kNotOffered = "subscription routing profile not offered";
constexpr std::string_view kGroupsRead = "subscription: vexo-auto-groups header read";

std::string vless(std::string_view host, std::string_view name) {
  return "vless://" + std::string(kUuid) + "@" + std::string(host) + ":443?security=tls&sni=" + std::string(host) +
         "#" + std::string(name);
}

const std::string kA = vless("a.example", "A");
const std::string kB = vless("b.example", "B");
const std::string kC = vless("c.example", "C");
const std::string kServers = kA + "\n" + kB + "\n" + kC + "\n";

std::string b64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true) {
  return encoding::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), alphabet, pad);
}

std::string profile_json(std::string_view name) {
  return R"({"Name":")" + std::string(name) +
         R"(","Geoipurl":"https://geo.example/geoip.dat","Geositeurl":"https://geo.example/geosite.dat",)"
         R"("LastUpdated":"1700000000","DirectSites":["geosite:private"],"ProxyIp":["1.2.3.0/24"],"FakeDNS":true})";
}
std::string routing_link(std::string_view json, std::string_view verb = "add") {
  return "happ://routing/" + std::string(verb) + "/" + b64(json);
}
const std::string kHomeJson = profile_json("Home routing");
const std::string kHomeLink = routing_link(kHomeJson);
const std::string kHeaderLink = routing_link(profile_json("Header routing"), "onadd");

FetchedSubscription respond(const HeaderList& headers, std::string body, bool identity_sent = false) {
  auto read = read_subscription_headers(headers, std::move(body));
  EXPECT_TRUE(read);
  if (!read) return {};
  return parse_subscription_response(*read, identity_sent);
}

std::vector<std::string> links_of(const std::vector<SubscriptionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.link);
  return out;
}

std::string groups_value(std::string_view json) { return b64(json); }

std::string one_group_doc(std::string_view name, std::string_view members) {
  return R"({"version":1,"groups":[{"name":")" + std::string(name) + R"(","members":[)" + std::string(members) + "]}]}";
}

std::vector<std::string> reasons_logged(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& event : sink.events()) {
    if (event.message != kNotOffered) continue;
    EXPECT_EQ(event.level, log::Level::Warn);
    for (const auto& field : event.fields) {
      if (field.key == "reason") out.push_back(field.value);
    }
  }
  return out;
}

TEST(SubscriptionResponse, BodyAtTheCapIsReadAndOneByteMoreFails) {
  std::string body = kServers;
  body += '#';
  body.resize(kBodyCap, 'x');  // one long comment line fills the body up to the cap
  const auto read = read_subscription_headers({}, body);
  ASSERT_TRUE(read);
  const auto got = parse_subscription_response(*read, false);
  EXPECT_EQ(links_of(got.entries), (std::vector<std::string>{kA, kB, kC}));

  body.push_back('x');
  const auto over = read_subscription_headers({}, body);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "body too large (5242881 bytes > 5242880 cap)");
}

TEST(SubscriptionResponse, DeviceNoticesEmptyTheServerPartButKeepTheDescription) {
  // One body with servers, one without (a panel notice, a refused line and
  // a messenger proxy only).
  const std::string empty_body = vless("n.example", "剩余流量：1 GB") + "\nfoo://x.example\n" + kTelegram + "\n";
  const std::string groups = groups_value(one_group_doc("Fast", R"("A","B")"));
  struct Case {
    bool max_reached, not_supported, limit, servers, identity;
    DeviceNotice expected;
  } cases[] = {
      {false, false, true, true, false, DeviceNotice::none},
      {false, false, true, true, true, DeviceNotice::none},
      {false, false, true, false, false, DeviceNotice::idRequired},
      {false, false, true, false, true, DeviceNotice::limitReached},
      {false, true, false, true, true, DeviceNotice::idRequired},
      {true, false, false, false, false, DeviceNotice::limitReached},
      {true, true, false, true, false, DeviceNotice::limitReached},
      {true, true, true, true, true, DeviceNotice::limitReached},
      {false, false, false, false, true, DeviceNotice::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max_reached << " unsupported " << c.not_supported << " limit "
                                    << c.limit << " servers " << c.servers << " identity " << c.identity);
    HeaderList headers = {{"profile-title", "Provider"},
                          {"subscription-userinfo", "upload=1; download=2; total=3"},
                          {"announce", "Hello  there"},
                          {"routing", kHomeLink},
                          {"vexo-auto-groups", groups}};
    if (c.max_reached) headers.emplace_back("x-hwid-max-devices-reached", "true");
    if (c.not_supported) headers.emplace_back("x-hwid-not-supported", " true ");
    if (c.limit) headers.emplace_back("X-Hwid-Limit", "true");
    const std::string body = c.servers ? kServers + empty_body : empty_body;
    const auto got = respond(headers, body, c.identity);
    EXPECT_EQ(got.device_notice, c.expected);
    EXPECT_EQ(got.title, "Provider");
    ASSERT_TRUE(got.quota);
    EXPECT_EQ(got.quota->total, 3u);
    EXPECT_EQ(got.announce, "Hello there");
    if (c.expected == DeviceNotice::none) {
      EXPECT_EQ(got.entries.size(), c.servers ? 3u : 0u);
      EXPECT_FALSE(got.skipped.empty());
      EXPECT_EQ(got.telegram_proxies.size(), 1u);
      EXPECT_EQ(got.message.has_value(), !c.servers);
      EXPECT_TRUE(got.routing_profile);
      EXPECT_EQ(got.groups_source, c.servers ? GroupsSource::header : GroupsSource::none);
    } else {
      EXPECT_TRUE(got.entries.empty());
      EXPECT_TRUE(got.skipped.empty());
      EXPECT_TRUE(got.telegram_proxies.empty());
      EXPECT_TRUE(got.groups.empty());
      EXPECT_FALSE(got.message);
      EXPECT_FALSE(got.routing_profile);
      EXPECT_EQ(got.groups_source, GroupsSource::none);
    }
  }
}

TEST(SubscriptionResponse, OfferedRoutingProfile) {
  const std::string name = "\u200BHome\u00A0  routing\u202E";
  const std::string json = profile_json(name);
  const std::string link = routing_link(json);
  log::set_max_level(log::Level::Info);
  log::CaptureSink sink;
  const auto got = respond({{"routing", "  " + link + "  "}}, kServers);
  ASSERT_TRUE(got.routing_profile);
  const OfferedRoutingProfile& profile = *got.routing_profile;
  EXPECT_EQ(profile.name, "Home routing");
  EXPECT_EQ(profile.fingerprint, preset::happ_profile_fingerprint(json));
  EXPECT_EQ(profile.fingerprint.size(), 64u);
  EXPECT_EQ(profile.last_updated, 1700000000);
  EXPECT_EQ(profile.geosite_url, "https://geo.example/geosite.dat");
  EXPECT_EQ(profile.geoip_dat_url, "https://geo.example/geoip.dat");
  EXPECT_EQ(profile.note_count, 1u);  // FakeDNS has no place in a preset
  const auto stored = preset::parse_preset_yaml(profile.preset_yaml);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->name, name);
  EXPECT_EQ(stored->rules.size(), 2u);
  EXPECT_EQ(stored->geosite_url, "https://geo.example/geosite.dat");
  EXPECT_FALSE(got.routing_disabled);
  EXPECT_TRUE(reasons_logged(sink).empty());

  // A blank "Geoipurl" offers no database of its own.
  const auto blank = respond(
      {{"routing", routing_link(R"({"Name":"n","Geoipurl":" ","Geositeurl":"https://g.example/s.dat"})")}}, "");
  ASSERT_TRUE(blank.routing_profile);
  EXPECT_FALSE(blank.routing_profile->geoip_dat_url);
  EXPECT_FALSE(blank.routing_profile->last_updated);
  EXPECT_EQ(blank.routing_profile->note_count, 0u);
}

TEST(SubscriptionResponse, ProfilesThatCannotBeOfferedAreLoggedWithTheirReason) {
  const std::string huge = R"({"Name":"n","Geoipurl":"","Geositeurl":"","Pad":")" + std::string(300'000, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string link;
    std::string_view reason;
  } cases[] = {
      {"another verb", "happ://routing/remove/" + b64(kHomeJson), kNotHappRouting},
      {"another scheme", "https://provider.example/routing", kNotHappRouting},
      {"not base64", "happ://routing/add/%%%", kNotDecoded},
      {"not UTF-8", "happ://routing/add/" + b64("{\"Name\":\"\xff\"}"), kNotDecoded},
      {"too big", routing_link(huge), kOverSizeCap},
      {"too big, unpadded URL-safe", "happ://routing/onadd/" + b64(huge, Base64Alphabet::UrlSafe, false), kOverSizeCap},
      {"missing keys", routing_link(R"({"Name":"n"})"), kNotValidProfile},
      {"not JSON", routing_link("{not json"), kNotValidProfile},
  };
  log::set_max_level(log::Level::Info);
  for (const auto& c : cases) {
    log::CaptureSink sink;
    const auto got = respond({{"routing", c.link}}, kServers);
    EXPECT_FALSE(got.routing_profile) << c.what;
    EXPECT_EQ(got.entries.size(), 3u) << c.what;
    EXPECT_EQ(reasons_logged(sink), (std::vector<std::string>{std::string(c.reason)})) << c.what;
  }
  // No link anywhere: nothing offered, nothing logged.
  log::CaptureSink sink;
  EXPECT_FALSE(respond({}, kServers).routing_profile);
  EXPECT_FALSE(respond({{"routing", " \t "}}, kServers).routing_profile);
  EXPECT_TRUE(reasons_logged(sink).empty());
}

TEST(SubscriptionResponse, RoutingLinesOfTheBodyAreNoServers) {
  struct Case {
    const char* what;
    HeaderList headers;
    std::string body;
    std::optional<std::string> profile;
    std::vector<std::string> links;
  } cases[] = {
      {"line among servers", {}, kA + "\n  " + kHomeLink + "  \n" + kB, "Home routing", {kA, kB}},
      {"only a routing line", {}, kHomeLink + "\n", "Home routing", {}},
      {"base64 body", {}, b64(kHomeLink + "\n" + kA + "\n"), "Home routing", {kA}},
      {"white-space header lets the body speak", {{"routing", "   "}}, kHomeLink + "\n" + kA, "Home routing", {kA}},
      {"header wins", {{"routing", kHeaderLink}}, kHomeLink + "\n" + kA, "Header routing", {kA}},
      {"the first line counts", {}, kHeaderLink + "\n" + kHomeLink + "\n" + kA, "Header routing", {kA}},
      {"an unusable line is still taken out", {}, "happ://routing/off\n" + kA, std::nullopt, {kA}},
  };
  for (const auto& c : cases) {
    const auto got = respond(c.headers, c.body);
    EXPECT_EQ(links_of(got.entries), c.links) << c.what;
    EXPECT_TRUE(got.skipped.empty()) << c.what;
    EXPECT_EQ(got.routing_profile ? std::optional<std::string>(got.routing_profile->name) : std::nullopt, c.profile)
        << c.what;
  }
}

TEST(SubscriptionResponse, RoutingSwitch) {
  const std::string groups = groups_value(one_group_doc("Fast", R"("A","B")"));
  struct Case {
    std::optional<std::string> enable;
    bool disabled;
  } cases[] = {
      {"0", true},     {"TRUE", true}, {"false", true}, {"no", true}, {" 0 ", true}, {std::nullopt, false},
      {"true", false}, {"1", false},   {" 1 ", false},  {"", false},  {" ", false},
  };
  for (const auto& c : cases) {
    HeaderList headers = {{"routing", kHomeLink}, {"vexo-auto-groups", groups}};
    if (c.enable) headers.emplace_back("routing-enable", *c.enable);
    const auto got = respond(headers, kServers);
    const std::string what = c.enable ? "\"" + *c.enable + "\"" : "absent";
    EXPECT_EQ(got.routing_disabled, c.disabled) << what;
    EXPECT_EQ(got.routing_profile.has_value(), !c.disabled) << what;
    // The provider's server groups do not depend on its routing.
    EXPECT_EQ(got.groups_source, GroupsSource::header) << what;
    ASSERT_EQ(got.groups.size(), 1u) << what;
    EXPECT_EQ(got.groups[0].members, (std::vector<std::string>{kA, kB})) << what;
  }
}

TEST(SubscriptionResponse, HeaderGroups) {
  const std::string fast = one_group_doc("Quick", R"("A","B")");
  std::string many_groups = R"({"version":1,"groups":[)";
  for (int i = 0; i < 32; ++i) many_groups += R"({"name":"g)" + std::to_string(i) + R"(","members":["A"]},)";
  many_groups += R"({"name":"late","members":["A","B"]}]})";
  std::string crowded = "";
  for (int i = 0; i < 256; ++i) crowded += "\"x" + std::to_string(i) + "\",";
  crowded += R"("A","B")";

  using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    const char* what;
    std::string value;
    Groups expected;
  } cases[] = {
      {"padded standard base64", b64(fast), {{"Quick", {kA, kB}}}},
      {"unpadded standard base64", b64(fast, Base64Alphabet::Standard, false), {{"Quick", {kA, kB}}}},
      {"padded URL-safe base64", b64(fast, Base64Alphabet::UrlSafe, true), {{"Quick", {kA, kB}}}},
      {"white space around", "  " + b64(fast) + "\t", {{"Quick", {kA, kB}}}},
      {"names differing in white space only",
       b64(R"({"version":1,"groups":[{"name":"Fast  lane","members":["A","B"]},)"
           R"({"name":" Fast\tlane ","members":["B","C"]}]})"),
       {{"Fast lane", {kA, kB}}}},
      {"one server named twice", b64(one_group_doc("Twice", R"("A","A")")), {}},
      {"one known server", b64(one_group_doc("Alone", R"("A","nobody")")), {}},
      {"order and repeats", b64(one_group_doc("Mixed", R"("C","nobody","A","C")")), {{"Mixed", {kC, kA}}}},
      {"an empty name", b64(one_group_doc(" \t", R"("A","B")")), {}},
      {"a long name is cut",
       b64(one_group_doc(std::string(70, 'n'), R"("A","B")")),
       {{std::string(64, 'n'), {kA, kB}}}},
      {"only 32 groups are read", b64(many_groups), {}},
      {"only 256 members are looked up", b64(one_group_doc("Crowded", crowded)), {}},
      {"another version", b64(R"({"version":2,"groups":[{"name":"Fast","members":["A","B"]}]})"), {}},
      {"no version", b64(R"({"groups":[{"name":"Fast","members":["A","B"]}]})"), {}},
      {"not JSON", b64("Fast=A,B"), {}},
      {"not base64", "Fast: A, B", {}},
      {"too long", b64(fast) + std::string(65'536, ' ') + "x", {}},
      {"empty", "  ", {}},
  };
  for (const auto& c : cases) {
    const auto got = respond({{"vexo-auto-groups", c.value}}, kServers);
    Groups groups;
    for (const auto& group : got.groups) {
      groups.emplace_back(group.name, group.members);
      EXPECT_EQ(group.id, server_group_id(group.name)) << c.what;
    }
    EXPECT_EQ(groups, c.expected) << c.what;
    EXPECT_EQ(got.groups_source, c.expected.empty() ? GroupsSource::none : GroupsSource::header) << c.what;
  }
  // The padded form is the case that matters: make sure the fixture has padding.
  EXPECT_TRUE(b64(fast).ends_with("==")) << b64(fast);
}

TEST(SubscriptionResponse, HeaderGroupsReplaceTheGroupsOfAnEngineYamlBody) {
  ASSERT_TRUE(kRegistered);
  const std::string body = R"(proxies:
  - {name: A, type: trojan, server: a.example, port: 443, password: pa}
  - {name: B, type: trojan, server: b.example, port: 443, password: pb}
  - {name: C, type: trojan, server: c.example, port: 443, password: pc}
proxy-groups:
  - {name: Europe, type: url-test, proxies: [A, B]}
)";
  const auto plain = respond({}, body);
  EXPECT_EQ(plain.format, SubscriptionFormat::clashYaml);
  ASSERT_EQ(plain.entries.size(), 3u);
  ASSERT_EQ(plain.groups.size(), 1u);
  EXPECT_EQ(plain.groups[0].name, "Europe");
  EXPECT_EQ(plain.groups_source, GroupsSource::clashYaml);

  const auto replaced = respond({{"vexo-auto-groups", b64(one_group_doc("Fast", R"("B","C")"))}}, body);
  EXPECT_EQ(replaced.groups_source, GroupsSource::header);
  ASSERT_EQ(replaced.groups.size(), 1u);
  EXPECT_EQ(replaced.groups[0].name, "Fast");
  EXPECT_EQ(replaced.groups[0].members, (std::vector<std::string>{plain.entries[1].link, plain.entries[2].link}));

  // A header that yields no group leaves the body's groups in place.
  const auto kept = respond({{"vexo-auto-groups", b64(one_group_doc("Fast", R"("B","nobody")"))}}, body);
  EXPECT_EQ(kept.groups_source, GroupsSource::clashYaml);
  EXPECT_EQ(kept.groups, plain.groups);
}

TEST(SubscriptionResponse, HeaderGroupsLogTheirCounts) {
  log::set_max_level(log::Level::Info);
  log::CaptureSink sink;
  const std::string doc = R"({"version":1,"groups":[{"name":"Fast","members":["A","B","ghost"]},)"
                          R"({"name":"Slow","members":["C","phantom"]}]})";
  const auto got = respond({{"vexo-auto-groups", b64(doc)}}, kServers);
  ASSERT_EQ(got.groups.size(), 1u);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& event : sink.events()) {
    if (event.message != kGroupsRead) continue;
    for (const auto& field : event.fields) fields.emplace_back(field.key, field.value);
  }
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"read", "2"}, {"shown", "1"}, {"dropped", "1"}, {"members_unknown", "2"}}));

  // A header that cannot be read is ignored without a word.
  sink.clear();
  respond({{"vexo-auto-groups", "%%%"}}, kServers);
  EXPECT_FALSE(sink.contains(kGroupsRead));
}

TEST(SubscriptionResponse, TitleFallsBackToTheFileName) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> title;
  } cases[] = {
      {{{"content-disposition", R"(attachment; filename="My Sub.yaml")"}}, "My Sub"},
      {{{"Content-Disposition", "attachment; filename*=UTF-8''Caf%C3%A9.txt; filename=\"x.txt\""}}, "Café"},
      {{{"content-disposition", "attachment; filename=config.yaml"}}, std::nullopt},
      {{{"profile-title", "Provider"}, {"content-disposition", R"(attachment; filename="My Sub.yaml")"}}, "Provider"},
      {{{"profile-title", "base64:" + b64("Provider")}}, "Provider"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = respond(c.headers, kServers);
    EXPECT_EQ(got.title, c.title) << (c.title ? *c.title : "none");
  }
}

}  // namespace
}  // namespace vexo::core::subscription
