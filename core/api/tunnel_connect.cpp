// The four connect functions: settings, the DNS decision, the server set,
// the engine configuration of one run, and the connect core that starts it.
// The answer comes as soon as the run is started; the rest arrives as the
// handle's events.

#include <algorithm>
#include <any>
#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>

#include "core/api/settings_lock.hpp"
#include "core/api/tunnel_parts.hpp"
#include "core/auto_group/blocking.hpp"
#include "core/auto_group/connect.hpp"
#include "core/auto_group/state_files.hpp"
#include "core/awg_params/awg_params.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/config/endpoint_resolver.hpp"
#include "core/dns_policy/dns_policy.hpp"
#include "core/config/wg_proxy.hpp"
#include "core/config/wg_validate.hpp"
#include "core/dns_context/dns_context.hpp"
#include "core/kill_switch/kill_switch.hpp"
#include "base/log/log.hpp"
#include "core/preset/preset_dns.hpp"
#include "core/preset/storage.hpp"
#include "core/records/app_state.hpp"
#include "core/records/dns_entries.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/proxy_mapping.hpp"
#include "core/server_pins/server_pins.hpp"
#include "core/stub_check/stub_check.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "core/wrapper/dns_steps.hpp"
#include "core/wrapper/other_configs.hpp"
#include "core/wrapper/preset_config.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "core/zavira_url_parser/share_link.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::api {
namespace {

namespace asio = boost::asio;
namespace ca = clash_adapter;
namespace ag = auto_group;
namespace schema = engine::schema;
using bridge::ZaviraBackendKind;
using records::WgError;
using schema::YamlValue;

constexpr log::Logger kLog{"vexo_wg_core::api"};

// The steps that can fail hand a WgError up as a value, and the connect functions pass it on and
// stop, so such a failure before start_run means that no run was started.
template <class T>
using Result = std::expected<T, WgError>;

// ---- DNS ----

// The DNS decision for direct traffic: the network's servers unless the
// stub check finds them stubbing, the region's resolvers otherwise (both
// skipped when the configuration brings its own DNS). The network is read
// on the runtime's blocking pool.
asio::awaitable<wrapper::DnsInputs> run_stub_check(records::DefaultDns default_dns, bool own_dns,
                                                   asio::any_io_executor blocking) {
  stub_check::StubCheckEnv env;
  // An empty executor leaves the environment's own default in place.
  if (blocking) env.blocking = std::move(blocking);
  // The awaitable is made in one statement and awaited in a later one, so the temporaries of the
  // call are gone before the coroutine suspends. The same pattern returns in the connect steps
  // below.
  auto checking = stub_check::run_stub_check(std::move(default_dns), dns_context::dns_context_snapshot(), own_dns,
                                             std::move(env));
  const stub_check::StubCheckOutcome outcome = co_await std::move(checking);
  wrapper::DnsInputs inputs;
  inputs.default_dns = outcome.effective;
  // Without a reading of the network the list stays empty, and only the effective DNS settings
  // reach the configuration builders.
  if (outcome.reading) {
    for (const auto& server : outcome.reading->servers) inputs.network_dns.push_back(server.to_string());
  }
  co_return inputs;
}

// Returns a copy, so the result does not depend on the document's lifetime. A document that is no
// mapping, or whose "proxies" is missing or no sequence, gives an empty list instead of an error.
std::vector<YamlValue> top_proxies(const YamlValue& doc) {
  const YamlValue* list = doc.is_mapping() ? doc.find("proxies") : nullptr;
  if (list == nullptr || !list->is_sequence()) return {};
  return list->items();
}

// Document order and repeated servers are kept; a proxy without a server name is passed over.
std::vector<std::string> proxy_servers(const YamlValue& doc) {
  std::vector<std::string> out;
  for (const YamlValue& proxy : top_proxies(doc)) {
    if (const std::string* server = records::member_server_name(proxy)) out.push_back(*server);
  }
  return out;
}

// ---- Server names ----

std::optional<platform::IpBytes> literal_ip(std::string_view host) {
  std::string_view h = host;
  // An IPv6 literal may be written in brackets, so "[::1]" is parsed as "::1". An empty result
  // tells the callers to treat the host as a name and look for its pin.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return records::parse_ip_address(h);
}

ag::AddressList to_addresses(const std::vector<records::SocketAddress>& found) {
  ag::AddressList out;
  // The two address types are bridged through their text form, and the port is dropped. An address
  // whose text is not accepted is skipped rather than failing the whole list.
  for (const auto& a : found) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(records::ip_address_text(a.ip), ec);
    if (!ec) out.push_back(address);
  }
  return out;
}

