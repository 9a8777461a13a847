#pragma once
// OutboundManager: the engine's live outbounds for one run. It initialises
// the proxy providers, builds the proxy groups in dependency order, adds the
// built-in select group "GLOBAL", gives every handler that names a dialer
// proxy its connector, and publishes the finished set in the shared handler
// map. Afterwards it answers lookups by name, describes handlers for the
// control API and changes the member of select groups.
//
// The group kinds, the configured providers' vehicles, the health checks
// and the profile cache live elsewhere; the manager reaches them through
// the factories and interfaces of OutboundManagerInputs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/handler_map.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/app/outbound/plain_provider.hpp"
#include "engine/stream/proxy_provider.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/providers.hpp"
#include "engine/config/proxy_group.hpp"

namespace vexo::engine::outbound {

// The connectivity check used by health checks without a URL of their own;
// it answers with an empty 204.
inline constexpr std::string_view DEFAULT_TEST_URL = "http://www.gstatic.com/generate_204";
inline constexpr std::string_view kGlobalGroup = "GLOBAL";
// The registry key of GLOBAL's plain provider.
inline constexpr std::string_view kDefaultProvider = "default";

// A select group's member control; it shares state with the group handler.
class SelectorControl {
 public:
  virtual ~SelectorControl() = default;
  // Makes the first member of that name current; fails with the operation
  // error "proxy NAME not found" when there is none.
  virtual boost::asio::awaitable<std::expected<void, EngineError>> select(const std::string& member) = 0;
};
using SelectorControlPtr = std::shared_ptr<SelectorControl>;

struct BuiltGroup {
  OutboundHandlerPtr handler;
  SelectorControlPtr selector;  // select groups only
};

// Builds the handler of one group definition over its providers. A select
// definition gets the member remembered for it (or the member GLOBAL is to
// start on); the other kinds get none.
class GroupFactory {
 public:
  virtual ~GroupFactory() = default;
  virtual boost::asio::awaitable<std::expected<BuiltGroup, EngineError>> build_group(
      const config::OutboundGroupProtocol& definition, std::vector<ProxyProviderPtr> providers,
      std::optional<std::string> member) = 0;
};

// The remembered member choices (the profile cache store).
class SelectionMemory {
 public:
  virtual ~SelectionMemory() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> selected_member(std::string group) = 0;
  virtual boost::asio::awaitable<void> remember_selection(std::string group, std::string member) = 0;
};

// The proxy manager's record of a name, for the control API.
class ProxyStatus {
 public:
  virtual ~ProxyStatus() = default;
  virtual boost::asio::awaitable<bool> alive(std::string name) const = 0;
  // The "history" list: {"time": RFC 3339, "delay": ms} entries.
  virtual boost::asio::awaitable<nlohmann::ordered_json> delay_history(std::string name) const = 0;
};

// Makes a configured provider from its definition; `path` is already joined
// onto the working directory. An error text becomes "invalid provider
// config: TEXT".
using ProviderFactory = std::function<std::expected<ProxyProviderPtr, std::string>(
    const std::string& name, const config::OutboundProxyProviderDef& definition, const std::string& path,
    const HealthCheckSettings& health_check)>;
// Makes the health check of a plain provider; may give nullptr.
using HealthCheckFactory =
    std::function<ProviderHealthCheckPtr(const std::vector<OutboundHandlerPtr>& handlers, const HealthCheckSettings&)>;
// Makes the connector that dials through `proxy` (a ProxyConnector).
using ConnectorFactory = std::function<ConnectorPtr(OutboundHandlerPtr proxy)>;

struct OutboundManagerInputs {
  // The plain proxies, DIRECT and REJECT among them.
  std::vector<OutboundHandlerPtr> plain_handlers;
  std::vector<config::OutboundGroupProtocol> groups;
  // The configuration's proxy names in declaration order.
  std::vector<std::string> proxy_names;
  std::string working_dir;
  std::map<std::string, config::OutboundProxyProviderDef> provider_defs;
  // Made by the caller (holding the bootstrap outbounds); replaced at the
  // end of a successful construction only.
  HandlerMapPtr handlers;
  std::shared_ptr<GroupFactory> group_factory;
  ConnectorFactory make_connector;
  ProviderFactory make_provider;                // required with provider_defs
  HealthCheckFactory make_health_check;         // none: providers without checks
  std::shared_ptr<SelectionMemory> selections;  // none: nothing remembered
  std::shared_ptr<ProxyStatus> proxy_status;    // none: alive, no history
};

// An answer of the control API.
struct HttpAnswer {
  std::uint16_t status = 200;
  std::string body;
  bool operator==(const HttpAnswer&) const = default;
};

using ProviderRegistry = std::map<std::string, ProxyProviderPtr, std::less<>>;

class OutboundManager {
 public:
  struct Parts;
  explicit OutboundManager(std::unique_ptr<Parts> parts);
  ~OutboundManager();
  OutboundManager(const OutboundManager&) = delete;
  OutboundManager& operator=(const OutboundManager&) = delete;

  // The handler of that name, or nullptr.
  OutboundHandlerPtr get_outbound(std::string_view name) const;
  const HandlerMapPtr& handlers() const;
  // The selector control of a select group or "GLOBAL", or nullptr.
  SelectorControlPtr selector_control(std::string_view group) const;
  ProxyProviderPtr provider(std::string_view name) const;
  const ProviderRegistry& providers() const;

  // The control API's member choice for `group`:
  // 202 "selected proxy MEMBER for GROUP" (remembered when the cache keeps
  // selections), 404 "proxy GROUP is not a Select",
  // 400 "select MEMBER for GROUP failed with error: ERROR".
  boost::asio::awaitable<HttpAnswer> store_group_selection(const OutboundHandlerPtr& group, std::string member) const;

  // One handler's object for the control API.
  boost::asio::awaitable<nlohmann::ordered_json> describe_proxy(const OutboundHandlerPtr& handler) const;
  // {"proxies": {NAME: describe_proxy, ...}}; the handler map's lock is not
  // held while handlers describe themselves.
  boost::asio::awaitable<nlohmann::ordered_json> describe_all_proxies() const;

 private:
  std::unique_ptr<Parts> parts_;
};

using OutboundManagerPtr = std::shared_ptr<OutboundManager>;

// Builds the manager; errors are configuration errors ("invalid config:
// ..."). A failure leaves `inputs.handlers` as it was.
boost::asio::awaitable<std::expected<OutboundManagerPtr, EngineError>> new_outbound_manager(
    OutboundManagerInputs inputs);

// Reorders the groups so that each comes after every group it lists among
// its proxies; unreferenced groups end the list. Fails with "duplicate
// proxy group name: NAME" or "loop detected in proxy groups: [\"a\", \"b\"]".
std::expected<void, EngineError> sort_groups_by_dependency(std::vector<config::OutboundGroupProtocol>& groups);

// The "id" of a handler: the version-5 UUID of the name in the OID name
// space, lower-case hyphenated.
std::string proxy_id(std::string_view name);

}  // namespace vexo::engine::outbound
