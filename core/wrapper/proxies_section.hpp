#pragma once
// The server side of a connect as every configuration builder takes it
// (ZaviraSource), and the sections all of them share: the proxies with the
// one group, the server host names and the "tun" mapping.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/auto_group/auto_yaml.hpp"
#include "core/awg_params/awg_params.hpp"
#include "core/records/wg_error.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "core/wrapper/dns_steps.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::wrapper {

using records::WgError;

// One WireGuard peer, as parsed from its configuration text.
struct WireGuardSource {
  wg_conf_parser::WgConfInfo peer;
  std::optional<awg_params::AwgParams> awg;
};
// An engine configuration or proxy list given as text.
struct EngineYamlSource {
  std::string text;
};
// Several servers under one group: member proxy mappings and, for an
// automatic group, its key, preferred member and allowed names.
struct BalancerSource {
  std::vector<YamlValue> members;
  std::optional<auto_group::AutoGroupSpec> auto_group;
};
using ZaviraSource = std::variant<WireGuardSource, EngineYamlSource, BalancerSource>;

// The one outbound every connect carries its traffic through.
inline constexpr std::string_view kProxyName = "PROXY";

struct ProxiesSection {
  std::vector<YamlValue> proxies;
  std::optional<YamlValue> group;  // balancers only
};

// A WireGuard or engine-YAML source gives one proxy named "PROXY"; a
// balancer its members under the group "PROXY". Refusals: PresetParse
// "clash yaml: <reader's message>", "clash yaml missing proxies", "clash
// proxy is not a mapping", "balancer member missing name";
// MultiProxyNotSupported when "proxies" holds other than one item; the
// WireGuard proxy's own refusal of an endpoint it cannot split.
std::expected<ProxiesSection, WgError> config_proxies_section(const ZaviraSource& source);

// The endpoint host of a peer; the "server" of an engine YAML's first proxy
// (none when it does not read); the "server" of each balancer member that
// has one.
std::vector<std::string> config_server_names(const ZaviraSource& source);

// "enable", "stack" "system", "device-id" "VexoWGRouting", "mtu" 1380,
// "route-all", "dns-hijack" ["any:53"].
YamlValue config_tun_section();

// Every mapping repaired (heal_share_link) and given its WireGuard
// resolvers (dns_policy::wireguard_dns_entries); other items left as they are.
std::vector<YamlValue> finish_config_proxies(std::vector<YamlValue> proxies, const preset::PresetRecord* preset,
                                             const DnsInputs& inputs);

}  // namespace vexo::core::wrapper
