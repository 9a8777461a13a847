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
#include "app/tunnels/control/dns_context_reporter.hpp"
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

// The user's region code (platform::UserRegion), two letters A to Z in
// upper case; none when there is none or it is anything else. Never fails:
// a failed read is logged and gives none.
std::optional<std::string> systemRegionCode(const shell::LogSink& log = {});
// `text` trimmed and upper-cased when that is exactly two letters A to Z.
std::optional<std::string> normalizedCountryCode(const std::string& text);

// The hooks over this process: the system locale's region, no network DNS
// details, the core's set_dns_context. `api` must outlive them.
std::shared_ptr<DnsContextHooks> makeDnsContextHooks(const bridge::CoreApi& api);

class ZaviraStarter {
 public:
  // The DNS context goes through a DnsContextReporter over `hooks`, its
  // reads limited on `clock` (the system clock when none).
  ZaviraStarter(const bridge::CoreApi& api, std::shared_ptr<DnsContextHooks> hooks,
                std::shared_ptr<common::Clock> clock = nullptr);

  const bridge::CoreApi& api() const { return api_; }
  const std::shared_ptr<DnsContextHooks>& dnsHooks() const { return hooks_; }

  // Hands the system's region to the core (set_dns_context), each read
  // limited to one second. Never fails: a failure is logged by its type
  // name and the connect goes on.
  bridge::Future<void> reportDnsContext() const;
  const DnsContextReporter& dnsReporter() const { return *reporter_; }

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
  std::unique_ptr<DnsContextReporter> reporter_;
};

}  // namespace vexo::app::tunnels