std::expected<ag::AddressList, std::string> system_lookup(const std::string& host_port) {
  config::SystemEndpointResolver resolver;
  auto found = resolver.resolve(host_port);
  if (!found) return std::unexpected(std::move(found.error()));
  // A lookup that succeeds can still give an empty list, when none of its addresses converts.
  return to_addresses(*found);
}

// The effective direct servers: the UDP fallback of the secure lookup.
std::vector<std::string> direct_servers_of(const wrapper::DnsInputs& dns) {
  const std::vector<std::string> builtin = records::builtin_direct_dns();
  // The decided direct list wins when it has entries, the built-in servers stand in when it is
  // empty. The result is copied into strings of its own, so it does not rely on the locals here.
  const auto direct = records::first_non_empty_list({dns.default_dns.direct, builtin});
  return {direct.begin(), direct.end()};
}

ag::Pins pins_of(const server_pins::ServerPins& pins) {
  ag::Pins out;
  for (const auto& [name, texts] : pins) {
    ag::AddressList addresses;
    for (const auto& text : texts) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(text, ec);
      if (!ec) addresses.push_back(address);
    }
    // A name left without one usable address gets no entry at all, so a pin found by name holds at
    // least one address.
    if (!addresses.empty()) out.by_name.emplace(name, std::move(addresses));
  }
  return out;
}

// The server names resolved once by the secure lookup, before any tunnel
// captures the computer's DNS; names without an answer get no pin.
asio::awaitable<ag::Pins> pin_server_addresses(std::vector<std::string> names, bool want_v6,
                                               std::vector<std::string> direct, asio::any_io_executor blocking) {
  server_pins::PinSeams seams;
  seams.blocking = std::move(blocking);
  auto pinning = server_pins::pin_server_addresses(std::move(names), want_v6, std::move(direct), std::move(seams));
  // The pins arrive as texts and are converted once here; the preparation and the address
  // collection below then work with parsed addresses.
  const server_pins::ServerPins pins = co_await std::move(pinning);
  co_return pins_of(pins);
}

std::vector<platform::IpBytes> ip_bytes_of(const ag::AddressList& addresses) {
  std::vector<platform::IpBytes> out;
  for (const auto& a : addresses) {
    if (auto ip = records::parse_ip_address(a.to_string())) out.push_back(*ip);
  }
  return out;
}

// The way back to texts for the start request. Names and the order of their addresses stay as they
// are.
ca::ServerPins server_pins_of(const ag::Pins& pins) {
  ca::ServerPins out;
  for (const auto& [name, addresses] : pins.by_name) {
    auto& texts = out[name];
    for (const auto& a : addresses) texts.push_back(a.to_string());
  }
  return out;
}

config::PinnedAddresses pinned_addresses_of(const ag::Pins& pins) {
  config::PinnedAddresses out;
  for (const auto& [name, addresses] : pins.by_name) out.emplace(name, ip_bytes_of(addresses));
  return out;
}

// ---- The server set ----

// What the WireGuard steps of the connect preparation carry.
struct WgPayload {
  // The original text travels beside the parsed form because the AWG parameters are read from the
  // text in a later step, not from `info`.
  wg_conf_parser::WgConfInfo info;
  std::string text;
};

// What one prepared input leaves for the rest of the connect: `source` goes to the configuration
// builder, `addresses` and `pins` to the start request. `addresses` can be empty, for instance
// when a WireGuard endpoint is a name without a pin.
struct ServerSet {
  wrapper::ZaviraSource source;
  std::vector<platform::IpBytes> addresses;
  ca::ServerPins pins;
  bool wireguard = false;
};

