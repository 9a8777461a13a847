// Every configuration the builders write must load in the engine: a text
// the engine refuses would fail the connect after all.

#include <gtest/gtest.h>

#include "core/wrapper/dns_steps.hpp"
#include "core/wrapper/other_configs.hpp"
#include "core/wrapper/preset_config.hpp"
#include "core/wrapper/run_settings.hpp"
#include "core/wrapper/wrapper_test_support.hpp"
#include "engine/lib/load.hpp"

namespace vexo::core::wrapper {
namespace {

using records::PresetRule;
using records::RuleAction;
using namespace testing;

// A preset with every kind of entry, every geo file usable, the AI services
// and host entries on.
std::string full_preset_config(const ZaviraSource& source, bool tun) {
  const std::string list = "https://lists.example/ads.txt";
  preset::PresetRecord p;
  p.geoip_url = "https://geo.example/Country.mmdb";
  p.geosite_url = "https://geo.example/geosite.dat";
  p.geoip_dat_url = "https://geo.example/geoip.dat";
  // With IP rules in the preset, this also brings in the second pass of those rules after the
  // resolving rule.
  p.resolve_unmatched = true;
  // Takes effect only together with the ai_experiment argument, passed as true below.
  p.dns.ai_via_comss = true;
  p.dns.hosts = {{"router.lan", "192.168.1.1"}};
  // The entries cover the different rule kinds. "!Ads@cn" is looked up as the category "ads" and
  // "RU" as the tag "ru", so the fake geo data below uses those reduced names.
  p.rules = {{"geosite:!Ads@cn", RuleAction::Block},
             {"geoip:RU", RuleAction::Direct},
             {"10.0.0.0/8", RuleAction::Direct},
             {"2001:db8::/32", RuleAction::Direct},
             {"example.com", RuleAction::Proxy},
             {"full:www.example.org", RuleAction::Direct},
             {"keyword:track", RuleAction::Block},
             {"regexp:^ad[0-9]+\\.", RuleAction::Block},
             {list, RuleAction::Block},
             {"game.exe", RuleAction::Direct},
             {"port:6881-6889", RuleAction::Block},
             {"nodot", RuleAction::Block}};
  FakeGeo geo;
  // Keys are the number of the GeoFileKind, a bar and the URL: 0 is the country database, 1 the
  // geosite file.
  geo.files["0|" + p.geoip_url] = "/cache/country.mmdb";
  geo.files["1|" + p.geosite_url] = "/cache/geosite.dat";
  geo.categories["/cache/geosite.dat"] = {"ads"};
  geo.lists[list] = RuleListSlot{"/cache/ads.mrs", rule_set::RuleSetBehavior::Domain, rule_set::RuleSetFormat::Mrs};
  // The closing true is tags_known. The Ipcidr slot makes the tag usable, so its rule is written
  // rather than left as a gap.
  geo.tags["ru"] = GeoipTagAnswer{
      RuleListSlot{"/cache/ru.txt", rule_set::RuleSetBehavior::Ipcidr, rule_set::RuleSetFormat::Text}, true};
  DnsInputs dns;
  dns.default_dns.direct = {"192.0.2.53"};
  auto built = build_preset_config(p, source, tun, 7890, dns, true, geo.lookups());
  EXPECT_TRUE(built) << built.error().display();
  // A successful build stores its gaps in a process-wide slot; emptying it keeps them from
  // reaching other tests.
  take_routing_gaps();
  // After a failed build the empty text stops the test at its ASSERT_FALSE, before the engine sees
  // it.
  return built ? *built : std::string();
}

std::string unwrap(std::expected<std::string, records::WgError> text) {
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a text.
  EXPECT_TRUE(text) << text.error().display();
  return text ? *text : std::string();
}

TEST(Loadable, EveryBuiltConfigurationLoads) {
  WireGuardSource awg = wireguard_source();
  awg.peer.persistent_keepalive = 25;
  awg.peer.mtu = 1280;
  awg.peer.dns = {"1.1.1.1"};
  awg.awg = awg_params::AwgParams{};
  awg.awg->jc = 4;
  awg.awg->jmin = 40;
  awg.awg->jmax = 70;
  awg.awg->h1 = "1234";
  BalancerSource automatic = balancer_source();
  // Prefers member "a" and sets no restriction on the members, unlike the group test that passes a
  // list.
  automatic.auto_group = auto_group::AutoGroupSpec{"key-1", "a", std::nullopt};
  const records::ProbeTarget probes[] = {{"A", yaml_source("x").text}, {"B", yaml_source("y").text}};
  const std::vector<std::string> corp_dns = {"10.1.1.1", "tls://dns.corp.example"};
  // Kept in a variable because the pins and LAN cases rewrite this same finished text.
  const std::string passthrough = unwrap(build_clash_config_for_yaml(yaml_source(), true, 7890, DnsInputs{}));
  // The colon in the password has a meaning in YAML and in user:password pairs, so this also tries
  // a credential that needs care when written.
  LanSettings lan{records::LanProxyMode::Always, true, records::LanProxyAuth{"user", "p:ss"}};

  // All texts are built while this array is filled, before the first one is loaded.
  const std::pair<const char*, std::string> cases[] = {
      {"preset, WireGuard", full_preset_config(wireguard_source(), true)},
      {"preset, AmneziaWG, no tun", full_preset_config(awg, false)},
      {"preset, engine YAML", full_preset_config(yaml_source(), true)},
      {"preset, balancer", full_preset_config(balancer_source(), true)},
      {"preset, automatic group", full_preset_config(automatic, true)},
      {"passthrough, WireGuard", unwrap(build_clash_config_for_yaml(wireguard_source(), false, 7890, DnsInputs{}))},
      {"passthrough, engine YAML", passthrough},
      {"passthrough, balancer", unwrap(build_clash_config_for_yaml(balancer_source(), true, 7890, DnsInputs{}))},
      {"passthrough, automatic group", unwrap(build_clash_config_for_yaml(automatic, true, 7890, DnsInputs{}))},
      {"corporate only", unwrap(build_corporate_only_config(7890, corp_dns))},
      {"throw-away", unwrap(ephemeral_engine_config(probes))},
      {"server pins", server_pins::write_server_pins(passthrough, {{"ss.example.net", {"192.0.2.7", "2001:db8::7"}}})},
      {"LAN proxy", apply_lan_settings_to_config(passthrough, lan)},
      {"LAN proxy never", apply_lan_settings_to_config(passthrough, LanSettings{})},
  };
  for (const auto& [name, text] : cases) {
    // An empty text ends the whole test, while a load failure below is reported with its text and
    // the loop goes on to the next case.
    ASSERT_FALSE(text.empty()) << name;
    auto loaded = engine::lib::load_config(engine::config::ConfigText{text});
    EXPECT_TRUE(loaded) << name << ": " << loaded.error().display() << "\n" << text;
  }
}

}  // namespace
}  // namespace vexo::core::wrapper
