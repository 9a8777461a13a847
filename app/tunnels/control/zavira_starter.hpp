#pragma once
// ZaviraStarter: the part that starts a tunnel in the core. It holds the
// DnsContextHooks the connect uses to build the DNS context; the corporate
// connections hold the same instance. Each start first hands the DNS
// context to the core, then calls one of the three connect functions and
// wraps the handle in a ZaviraSession; a failure of the connect call
// reaches the caller unchanged.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/core_api.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::tunnels {

struct DnsContextHooks {
  // The system's region code ("DE"); none when it cannot be read.
  std::function<std::optional<std::string>()> systemRegionCode;
  // The network's DNS details; none until a reader of them exists.
  std::function<std::optional<std::string>()> networkDnsDetails;
  // Hands the DNS context text to the core.
  std::function<bridge::Future<void>(const std::string&)> setDnsContext;
};

// The region of the system locale; none when the locale names no region.
std::optional<std::string> systemRegionCode();

// The hooks over this process: the system locale's region, no network DNS
// details, the core's set_dns_context. `api` must outlive them.
std::shared_ptr<DnsContextHooks> makeDnsContextHooks(const bridge::CoreApi& api);

class ZaviraStarter {
 public:
  ZaviraStarter(const bridge::CoreApi& api, std::shared_ptr<DnsContextHooks> hooks);

  const bridge::CoreApi& api() const { return api_; }
  const std::shared_ptr<DnsContextHooks>& dnsHooks() const { return hooks_; }

  // Hands the system's region to the core (set_dns_context). Never fails:
  // a failure is logged by its type name and the connect goes on.
  bridge::Future<void> reportDnsContext() const;

  // ZaviraHandle_connect_via_clash: the engine YAML as it is.
  bridge::Future<ZaviraSession> startFromEngineYaml(std::string yaml) const;
  // ZaviraHandle_connect_via_clash_passthrough: the entry's own text.
  bridge::Future<ZaviraSession> startPassthrough(bridge::ConnectZaviraInput input) const;
  // ZaviraHandle_connect_with_routing: the entry under the preset's rules.
  bridge::Future<ZaviraSession> startWithRouting(std::string presetId, bridge::ConnectZaviraInput input) const;

  // Where the starter's lines go.
  shell::LogSink log = shell::defaultLogSink();

 private:
  const bridge::CoreApi& api_;
  std::shared_ptr<DnsContextHooks> hooks_;
};

}  // namespace vexo::app::tunnels