// Ties the connect preparation to the parsers, resolvers and pool used here. The callbacks own
// copies of what they need or capture nothing, so they stay usable after `runtime` and `direct`
// are gone.
ag::ConnectHelpers connect_helpers(const ca::AdapterRuntime& runtime, std::vector<std::string> direct) {
  ag::ConnectHelpers h;
  auto blocking = runtime.blocking;
  // The configurations built from these inputs ask for no IPv6.
  h.pin_server_addresses = [blocking, direct = std::move(direct)](std::vector<std::string> names) {
    // `direct` is copied on each call, so the callback can run more than once. The coroutine takes
    // its arguments by value and therefore owns them while it is suspended.
    return pin_server_addresses(std::move(names), false, direct, blocking);
  };
  h.system_resolver = system_lookup;
  h.blocking = blocking;
  // The parsed configuration goes through the preparation inside a std::any and comes back in the
  // two callbacks below and in wrap_auto_group. They must all name WgPayload exactly, since
  // std::any_cast throws on any other type.
  h.parse_wg_conf_text = [](std::string_view text) -> Result<ag::WgConfView> {
    auto info = wg_conf_parser::parse_wg_conf_text(text);
    if (!info) return std::unexpected(std::move(info.error()));
    ag::WgConfView view;
    // Copied before `info` is moved from in the next statement; the other way round would read a
    // moved-from object.
    view.endpoint = info->endpoint;
    view.config = WgPayload{std::move(*info), std::string(text)};
    return view;
  };
  // Validation gets the pins collected so far along with a resolver of its own. Only success or
  // the error is passed on.
  h.validate_wg_config = [](const ag::WgConfView& conf, const ag::Pins& pins) -> Result<void> {
    config::SystemEndpointResolver resolver;
    const auto& payload = std::any_cast<const WgPayload&>(conf.config);
    auto valid = config::validate_wg_config(payload.info, pinned_addresses_of(pins), resolver);
    if (!valid) return std::unexpected(std::move(valid.error()));
    return {};
  };
  h.parse_awg_params = [](const ag::WgConfView& conf) -> Result<ag::ConnectHelpers::AwgValue> {
    auto awg = awg_params::parse_awg_params(std::any_cast<const WgPayload&>(conf.config).text);
    if (!awg) return std::unexpected(std::move(awg.error()));
    // The boxed value is an optional of AwgParams, and wrap_auto_group unboxes precisely that
    // type. Changing one place without the other compiles but throws at run time.
    return ag::ConnectHelpers::AwgValue{std::any(std::move(*awg))};
  };
  h.parse_share_link = [](std::string_view link) { return zavira_url_parser::parse_share_link(link); };
  h.load_last_good = [](std::string_view key) { return ag::load_last_good(key); };
  return h;
}

ag::ConnectInput connect_input(bridge::ConnectZaviraInput input) {
  // ShareLink leaves the switch for the return at the end, so a value that matches no case is
  // handled as a share link too.
  switch (input.kind) {
    case bridge::ConnectZaviraInput::Kind::WireguardConfText:
      return ag::WireGuardText{std::move(input.text)};
    case bridge::ConnectZaviraInput::Kind::ClashYaml:
      return ag::EngineYamlText{std::move(input.text)};
    case bridge::ConnectZaviraInput::Kind::ShareLink:
      break;
  }
  return ag::ShareLinkText{std::move(input.text)};
}

// The peer's endpoint address: literal, or the pinned one.
std::vector<platform::IpBytes> wireguard_addresses(const wg_conf_parser::WgConfInfo& peer, const ag::Pins& pins) {
  // Nothing is looked up here: an endpoint that does not split, or a host name without a pin,
  // gives an empty list.
  auto endpoint = config::split_wg_endpoint(peer.endpoint);
  if (!endpoint) return {};
  if (auto ip = literal_ip(endpoint->first)) return {*ip};
  if (const ag::AddressList* pinned = ag::pinned(pins, endpoint->first)) return ip_bytes_of(*pinned);
  return {};
}

