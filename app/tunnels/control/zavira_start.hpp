#pragma once
// The start of a connect's tunnel in the core: which of the three connect
// functions runs, with which input and preset, and the routing hooks
// around it (ActiveZaviraController::startInCore runs it).
//
//   clash kind (several proxies, no automatic group)   connect_via_clash
//   routing on and a preset active                     connect_with_routing
//   otherwise                                          connect_via_clash_passthrough
//
// A routing connect that fails for missing geo data falls back to
// passthrough; the preset's sources are fetched once the tunnel is up.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/bridge/core_api.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/zavira_session.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

struct RoutingHooks;
class ZaviraStarter;

// How many proxies a configuration holds (count_proxies_in_yaml).
using CountProxiesCall = std::function<bridge::Future<std::int64_t>(const std::string& yaml)>;
// The count through the core; `api` must outlive the call.
CountProxiesCall coreCountProxies(const bridge::CoreApi& api);
// The engine YAML of a one-server group (build_one_server_group_yaml).
using BuildOneServerGroupCall =
    std::function<bridge::Future<std::string>(const std::string& key, const bridge::SubscriptionEntry& member)>;

// What the start keeps on the controller between a connect and its
// after-connect step.
struct StartState {
  // The preset of a connect that went through routing; taken once by the
  // after-connect step.
  std::optional<std::string> routingPreset;
};

// What the start needs of its controller.
struct ZaviraStartContext {
  ZaviraStarter* starter = nullptr;
  CountProxiesCall countProxies;
  BuildOneServerGroupCall buildOneServerGroup;
  // None: no routing hooks installed.
  const RoutingHooks* routingHooks = nullptr;
  StartState* state = nullptr;
  // Whether this connect still owns the controller (its generation is the
  // latest and the phase is still connecting).
  std::function<bool()> stillCurrent;
  // ConnectionsModel::setSourceNames.
  std::function<void(const std::map<std::string, std::string>&)> setSourceNames;
  shell::LogSink log;
};

// wireguardConfText for a WireGuard entry, clashYaml for a Clash entry;
// bridge::StateError "unknown tunnel kind: <type>" for anything else.
bridge::ConnectZaviraInput connectInputFor(const ZaviraEntry& entry, const std::string& text);

// The number of proxies of a Clash entry's text; none for WireGuard.
bridge::Future<std::optional<std::int64_t>> countProxiesForEntry(CountProxiesCall countProxies, ZaviraEntry entry,
                                                                 std::string text);

// The text as a one-server group "server-<id>": (true, the group's YAML); on
// a failure the failure is logged and (false, the text unchanged).
bridge::Future<std::pair<bool, std::string>> wrapSingleServer(BuildOneServerGroupCall build, shell::LogSink log,
                                                              std::string entryId, std::string text);

// Awaits `operation`; a failure is logged as "[ActiveZaviraController]
// routing hook <name> threw: <short error text>" and ignored.
bridge::Future<void> runRoutingHook(std::string name, std::function<bridge::Future<void>()> operation,
                                    shell::LogSink log);

// The start itself. Fails with ConnectCancelled when the connect was
// overtaken during the routing wait; any other failure is the core's, unchanged.
// `model` may be null (no app state: routing on, no preset).
bridge::Future<ZaviraSession> startZaviraInCore(ZaviraStartContext context, ZaviraEntry entry, std::string text,
                                                const shell::AppStateModel* model);

}  // namespace vexo::app::tunnels
