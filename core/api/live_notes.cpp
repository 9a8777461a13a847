// The live network functions that read and keep notes: the trusted LAN
// networks, the current network, and what the last connect left in the
// engine adapter (routing gaps, rule providers that failed to load). See
// api_impl_live.hpp.

#include "core/bridge/api_impl.hpp"
#include "core/clash_adapter/load_errors.hpp"
#include "core/lan_trust/lan_trust.hpp"
#include "core/wrapper/preset_config.hpp"

namespace vexo::bridge::api {

namespace records = core::records;
namespace wrapper = core::wrapper;

namespace {

SourceRole role_of(wrapper::GapKind kind) {
  switch (kind) {
    case wrapper::GapKind::CountryDatabase:
      return SourceRole::Geoip;
    case wrapper::GapKind::Geosite:
      return SourceRole::Geosite;
    case wrapper::GapKind::RuleList:
      return SourceRole::List;
    case wrapper::GapKind::GeoipDat:
      return SourceRole::GeoipDat;
  }
  return SourceRole::Geoip;
}

RoutingGaps to_api(wrapper::RoutingGaps gaps) {
  RoutingGaps out;
  for (auto& gap : gaps.gaps) out.missing_sources.push_back({std::move(gap.url), role_of(gap.kind)});
  out.issues = std::move(gaps.skipped);
  for (auto& item : gaps.rule_sets) out.details.push_back({std::move(item.name), std::move(item.key)});
  return out;
}

}  // namespace

// The trust comes from the second argument; the network's own flag is not
// stored.
ApiResult<void, WgError> Impl<id::set_lan_network_trusted>::call(LanNetwork network, bool trusted) {
  auto written = core::lan_trust::set_network_trusted(
      records::Stored{std::move(network.id), std::move(network.router), network.wifi}, trusted);
  if (!written) return std::unexpected(WgError::PresetParse("trusted networks: " + written.error().to_string()));
  return {};
}

std::vector<LanNetwork> Impl<id::lan_trusted_networks>::call() {
  std::vector<LanNetwork> out;
  for (auto& listed : core::lan_trust::lan_trusted_networks()) {
    out.push_back({std::move(listed.id), std::move(listed.router), listed.wifi, listed.trusted});
  }
  return out;
}

// The current network is not identified here; the UI treats it as unknown.
std::optional<LanNetwork> Impl<id::lan_current_network>::call() { return std::nullopt; }

std::optional<RoutingGaps> Impl<id::take_routing_gaps>::call() {
  auto gaps = wrapper::take_routing_gaps();
  if (!gaps) return std::nullopt;
  return to_api(*std::move(gaps));
}

std::vector<std::string> Impl<id::rule_provider_load_failures>::call() {
  return core::clash_adapter::rule_provider_load_failures();
}

}  // namespace vexo::bridge::api
