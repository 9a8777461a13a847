/*
 * Builds a table of weighted block and permit filters, converts each row to the platform's form
 * and installs it through a packet-filter backend. Phase one opens the engine and yields the
 * KillSwitch that phase two and the LAN updates then work on. They share its map from filter name
 * to id, which decides what is skipped as already present and what can be deleted. A failure in
 * phase one closes the engine, while a failure in a later step leaves it open with the rows that
 * are already in.
 */
#include "core/kill_switch/kill_switch.hpp"

#include <utility>

#include "core/kill_switch/platform_filters.hpp"
#include "base/log/log.hpp"
#include "platform/packet_filter.hpp"

namespace vexo::core::kill_switch {
namespace {

constexpr log::Logger kLog{"vexo_wg_core::kill_switch"};

using records::FilterLayer;
using records::KillSwitchFilterSpec;

constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpv6 = 58;
// The blocks weigh least, so a packet that a permit matches is admitted before the blocks are
// reached. A new permit needs a weight above 0, since phase one refuses a table that breaks this
// relation.
constexpr std::uint64_t kBlockWeight = 0;
constexpr std::uint64_t kLoopbackWeight = 16;
constexpr std::uint64_t kDhcpWeight = 32;
constexpr std::uint64_t kOwnAppWeight = 64;
// Also a selection key: update_kill_switch_lan_out_permits picks its rows by this value, so no row
// of another kind may share it.
constexpr std::uint64_t kLanWeight = 128;
constexpr std::uint64_t kTunWeight = 256;

constexpr std::array<std::uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The bytes not listed are zero. The rows that use this address and the multicast one add the
// prefix length, giving fe80::/10 and ff00::/8.
constexpr std::array<std::uint8_t, 16> kIpv6LinkLocal{0xfe, 0x80};
constexpr std::array<std::uint8_t, 16> kIpv6Multicast{0xff};

KillSwitchFilterSpec ks_spec(std::string name, FilterLayer layer, bool block, std::uint64_t weight,
                             std::vector<records::FilterCondition> conditions) {
  return KillSwitchFilterSpec{std::move(conditions), std::move(name), weight, block, layer};
}

// Adds `spec` and records it; the map learns a filter only once it is in.
std::expected<void, std::string> ks_add_recorded(KillSwitch& ks, const KillSwitchFilterSpec& spec) {
  auto* backend = ks.backend();
  if (backend == nullptr) return std::unexpected(std::string("engine not open"));
  auto id = backend->add_filter(packet_filter_spec(spec));
  if (!id) return std::unexpected(id.error());
  // The name is the key, so a second filter under the same name would overwrite the first one's id
  // and leave that filter out of reach of a delete. Phase two therefore skips names already
  // present, and the LAN updates delete theirs before adding.
  ks.installed()[spec.name] = *id;
  return {};
}

// Deletes the filters whose names pass `test`. A name leaves the map only
// once its filter is deleted: a failed delete keeps it, so the next update
// tries again instead of leaving the filter installed and forgotten.
std::expected<void, std::string> ks_remove_named(KillSwitch& ks, const std::function<bool(std::string_view)>& test) {
  auto* backend = ks.backend();
  if (backend == nullptr) return std::unexpected(std::string("engine not open"));
  for (const auto& name : records::installed_names_passing(ks.installed(), test)) {
    const auto at = ks.installed().find(name);
    auto deleted = backend->delete_filter(at->second);
    // Stops at the first failure. If the second of four deletes fails, the first name is already
    // gone from the map, and the failed one and the two after it stay for the next call.
    if (!deleted) return std::unexpected(deleted.error());
    ks.installed().erase(at);
  }
  return {};
}

}  // namespace

// ---- KillSwitch ----

KillSwitch::KillSwitch(std::shared_ptr<platform::PacketFilterBackend> backend) : backend_(std::move(backend)) {}

KillSwitch::~KillSwitch() { close(); }

KillSwitch::KillSwitch(KillSwitch&& other) noexcept
    : backend_(std::move(other.backend_)), installed_(std::move(other.installed_)) {
  other.backend_.reset();
  // A moved-from map is valid but its content is unspecified, so it is cleared to make sure the
  // source lists no filters that now belong to this object.
  other.installed_.clear();
}

KillSwitch& KillSwitch::operator=(KillSwitch&& other) noexcept {
  // Without this test a self-assignment would close its own engine and lose every filter.
  if (this != &other) {
    // The engine held so far is closed before its pointer is overwritten; otherwise its filters
    // would no longer have a KillSwitch to close them.
    close();
    backend_ = std::move(other.backend_);
    installed_ = std::move(other.installed_);
    other.backend_.reset();
    other.installed_.clear();
  }
  return *this;
}

void KillSwitch::close() {
  // backend_ is emptied before the engine is closed, so a repeated close, or the destructor after
  // an explicit one, finds null and closes nothing twice. The ids mean nothing without the engine,
  // so the map is cleared in either case.
  if (auto backend = std::exchange(backend_, nullptr)) backend->close_engine();
  installed_.clear();
}

// ---- Conversion to the platform's form ----

platform::PacketFilterLayer packet_filter_layer(records::FilterLayer layer) {
  // There is no default case, which lets a compiler warn about an enumerator without a mapping.
  // The return after the switch is reached only by a value that no case matches.
  switch (layer) {
    case FilterLayer::OutboundV4:
      return platform::PacketFilterLayer::ConnectV4;
    case FilterLayer::OutboundV6:
      return platform::PacketFilterLayer::ConnectV6;
    case FilterLayer::InboundV4:
      return platform::PacketFilterLayer::RecvAcceptV4;
    case FilterLayer::InboundV6:
      return platform::PacketFilterLayer::RecvAcceptV6;
  }
  return platform::PacketFilterLayer::ConnectV4;
}

namespace {

platform::PfIpv4Network ks_ipv4_network(bool remote, const std::array<std::uint8_t, 4>& address,
                                        std::uint8_t prefix_length) {
  const std::uint32_t host = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                             (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
  return platform::PfIpv4Network{remote, host, platform::ipv4_prefix_mask(prefix_length)};
}

// Maps each condition kind to its platform counterpart. In ports and networks the leading bool
// means the remote end: true for remote, false for local. A new kind in the variant needs its own
// overload here, or std::visit does not compile.
struct KsConditionVisitor {
  platform::PacketFilterCondition operator()(const records::IpProtocolCondition& c) const {
    return platform::PfProtocol{c.protocol};
  }
  platform::PacketFilterCondition operator()(const records::LocalPortCondition& c) const {
    return platform::PfPort{false, c.port};
  }
  platform::PacketFilterCondition operator()(const records::RemotePortCondition& c) const {
    return platform::PfPort{true, c.port};
  }
  platform::PacketFilterCondition operator()(const records::RemoteIpv4NetworkCondition& c) const {
    return ks_ipv4_network(true, c.address, c.prefix_length);
  }
  platform::PacketFilterCondition operator()(const records::LocalIpv4NetworkCondition& c) const {
    return ks_ipv4_network(false, c.address, c.prefix_length);
  }
  platform::PacketFilterCondition operator()(const records::RemoteIpv6NetworkCondition& c) const {
    return platform::PfIpv6Network{true, c.address, c.prefix_length};
  }
  platform::PacketFilterCondition operator()(const records::LocalIpv6NetworkCondition& c) const {
    return platform::PfIpv6Network{false, c.address, c.prefix_length};
  }
  // The interface number goes through unchanged, so the caller of phase two has to pass the value
  // the platform's backend expects; the Linux tests pass the index from if_nametoindex.
  platform::PacketFilterCondition operator()(const records::LocalInterfaceCondition& c) const {
    return platform::PfLocalInterface{c.luid};
  }
  // Nothing is carried over here: telling which traffic belongs to this program is left to the
  // backend.
  platform::PacketFilterCondition operator()(const records::OwnApplicationCondition&) const {
    return platform::PfOwnApplication{};
  }
};

}  // namespace

platform::PacketFilterCondition packet_filter_condition(const records::FilterCondition& condition) {
  return std::visit(KsConditionVisitor{}, condition);
}

platform::PacketFilterSpec packet_filter_spec(const records::KillSwitchFilterSpec& spec) {
  platform::PacketFilterSpec out;
  out.conditions.reserve(spec.conditions.size());
  for (const auto& c : spec.conditions) out.conditions.push_back(packet_filter_condition(c));
  out.name = spec.name;
  out.weight = spec.weight;
  out.block = spec.is_block;
  out.layer = packet_filter_layer(spec.layer);
  return out;
}

// ---- The table ----

std::vector<KillSwitchFilterSpec> build_kill_switch_filters(bool lan, bool tun, std::uint64_t tun_luid) {
  using records::LocalIpv4NetworkCondition;
  using records::LocalIpv6NetworkCondition;
  using records::RemoteIpv4NetworkCondition;
  using records::RemoteIpv6NetworkCondition;
  const std::array<std::uint8_t, 4> loopback4{127, 0, 0, 0};
  std::vector<KillSwitchFilterSpec> specs;
  // An empty condition list matches everything on its layer, so these four rows catch whatever no
  // heavier row admits. Each layer needs its own, as a filter sits on a single layer.
  specs.push_back(ks_spec("block-all-out-v4", FilterLayer::OutboundV4, true, kBlockWeight, {}));
  specs.push_back(ks_spec("block-all-out-v6", FilterLayer::OutboundV6, true, kBlockWeight, {}));
  specs.push_back(ks_spec("block-all-in-v4", FilterLayer::InboundV4, true, kBlockWeight, {}));
  specs.push_back(ks_spec("block-all-in-v6", FilterLayer::InboundV6, true, kBlockWeight, {}));
  const std::vector<records::FilterCondition> loop4{LocalIpv4NetworkCondition{loopback4, 8},
                                                    RemoteIpv4NetworkCondition{loopback4, 8}};
  const std::vector<records::FilterCondition> loop6{LocalIpv6NetworkCondition{kIpv6Loopback, 128},
                                                    RemoteIpv6NetworkCondition{kIpv6Loopback, 128}};
  specs.push_back(ks_spec("loopback-out-v4", FilterLayer::OutboundV4, false, kLoopbackWeight, loop4));
  specs.push_back(ks_spec("loopback-out-v6", FilterLayer::OutboundV6, false, kLoopbackWeight, loop6));
  specs.push_back(ks_spec("loopback-in-v4", FilterLayer::InboundV4, false, kLoopbackWeight, loop4));
  specs.push_back(ks_spec("loopback-in-v6", FilterLayer::InboundV6, false, kLoopbackWeight, loop6));
  // Conditions of different kinds must hold together: UDP from port 68 to 67 passes, while UDP
  // from port 5353 to 67 misses the local port and falls through to the block.
  specs.push_back(
      ks_spec("dhcp-out-v4", FilterLayer::OutboundV4, false, kDhcpWeight,
              {records::IpProtocolCondition{kUdp}, records::LocalPortCondition{68}, records::RemotePortCondition{67}}));
  specs.push_back(ks_spec("dhcp-in-v4", FilterLayer::InboundV4, false, kDhcpWeight,
                          {records::IpProtocolCondition{kUdp}, records::LocalPortCondition{68}}));
  // IPv6 neighbour discovery (router solicitation and advertisement,
  // neighbour solicitation and advertisement), which IPv6 needs on the link
  // as IPv4 needs ARP; the ICMP type stands in the local-port condition, as
  // the filtering platform keeps it.
  const std::vector<records::FilterCondition> neighbour_discovery{
      records::IpProtocolCondition{kIcmpv6}, records::LocalPortCondition{133}, records::LocalPortCondition{134},
      records::LocalPortCondition{135}, records::LocalPortCondition{136}};
  // A packet has a single ICMP type, so the four conditions of the same kind can only be met as
  // alternatives: protocol 58 together with any one of 133 to 136.
  specs.push_back(ks_spec("ndp-out-v6", FilterLayer::OutboundV6, false, kDhcpWeight, neighbour_discovery));
  specs.push_back(ks_spec("ndp-in-v6", FilterLayer::InboundV6, false, kDhcpWeight, neighbour_discovery));
  // This program is admitted for outbound traffic only. Connections coming in to the LAN proxy
  // need the separate permits of build_proxy_lan_permits.
  specs.push_back(
      ks_spec("own-app-out-v4", FilterLayer::OutboundV4, false, kOwnAppWeight, {records::OwnApplicationCondition{}}));
  specs.push_back(
      ks_spec("own-app-out-v6", FilterLayer::OutboundV6, false, kOwnAppWeight, {records::OwnApplicationCondition{}}));
  if (lan) {
    specs.push_back(ks_spec("lan-10-out", FilterLayer::OutboundV4, false, kLanWeight,
                            {RemoteIpv4NetworkCondition{{10, 0, 0, 0}, 8}}));
    specs.push_back(ks_spec("lan-172-out", FilterLayer::OutboundV4, false, kLanWeight,
                            {RemoteIpv4NetworkCondition{{172, 16, 0, 0}, 12}}));
    specs.push_back(ks_spec("lan-192-out", FilterLayer::OutboundV4, false, kLanWeight,
                            {RemoteIpv4NetworkCondition{{192, 168, 0, 0}, 16}}));
    specs.push_back(ks_spec("lan-fe80-out-v6", FilterLayer::OutboundV6, false, kLanWeight,
                            {RemoteIpv6NetworkCondition{kIpv6LinkLocal, 10}}));
    specs.push_back(ks_spec("lan-multicast-out-v6", FilterLayer::OutboundV6, false, kLanWeight,
                            {RemoteIpv6NetworkCondition{kIpv6Multicast, 8}}));
  }
  // tun_luid is read only here, so callers that pass `tun` as false can give 0.
  if (tun) {
    const std::vector<records::FilterCondition> on_tun{records::LocalInterfaceCondition{tun_luid}};
    specs.push_back(ks_spec("tun-out-v4", FilterLayer::OutboundV4, false, kTunWeight, on_tun));
    specs.push_back(ks_spec("tun-out-v6", FilterLayer::OutboundV6, false, kTunWeight, on_tun));
    specs.push_back(ks_spec("tun-in-v4", FilterLayer::InboundV4, false, kTunWeight, on_tun));
    specs.push_back(ks_spec("tun-in-v6", FilterLayer::InboundV6, false, kTunWeight, on_tun));
  }
  return specs;
}

std::vector<KillSwitchFilterSpec> build_proxy_lan_permits(std::uint16_t port) {
  return records::lan_in_permit_specs(records::lan_proxy_networks(), port);
}

// ---- Install phases ----

bool network_profile_at_install(records::AllowLanMode mode, const NetworkProfileQuery& profile_now) {
  switch (mode) {
    case records::AllowLanMode::Never:
      return false;
    case records::AllowLanMode::Always:
      return true;
    case records::AllowLanMode::Auto:
      break;
  }
  // Reached in Auto mode only, so the other modes never run the query. An empty query counts as
  // Unknown, which gives false, as does every answer but Private.
  const records::NetworkProfile profile = profile_now ? profile_now() : records::NetworkProfile::Unknown;
  kLog.info("kill switch: network profile at install", {{"profile", std::string(records::name(profile))}});
  return profile == records::NetworkProfile::Private;
}

// Leaves out the TUN rows, because their interface may not exist yet; kill_switch_phase2 adds them
// to the KillSwitch returned here.
std::expected<KillSwitch, std::string> kill_switch_phase1(std::shared_ptr<platform::PacketFilterBackend> backend,
                                                          bool lan) {
  return install_phase1_specs(std::move(backend), build_kill_switch_filters(lan, false, 0));
}

std::expected<KillSwitch, std::string> install_phase1_specs(std::shared_ptr<platform::PacketFilterBackend> backend,
                                                            std::span<const records::KillSwitchFilterSpec> specs) {
  if (!records::permits_outweigh_blocks(specs)) {
    return std::unexpected(std::string("weight invariant violated in phase1 spec"));
  }
  if (!backend) return std::unexpected(std::string("engine not open"));
  if (auto opened = backend->open_engine(); !opened) return std::unexpected(opened.error());
  // Made only after the engine has opened, so from here on each way out closes it. The pointer is
  // copied, not moved, because the steps below still call through `backend`.
  KillSwitch ks(backend);
  auto fail = [&](std::string error) -> std::expected<KillSwitch, std::string> {
    // Everything added so far goes with the engine.
    ks.close();
    return std::unexpected(std::move(error));
  };
  if (auto added = backend->add_provider(); !added) return fail(added.error());
  if (auto added = backend->add_sublayer(); !added) return fail(added.error());
  for (const auto& spec : specs) {
    if (auto added = ks_add_recorded(ks, spec); !added) return fail(added.error());
  }
  // Moves ks into the result. The move leaves the local object without a backend, so its
  // destructor does not close the engine just handed over.
  return ks;
}

// Builds the 14 basic rows and the 4 TUN rows, keeps the TUN ones and drops those whose names the
// map already has. If an earlier call failed after two of them, this one adds the other two; after
// a full success it adds nothing, whatever `tun_luid` is.
std::expected<void, std::string> kill_switch_phase2(KillSwitch& ks, std::uint64_t tun_luid) {
  auto specs = records::specs_not_installed(records::select_tun_specs(build_kill_switch_filters(false, true, tun_luid)),
                                            ks.installed());
  for (const auto& spec : specs) {
    // A failure here does not close the engine: the blocks stay in force, and the TUN rows added
    // so far remain recorded.
    if (auto added = ks_add_recorded(ks, spec); !added) return added;
  }
  return {};
}

std::expected<void, std::string> update_kill_switch_lan_permits(KillSwitch& ks, std::optional<std::uint16_t> port) {
  // The old permits go before the new ones come, so the old and the new port are never admitted
  // together. A failed delete ends the call before anything is added.
  if (auto removed = ks_remove_named(ks, records::is_lan_in_permit_name); !removed) return removed;
  if (!port) return {};
  for (const auto& spec : build_proxy_lan_permits(*port)) {
    if (auto added = ks_add_recorded(ks, spec); !added) return added;
  }
  return {};
}

std::expected<void, std::string> update_kill_switch_lan_out_permits(KillSwitch& ks, bool allow) {
  if (auto removed = ks_remove_named(ks, records::is_lan_permit_name); !removed) return removed;
  if (!allow) return {};
  for (const auto& spec : build_kill_switch_filters(true, false, 0)) {
    // The table built with `lan` has 19 rows, and the weight picks out the 5 LAN ones. The other
    // 14 must be passed over, since phase one has installed them under the same names. Calling
    // with `allow` while the permits are in deletes and adds them again.
    if (spec.weight != kLanWeight) continue;
    if (auto added = ks_add_recorded(ks, spec); !added) return added;
  }
  return {};
}

std::expected<std::optional<KillSwitch>, records::WgError> install_kill_switch(const records::AppState& state,
                                                                               const NetworkProfileQuery& profile_now) {
  if (!state.kill_switch_enabled) return std::optional<KillSwitch>{};
  // Decided once, at connect, and only when the switch is on. A later change of network reaches
  // the filters through update_kill_switch_lan_out_permits, not from here.
  const bool lan = network_profile_at_install(state.allow_lan_mode, profile_now);
  auto installed = kill_switch_phase1(platform::packet_filters()->make_backend(), lan);
  if (!installed) return std::unexpected(records::WgError::KillSwitchUnavailable("phase1: " + installed.error()));
  return std::optional<KillSwitch>(std::move(*installed));
}

// Removes the filters at a moment the caller chooses; the object stays usable as an empty one, and
// its destructor then has nothing left to close.
void close_kill_switch(KillSwitch& ks) { ks.close(); }

}  // namespace vexo::core::kill_switch
