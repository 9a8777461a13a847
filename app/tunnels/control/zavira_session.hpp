#pragma once
// ZaviraSession: the UI's wrapper of the running tunnel's ZaviraHandle. Each
// operation is one call on the handle; the session keeps the handle's core
// reference for as long as a copy of it lives.
#include <cstdint>
#include <string>

#include "app/bridge/core_api.hpp"

namespace vexo::app::tunnels {

class ZaviraSession {
 public:
  explicit ZaviraSession(bridge::ZaviraHandle handle) : handle_(std::move(handle)) {}

  const bridge::ZaviraHandle& handle() const { return handle_; }
  bool operator==(const ZaviraSession& o) const { return handle_ == o.handle_; }

  bridge::Future<void> disconnect() const { return handle_.disconnect(); }
  // The running tunnel's event stream (state, stats ticks, proxies, errors).
  bridge::Stream<bridge::ZaviraEvent> events() const { return handle_.events(); }
  bridge::Future<bridge::ReachVerdictKind> reachVerdict() const { return handle_.reachVerdict(); }
  // `tunnelId` empty when unknown; `automatic`: the tunnel is an automatic entry.
  bridge::Future<bridge::DownloadCheckKind> downloadCheck(const std::string& tunnelId, bool automatic) const {
    return handle_.downloadCheck(tunnelId, automatic);
  }
  bridge::Future<std::uint32_t> testProxyDelay(const std::string& proxy) const { return handle_.testProxyDelay(proxy); }
  bridge::Future<std::uint32_t> testMemberDelay(const std::string& member) const {
    return handle_.testMemberDelay(member);
  }
  bridge::Future<bridge::ConnectionTestResult> testConnection() const { return handle_.testConnection(); }
  bridge::Future<void> selectProxy(const std::string& group, const std::string& proxy) const {
    return handle_.selectProxy(group, proxy);
  }
  bridge::ZaviraBackendKind backendKind() const { return handle_.backendKind(); }

 private:
  bridge::ZaviraHandle handle_;
};

}  // namespace vexo::app::tunnels