// The input as the configuration builders take it (the connect
// preparation's wrap into the automatic group included).
asio::awaitable<Result<ServerSet>> wrap_auto_group(bridge::ConnectZaviraInput input, const ca::AdapterRuntime& runtime,
                                                   std::vector<std::string> direct) {
  // Taken now because `input` is moved away in the preparation below.
  const bool wireguard = input.kind == bridge::ConnectZaviraInput::Kind::WireguardConfText;
  // A named local lives in the coroutine frame, so the helpers outlast the awaited preparation
  // even if it refers to them.
  const ag::ConnectHelpers helpers = connect_helpers(runtime, std::move(direct));
  auto preparing = ag::prepare_connect_input(connect_input(std::move(input)), helpers);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  ServerSet set;
  set.wireguard = wireguard;
  // The pins are taken the same way for each kind of input, before the kind is looked at.
  set.pins = server_pins_of(prepared->pins);
  if (auto* wg = std::get_if<ag::PreparedWireGuard>(&prepared->kind)) {
    wrapper::WireGuardSource source;
    // Cast to a reference, so the payload is not copied as a whole; only the parsed part is, into
    // the source.
    source.peer = std::any_cast<WgPayload&>(wg->conf.config).info;
    // There are two ways to have no AWG parameters: nothing boxed at all, which leaves the
    // default, or a boxed optional that is itself empty.
    if (wg->awg.has_value()) source.awg = std::any_cast<std::optional<awg_params::AwgParams>>(wg->awg);
    set.addresses = wireguard_addresses(source.peer, prepared->pins);
    // Must follow the address step, which still reads source.peer.
    set.source = std::move(source);
  } else if (auto* single = std::get_if<ag::PreparedSingle>(&prepared->kind)) {
    set.addresses = ip_bytes_of(single->addresses);
    set.source = wrapper::EngineYamlSource{std::move(single->config)};
  } else {
    auto& group = std::get<ag::PreparedGroup>(prepared->kind);
    // The members' lists are joined one after another into a flat list; an address shared by two
    // members appears twice.
    for (const auto& list : group.addresses) {
      auto bytes = ip_bytes_of(list);
      set.addresses.insert(set.addresses.end(), bytes.begin(), bytes.end());
    }
    wrapper::BalancerSource source;
    source.members = std::move(group.members);
    // A group that only tests URLs gets no automatic group specification: the builder sees its
    // members and an unset `auto_group`.
    if (!group.url_test) source.auto_group = std::move(group.spec);
    set.source = std::move(source);
  }
  co_return set;
}

// The hosts of the set's servers: the peer's endpoint host of a WireGuard
// configuration, the first proxy's server of a YAML text, every member's
// server of a group; ascending, without repeats.
std::vector<std::string> server_hosts_of(const ServerSet& set) {
  std::vector<std::string> out;
  if (const auto* wg = std::get_if<wrapper::WireGuardSource>(&set.source)) {
    if (auto endpoint = config::split_wg_endpoint(wg->peer.endpoint)) {
      std::string host = endpoint->first;
      // The brackets of an IPv6 endpoint are cut off, so "[::1]" is listed as "::1". Literal
      // addresses stay in the list beside names.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      out.push_back(std::move(host));
    }
  } else if (const auto* yaml = std::get_if<wrapper::EngineYamlSource>(&set.source)) {
    auto doc = schema::parse_yaml(yaml->text);
    // A text that does not parse or has no proxies just adds no host; no error is raised at this
    // point.
    if (doc) {
      const auto proxies = top_proxies(*doc);
      if (!proxies.empty()) {
        if (const std::string* server = records::member_server_name(proxies.front())) out.push_back(*server);
      }
    }
  } else if (const auto* group = std::get_if<wrapper::BalancerSource>(&set.source)) {
    for (const YamlValue& member : group->members) {
      if (const std::string* server = records::member_server_name(member)) out.push_back(*server);
    }
  }
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring repeats, so it depends on the sort before it: b, a, b
  // becomes a, b, b and then a, b.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ZaviraBackendKind routing_kind(bool wireguard) {
  return wireguard ? ZaviraBackendKind::WireguardViaClashRouting : ZaviraBackendKind::ProxyViaClashRouting;
}

// ---- The run ----

