#pragma once
// ZaviraStarter: the part that starts a tunnel in the core. It holds the
// DnsContextHooks the connect uses to build the DNS context; the corporate
// connections hold the same instance.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/core_api.hpp"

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

 private:
  const bridge::CoreApi& api_;
  std::shared_ptr<DnsContextHooks> hooks_;
};

}  // namespace vexo::app::tunnels
