/*
 * Starts a tunnel in the core from an entry and its text, and gives the controller a shared
 * session. startInCore gathers the controller's parts in a ZaviraStartContext; startZaviraInCore
 * then counts the proxies, may wrap a lone server in a group, and picks one of three starts: the
 * text as an engine configuration, routing with a preset, or passthrough. Routing hooks run around
 * these starts, and a hook that throws does not stop them. A routing start that fails for lack of
 * routing data falls back to passthrough.
 */
#include "app/tunnels/control/zavira_start.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <variant>

#include <QString>

#include "app/bridge/errors.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::tunnels {

namespace zavira_start_detail {

// Words of a routing connect's failure that mean geo data or the country
// database are missing: the tunnel can still run without its rules.
constexpr std::array<std::string_view, 6> kRoutingDataMarkers = {"geoip", "geosite",  "cannot resolve state dir",
                                                                 "mmdb",  "GeoFetch", "No address associated"};

// One marker anywhere in the text is enough, and case counts: "geoip.dat not found" matches
// through "geoip", "GEOIP missing" does not.
bool missingRoutingData(const std::exception_ptr& error) {
  const std::string text = shell::errorText(error);
  for (const auto marker : kRoutingDataMarkers)
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

std::string shortText(const std::exception_ptr& error) { return diagnostics::errorLogText(error).toStdString(); }

// Needs a context with hooks; both callers test the pointer first. Without a sourceNames hook an
// empty map is handed on, not nothing.
void handSourceNames(const ZaviraStartContext& context) {
  const RoutingHooks* hooks = context.routingHooks;
  if (!context.setSourceNames) return;
  context.setSourceNames(hooks->sourceNames ? hooks->sourceNames() : std::map<std::string, std::string>());
}

// The non-routing hook step: the hooks clear what a routing connect left.
bridge::Future<void> runNonRoutingStep(ZaviraStartContext context) {
  const RoutingHooks* hooks = context.routingHooks;
  if (hooks == nullptr) co_return;
  if (hooks->nonRoutingConnect) {
    auto clearing = runRoutingHook("nonRoutingConnect", hooks->nonRoutingConnect, context.log);
    co_await clearing;
  }
  // Runs even if the hook threw, as runRoutingHook keeps the failure to itself, and comes second
  // so that the names are read after the clearing.
  handSourceNames(context);
}

bridge::Future<ZaviraSession> startRouting(ZaviraStartContext context, ZaviraEntry entry, std::string text,
                                           std::string preset) {
  const RoutingHooks* hooks = context.routingHooks;
  if (hooks != nullptr) {
    if (hooks->beforeConnect) {
      auto waiting = runRoutingHook("beforeConnect", hooks->beforeConnect, context.log);
      co_await waiting;
    }
    // During the hook's wait the connect may have been dropped or overtaken. Throwing here comes
    // before the shared state is written and the core is started. An absent stillCurrent counts as
    // still current.
    if (context.stillCurrent && !context.stillCurrent()) throw ConnectCancelled();
  }
  if (context.state != nullptr) context.state->routingPreset = preset;

  std::optional<ZaviraSession> session;
  std::exception_ptr failure;
  try {
    auto starting = context.starter->startWithRouting(preset, connectInputFor(entry, text));
    session = co_await starting;
  } catch (...) {
    // co_await is not allowed in a catch block, so the exception is kept and dealt with once the
    // hooks have been awaited.
    failure = std::current_exception();
  }
  // Also after a failed start: the gaps the core noted belong to this connect.
  if (hooks != nullptr) {
    if (hooks->afterGenerate) {
      auto afterGenerate = hooks->afterGenerate;
      auto reading = runRoutingHook(
          "afterGenerate", [afterGenerate, preset] { return afterGenerate(preset); }, context.log);
      co_await reading;
    }
    handSourceNames(context);
  }
  if (!failure) co_return std::move(*session);
  if (!missingRoutingData(failure)) std::rethrow_exception(failure);

  if (context.log)
    context.log("[ActiveZaviraController] routing connect failed (" + shortText(failure) +
                "); falling back to passthrough. The preset's sources are fetched through the tunnel once it is up; "
                "the next connect uses its rules.");
  // The first attempt only read entry and text, so the same input can be built again. The
  // non-routing step goes first, so that passthrough does not start on what the routing attempt
  // left.
  auto clearing = runNonRoutingStep(context);
  co_await clearing;
  auto falling = context.starter->startPassthrough(connectInputFor(entry, text));
  ZaviraSession fallback = co_await falling;
  co_return fallback;
}

// The controller keeps its session shared (probes and events hold it too).
bridge::Future<std::shared_ptr<ZaviraSession>> sharedSession(bridge::Future<ZaviraSession> starting) {
  ZaviraSession session = co_await starting;
  co_return std::make_shared<ZaviraSession>(std::move(session));
}

}  // namespace zavira_start_detail


bridge::ConnectZaviraInput connectInputFor(const ZaviraEntry& entry, const std::string& text) {
  if (std::holds_alternative<WireGuardZaviraEntry>(entry))
    return bridge::ConnectZaviraInput{bridge::ConnectZaviraInput::WireguardConfText{text}};
  if (std::holds_alternative<ClashZaviraEntry>(entry))
    return bridge::ConnectZaviraInput{bridge::ConnectZaviraInput::ClashYaml{text}};
  // Only an entry left without a value by a failed assignment gets here.
  throw bridge::StateError("unknown tunnel kind: ZaviraEntry without a value");
}

// No count is not the same as 0: it marks an entry that is not Clash, whose text was not counted.
// A failed count throws to the caller and so ends the start.
bridge::Future<std::optional<std::int64_t>> countProxiesForEntry(CountProxiesCall countProxies, ZaviraEntry entry,
                                                                 std::string text) {
  if (!std::holds_alternative<ClashZaviraEntry>(entry)) co_return std::nullopt;
  auto counting = countProxies(text);
  const std::int64_t count = co_await counting;
  co_return count;
}

// The flag tells whether the returned text is the new group's YAML (true) or the given text
// (false). A failed build does not throw, so the connect can go on either way.
bridge::Future<std::pair<bool, std::string>> wrapSingleServer(BuildOneServerGroupCall build, shell::LogSink log,
                                                              std::string entryId, std::string text) {
  const std::string group = oneServerGroupKey(entryId);
  std::string yaml;
  std::exception_ptr failure;
  try {
    // The text is copied into the member, not moved, because the failure path returns it.
    auto building = build(group, bridge::SubscriptionEntry{entryId, text});
    yaml = co_await building;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::pair<bool, std::string>{true, std::move(yaml)};
  if (log)
    log("[ActiveZaviraController] the group " + group + " could not be built: " +
        diagnostics::redactUrls(QString::fromStdString(shell::errorText(failure))).toStdString() + " (" +
        shell::errorTypeName(failure) + "); " + entryId + " connects on its own content");
  co_return std::pair<bool, std::string>{false, std::move(text)};
}

// The arguments are taken by value so that they last in the coroutine until the hook has finished;
// a lambda's captures live in `operation` itself. The caller learns of a failed hook through the
// log alone.
bridge::Future<void> runRoutingHook(std::string name, std::function<bridge::Future<void>()> operation,
                                    shell::LogSink log) {
  std::exception_ptr failure;
  try {
    auto running = operation();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log)
    log("[ActiveZaviraController] routing hook " + name + " threw: " + zavira_start_detail::shortText(failure));
}

bridge::Future<ZaviraSession> startZaviraInCore(ZaviraStartContext context, ZaviraEntry entry, std::string text,
                                                const shell::AppStateModel* model) {
  // Without a model, routing counts as on but there is no preset, so no routing start follows.
  // Both values are read before the first wait, so later changes do not affect this start; the
  // model is still used after the count and must live until then.
  const bool routing = model == nullptr || model->routingEnabled;
  const std::optional<std::string> preset = model != nullptr ? model->activePresetId : std::nullopt;

  auto counting = countProxiesForEntry(context.countProxies, entry, text);
  const std::optional<std::int64_t> count = co_await counting;
  // An absent count is unequal to 1, so a WireGuard entry is never wrapped, nor is a text with 0
  // or 2 proxies.
  if (count == 1 && shouldWrapSingleServer(entry, text, model)) {
    const std::string entryId = std::visit([](const auto& e) { return e.id; }, entry);
    auto wrapping = wrapSingleServer(context.buildOneServerGroup, context.log, entryId, text);
    std::pair<bool, std::string> wrapped = co_await wrapping;
    text = std::move(wrapped.second);
  }

  if (backendKindFor(count, text) == bridge::ZaviraBackendKind::clash) {
    // A configuration of its own runs with its own rules, whatever the
    // routing settings.
    auto clearing = zavira_start_detail::runNonRoutingStep(context);
    co_await clearing;
    auto starting = context.starter->startFromEngineYaml(text);
    ZaviraSession session = co_await starting;
    co_return session;
  }
  // Both are needed: routing switched on with no preset goes on to passthrough, as does a preset
  // with routing off.
  if (routing && preset) {
    auto starting = zavira_start_detail::startRouting(context, std::move(entry), std::move(text), *preset);
    ZaviraSession session = co_await starting;
    co_return session;
  }
  auto clearing = zavira_start_detail::runNonRoutingStep(context);
  co_await clearing;
  auto starting = context.starter->startPassthrough(connectInputFor(entry, text));
  ZaviraSession session = co_await starting;
  co_return session;
}

CountProxiesCall coreCountProxies(const bridge::CoreApi& api) {
  // The captures of a coroutine lambda live in the function object, so that object must outlive
  // the call, and the api must outlive the object.
  return [core = &api](const std::string& yaml) -> bridge::Future<std::int64_t> {
    auto counting = core->countProxiesInYaml(yaml);
    const std::uint64_t count = co_await counting;
    co_return static_cast<std::int64_t>(count);
  };
}

// ---- the controller's side ----

bridge::Future<std::shared_ptr<ZaviraSession>> ActiveZaviraController::startInCore(const tunnels::ZaviraEntry& entry,
                                                                                   const std::string& content,
                                                                                   AppStateModel* appState,
                                                                                   std::uint64_t generation) {
  ZaviraStartContext context;
  context.starter = &starter_;
  context.countProxies = countProxies ? countProxies : coreCountProxies(starter_.api());
  context.buildOneServerGroup = buildOneServerGroup;
  if (!context.buildOneServerGroup) {
    const bridge::CoreApi* api = &starter_.api();
    context.buildOneServerGroup = [api](const std::string& key, const bridge::SubscriptionEntry& member) {
      return api->buildOneServerGroupYaml(key, member);
    };
  }
  // Points into the controller's own member, as `state` does below, so both must stay in place
  // while the connect runs.
  context.routingHooks = routingHooks ? &*routingHooks : nullptr;
  context.state = &start_;
  // `alive` is captured separately and tested first, so that `this` is not touched once it is
  // false. A connect started as generation 4 is out of date as soon as generation_ is 5.
  context.stillCurrent = [this, generation, alive = alive_] {
    return *alive && generation == generation_ && std::holds_alternative<PhaseConnecting>(phase_);
  };
  const std::shared_ptr<ConnectionsModel> connections = connections_;
  context.setSourceNames = [connections](const std::map<std::string, std::string>& names) {
    connections->setSourceNames(names);
  };
  context.log = log_;
  return zavira_start_detail::sharedSession(startZaviraInCore(std::move(context), entry, content, appState));
}

bridge::Future<void> ActiveZaviraController::runRoutingHook(const std::string& name,
                                                            std::function<bridge::Future<void>()> operation) {
  // The qualification is needed: inside the class the plain name finds this two-argument member,
  // which hides the free function.
  return tunnels::runRoutingHook(name, std::move(operation), log_);
}

}  // namespace vexo::app::tunnels
