#pragma once
// ZaviraSession: the UI's wrapper of a running tunnel's ZaviraHandle; its
// operations forward to the handle's API functions.
#include <cstdint>
#include <memory>
#include <string>

#include "app/bridge/core_api.hpp"

namespace vexo::app::tunnels {

class ZaviraSession {
 public:
  explicit ZaviraSession(bridge::ZaviraHandle handle) : handle_(std::move(handle)) {}

  const bridge::ZaviraHandle& handle() const { return handle_; }

  bridge::Future<void> disconnect() const { return handle_.disconnect(); }
  bridge::Stream<bridge::ZaviraEvent> events() const { return handle_.events(); }

  // The delay through the named proxy ("PROXY", "DIRECT") in milliseconds;
  // negative when the engine measured nothing. The wire carries it as u32,
  // so the engine's -1 arrives as 0xFFFFFFFF: read as signed 32 bits (no
  // real delay comes near 2^31 ms).
  bridge::Future<std::int64_t> testProxyDelay(const std::string& proxy) const;
  bridge::Future<bridge::DownloadCheckKind> downloadCheck(const std::string& tunnelId, bool automatic) const {
    return handle_.downloadCheck(tunnelId, automatic);
  }
  bridge::Future<bridge::ReachVerdictKind> reachVerdict() const { return handle_.reachVerdict(); }

 private:
  bridge::ZaviraHandle handle_;
};

}  // namespace vexo::app::tunnels