asio::awaitable<Result<bridge::HandleRef>> start_run(std::string config, std::vector<platform::IpBytes> addresses,
                                                     ca::ServerPins pins, std::vector<std::string> hosts,
                                                     std::string_view outbound, ZaviraBackendKind kind) {
  // The shared last step of the connect functions: it fills the start request, starts the run,
  // wraps the result in a handle and, when there is a kill switch to finish, leaves a watch
  // running. The owned arguments come in by value, as they must survive the suspension.
  const ca::AdapterRuntime runtime = tunnel_runtime();
  ca::ClashStartRequest request;
  request.config_yaml = std::move(config);
  request.endpoint = ca::new_controller_endpoint();
  request.server_addresses = std::move(addresses);
  request.server_pins = std::move(pins);
  request.server_hosts = std::move(hosts);
  // The view becomes an owned string before the first suspension. The coroutine begins only when
  // it is awaited, so the viewed text has to live until then; the callers here pass constants.
  request.outbound_name = std::string(outbound);
  request.wireguard = kind == ZaviraBackendKind::WireguardViaClashRouting;
  auto starting = ca::start_clash_zavira(std::move(request), runtime);
  auto started = co_await std::move(starting);
  // On failure no handle exists yet, so the caller receives just the error.
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto tunnel = std::make_shared<TunnelHandle>();
  tunnel->parts = std::move(*started);
  tunnel->backend_kind = kind;
  // Refers into the handle's own copy, because `started` has been moved from.
  const ca::ZaviraRun& parts = tunnel->parts;
  // The second phase of an installed kill switch, once the TUN exists.
  if (parts.kill_switch && parts.kill_switch->value.installed && parts.session && parts.session->value) {
    Phase2Watch watch;
    // The watch is given the single members it needs and no share of the tunnel handle.
    watch.stop = parts.session->value->cancel;
    watch.kill_switch = parts.kill_switch;
    watch.events = parts.session->value->events;
    watch.failure = parts.failure;
    // Called with the holder's lock held.
    watch.install = [](ca::KillSwitchState& state, std::uint64_t luid) -> std::expected<void, std::string> {
      // When the holder is already gone there is nothing left to extend, and that counts as
      // success, not as a failure of the run.
      if (!state.holder || !state.holder->value) return {};
      return kill_switch::kill_switch_phase2(*state.holder->value, luid);
    };
    // Spawned rather than awaited, so the connect answers without waiting for the TUN. The strand
    // keeps the steps of the watch from running at the same time on several threads.
    engine::inbound::TaskHandle::spawn(asio::make_strand(runtime.runtime), kill_switch_phase2_watch(std::move(watch)));
  }
  co_return bridge::make_handle(to_bridge_handle(std::move(tunnel)));
}

// Step 7 of the routing connect: the shipped geo files into empty slots.
asio::awaitable<void> seed_geo_cache(const ca::AdapterRuntime& runtime) {
  // Seeding is a best effort: what it throws ends in a warning here, so the connect goes on with
  // whatever geo files are there.
  try {
    auto seed = [] { ca::neighbours()->seed_geo_cache(); };
    co_await ag::run_blocking(runtime.blocking, std::move(seed));
  } catch (const std::exception& e) {
    kLog.warn("bundled geo seed did not run", {{"error", std::string(e.what())}});
  } catch (...) {
    // Catches what does not derive from std::exception and so has no message to log.
    kLog.warn("bundled geo seed did not run", {{"error", std::string("the task ended without a text")}});
  }
}

