/*
 * Filters, folds and builds lists of kill switch specs without keeping any state beyond one
 * constant table of LAN networks. Spec lists that are narrowed come in by value and are handed
 * back with their order kept. The LAN table feeds lan_in_permit_specs, whose names carry the
 * prefix that is_lan_in_permit_name later looks for, so table and name test must change together.
 */
#include "core/records/kill_switch_filters.hpp"

#include <algorithm>
#include <limits>

namespace vexo::core::records {

std::string_view name(NetworkProfile v) {
  switch (v) {
    case NetworkProfile::Public:
      return "public";
    case NetworkProfile::Private:
      return "private";
    case NetworkProfile::Domain:
      return "domain";
    case NetworkProfile::Unknown:
      break;
  }
  // Unknown leaves the switch and lands here, as would a value outside the enumerators, so the
  // function returns a text for any input.
  return "unknown";
}

std::uint64_t max_block_weight(std::span<const KillSwitchFilterSpec> specs, std::uint64_t start) {
  for (const auto& spec : specs) {
    if (spec.is_block) start = std::max(start, spec.weight);
  }
  return start;
}

std::uint64_t min_permit_weight(std::span<const KillSwitchFilterSpec> specs, std::uint64_t start) {
  for (const auto& spec : specs) {
    if (!spec.is_block) start = std::min(start, spec.weight);
  }
  return start;
}

// Each fold starts from the first spec of its kind and runs over the rest. For block 1, permit
// 200, block 200 the heaviest block is 200 and the lightest permit 200, and 200 < 200 fails.
bool permits_outweigh_blocks(std::span<const KillSwitchFilterSpec> specs) {
  std::uint64_t heaviest_block = 0;
  auto first_block = std::ranges::find_if(specs, &KillSwitchFilterSpec::is_block);
  if (first_block != specs.end()) {
    // When the first block is the last spec this span is empty, and the fold returns the starting
    // weight.
    heaviest_block = max_block_weight(std::span(first_block + 1, specs.end()), first_block->weight);
  }
  std::uint64_t lightest_permit = std::numeric_limits<std::uint64_t>::max();
  auto first_permit = std::ranges::find_if(specs, [](const KillSwitchFilterSpec& s) { return !s.is_block; });
  if (first_permit != specs.end()) {
    lightest_permit = min_permit_weight(std::span(first_permit + 1, specs.end()), first_permit->weight);
  }
  return heaviest_block < lightest_permit;
}

std::vector<KillSwitchFilterSpec> select_tun_specs(std::vector<KillSwitchFilterSpec> specs) {
  std::erase_if(specs, [](const KillSwitchFilterSpec& s) { return !s.name.starts_with("tun-"); });
  return specs;
}

std::vector<KillSwitchFilterSpec> specs_not_installed(std::vector<KillSwitchFilterSpec> specs,
                                                      const InstalledFilters& installed) {
  // Only the table is consulted, so two specs sharing a name that is not installed both stay.
  std::erase_if(specs, [&](const KillSwitchFilterSpec& s) { return installed.contains(s.name); });
  return specs;
}

std::span<const LanNetworkEntry> lan_proxy_networks() {
  // Static storage keeps the returned span valid after the call; a plain local array would leave
  // it dangling.
  static const std::array<LanNetworkEntry, 4> entries{{
      {"proxy-lan-in-10", {10, 0, 0, 0}, 8},
      {"proxy-lan-in-172", {172, 16, 0, 0}, 12},
      {"proxy-lan-in-192", {192, 168, 0, 0}, 16},
      {"proxy-lan-in-169", {169, 254, 0, 0}, 16},
  }};
  return entries;
}

std::vector<KillSwitchFilterSpec> lan_in_permit_specs(std::span<const LanNetworkEntry> entries, std::uint16_t port) {
  constexpr std::uint8_t kTcp = 6;
  // Above the blocks, like every other permit of the kill switch.
  constexpr std::uint64_t kPermitWeight = 128;
  std::vector<KillSwitchFilterSpec> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    // All three conditions must hold at once, so a permit opens just this port, over TCP, to one
    // network. The tests compare the conditions as a vector, which makes their order matter.
    out.push_back(KillSwitchFilterSpec{
        .conditions = {IpProtocolCondition{kTcp}, LocalPortCondition{port},
                       RemoteIpv4NetworkCondition{entry.network, entry.prefix_length}},
        .name = entry.name,
        .weight = kPermitWeight,
        .is_block = false,
        .layer = FilterLayer::InboundV4,
    });
  }
  return out;
}

bool is_lan_in_permit_name(std::string_view name) { return name.starts_with("proxy-lan-in-"); }

bool is_lan_permit_name(std::string_view name) { return name.starts_with("lan-"); }

std::vector<std::string> installed_names_passing(const InstalledFilters& installed,
                                                 const std::function<bool(std::string_view)>& test) {
  std::vector<std::string> out;
  for (const auto& [name, id] : installed) {
    // Copying the key lets the caller erase the table entry and still use the name. An empty
    // `test` would throw std::bad_function_call at the first entry.
    if (test(name)) out.push_back(name);
  }
  return out;
}

}  // namespace vexo::core::records