// The IPv4 addresses of the proxies' servers, proxies in name order, then
// sorted without repeats.
std::vector<platform::IpBytes> complete_config_addresses(const YamlValue& doc, const ag::Pins& pins) {
  std::vector<std::pair<std::string, std::string>> named;  // proxy name, server
  for (const YamlValue& proxy : top_proxies(doc)) {
    const std::string* server = records::member_server_name(proxy);
    const YamlValue* name = proxy.is_mapping() ? proxy.find("name") : nullptr;
    // A proxy without a server is left out. One whose name is missing or no scalar stays in under
    // an empty name, which sorts before the others.
    if (server == nullptr) continue;
    named.emplace_back(name != nullptr && name->is_scalar() ? name->scalar_text() : std::string(), *server);
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<platform::IpBytes> out;
  auto add = [&out](const platform::IpBytes& ip) {
    // IPv6 addresses are dropped and repeats skipped, so two proxies on one server add its address
    // once.
    if (!ip.v6 && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  };
  for (const auto& [name, server] : named) {
    // A literal address needs no pin. A name without one adds nothing, so the result can be
    // shorter than the proxy list, or empty.
    if (auto ip = literal_ip(server)) {
      add(*ip);
    } else if (const ag::AddressList* pinned = ag::pinned(pins, server)) {
      for (const auto& ip : ip_bytes_of(*pinned)) add(ip);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  return out;
}

}  // namespace

}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace capi = core::api;
namespace ca = core::clash_adapter;

// The order of the steps matters: the DNS decision supplies the direct servers for the name
// lookup, the lookup supplies the addresses and pins, and both are settled before the
// configuration is built and the run started. An unknown preset fails first, before any network
// work.
boost::asio::awaitable<ApiResult<HandleRef, WgError>> Impl<id::ZaviraHandle_connect_with_routing>::call(
    std::string tunnel_id, ConnectZaviraInput input, bool flag) {
  // 1-2: the preset.
  auto presets = core::preset::load_presets();
  if (!presets) co_return std::unexpected(WgError::PresetParse("list: " + presets.error()));
  // Presets are matched by exact name. If two share a name, the first in the list is used.
  auto found = std::find_if(presets->begin(), presets->end(), [&](const auto& p) { return p.name == tunnel_id; });
  if (found == presets->end()) co_return std::unexpected(WgError::PresetParse("preset " + tunnel_id + " not found"));
  const core::preset::PresetRecord preset = std::move(*found);
  // 3-4: settings and DNS.
  const AppState state = capi::locked_app_state();
  // One filled list is enough: a preset with remote servers and no direct ones still counts as
  // bringing its own DNS.
  const bool own_dns = !preset.dns.remote.empty() || !preset.dns.direct.empty();
  const ca::AdapterRuntime runtime = capi::tunnel_runtime();
  auto deciding = capi::run_stub_check(state.default_dns, own_dns, runtime.blocking);
  const core::wrapper::DnsInputs dns = co_await std::move(deciding);
  // 5-7: the server set, then the geo files.
  auto wrapping = capi::wrap_auto_group(std::move(input), runtime, capi::direct_servers_of(dns));
  auto set = co_await std::move(wrapping);
  if (!set) co_return std::unexpected(std::move(set.error()));
  // 6: the servers' hosts.
  std::vector<std::string> hosts = capi::server_hosts_of(*set);
  auto seeding = capi::seed_geo_cache(runtime);
  // Waited for before the run starts, so by then the files are in place or the attempt has ended
  // with a warning.
  co_await std::move(seeding);
  // 8: the configuration; the experiments that change routing go off
  // unless asked for (auto_select acts through the input, not here).
  const bool ai = flag && state.experiments.ai_via_comss;
  // The source is passed without a move, and only afterwards are the addresses and pins moved out
  // of the set.
  auto config = core::wrapper::build_preset_config(preset, set->source, state.tun_enabled, state.mixed_port, dns, ai);
  if (!config) co_return std::unexpected(std::move(config.error()));
  // 9-11.
  auto starting = capi::start_run(std::move(*config), std::move(set->addresses), std::move(set->pins), std::move(hosts),
                                  core::wrapper::kProxyName, capi::routing_kind(set->wireguard));
  co_return co_await std::move(starting);
}

// The same path as the routing connect, without a preset, the geo files or the experiment switch.
// With no preset to bring DNS servers, the stub check is told that there is no DNS of its own.
boost::asio::awaitable<ApiResult<HandleRef, WgError>> Impl<id::ZaviraHandle_connect_via_clash_passthrough>::call(
    ConnectZaviraInput input) {
  const AppState state = capi::locked_app_state();
  const ca::AdapterRuntime runtime = capi::tunnel_runtime();
  auto deciding = capi::run_stub_check(state.default_dns, false, runtime.blocking);
  const core::wrapper::DnsInputs dns = co_await std::move(deciding);
  auto wrapping = capi::wrap_auto_group(std::move(input), runtime, capi::direct_servers_of(dns));
  auto set = co_await std::move(wrapping);
  if (!set) co_return std::unexpected(std::move(set.error()));
  std::vector<std::string> hosts = capi::server_hosts_of(*set);
  auto config = core::wrapper::build_clash_config_for_yaml(set->source, state.tun_enabled, state.mixed_port, dns);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto starting = capi::start_run(std::move(*config), std::move(set->addresses), std::move(set->pins), std::move(hosts),
                                  core::wrapper::kProxyName, capi::routing_kind(set->wireguard));
  co_return co_await std::move(starting);
}

// Takes a complete engine configuration, so there is no server set to prepare: this function
// writes the DNS policy into the text and pins the proxies' servers itself.
boost::asio::awaitable<ApiResult<HandleRef, WgError>> Impl<id::ZaviraHandle_connect_via_clash>::call(
    ClashConnectInput input) {
  const AppState state = capi::locked_app_state();
  // A text that is no mapping counts as bringing its own DNS: there is
  // nothing to write the policy into.
  auto parsed = engine::schema::parse_yaml(input.yaml);
  // Parsing here only answers the DNS question; the text itself is what goes on to the next steps.
  const bool own_dns = !parsed || !parsed->is_mapping() || core::dns_policy::has_enabled_dns_section(input.yaml);
  const ca::AdapterRuntime runtime = capi::tunnel_runtime();
  auto deciding = capi::run_stub_check(state.default_dns, own_dns, runtime.blocking);
  const core::wrapper::DnsInputs dns = co_await std::move(deciding);
  // The result is parsed afresh, so the server names and the IPv6 setting are read from the very
  // text that will run.
  std::string text = core::dns_policy::build_dns_section(input.yaml, dns.default_dns);
  auto doc = engine::schema::parse_yaml(text);
  // For a text that is no mapping, an empty one stands in: there are no names to pin and no
  // addresses to collect, while the text still goes to the engine unchanged by this step.
  const engine::schema::YamlValue top = doc && doc->is_mapping() ? std::move(*doc)
                                                                 : engine::schema::YamlValue::mapping();
  // IPv6 follows the configuration's own setting here, unlike the prepared inputs, which ask for
  // none. IPv6 answers travel in the pins only, since the address list below keeps IPv4.
  auto pinning = capi::pin_server_addresses(capi::proxy_servers(top), core::preset::ipv6_enabled(top),
                                            capi::direct_servers_of(dns), runtime.blocking);
  const core::auto_group::Pins pins = co_await std::move(pinning);
  auto addresses = capi::complete_config_addresses(top, pins);
  // The list of server hosts is left empty on this path; the servers are described by the
  // addresses and pins alone.
  auto starting = capi::start_run(std::move(text), std::move(addresses), capi::server_pins_of(pins), {},
                                  core::wrapper::kProxyName, ZaviraBackendKind::Clash);
  co_return co_await std::move(starting);
}

boost::asio::awaitable<ApiResult<HandleRef, WgError>> Impl<id::connect_corporate_only>::call(bool flag) {
  const AppState state = capi::locked_app_state();
  // Both the caller's flag and the saved experiment must be on.
  if (!flag || !state.experiments.corporate_connections) {
    co_return std::unexpected(WgError::Corp(CorpFailure::Disabled()));
  }
  // Asked second, so a feature that is switched off is reported as disabled even when the TUN is
  // off as well.
  if (!state.tun_enabled) co_return std::unexpected(WgError::Corp(CorpFailure::TunRequired()));
  auto deciding = capi::run_stub_check(state.default_dns, false, capi::tunnel_runtime().blocking);
  const core::wrapper::DnsInputs dns = co_await std::move(deciding);
  // The corporate-only run's direct servers: the user's custom list when
  // there is one, else the built-in servers.
  std::vector<std::string> servers;
  // The mode comes from the effective decision, the servers from the saved settings. In any other
  // mode the list stays empty.
  if (dns.default_dns.direct_mode == core::records::DirectMode::Custom) servers = state.default_dns.direct;
  auto config = core::wrapper::build_corporate_only_config(state.mixed_port, servers);
  if (!config) co_return std::unexpected(std::move(config.error()));
  // There is no proxy server in this run, so addresses, pins and hosts are empty and the outbound
  // is DIRECT.
  auto starting = capi::start_run(std::move(*config), {}, {}, {}, "DIRECT", ZaviraBackendKind::Clash);
  co_return co_await std::move(starting);
}

}  // namespace vexo::bridge::api
