#pragma once
// ZaviraSession: the UI's wrapper of a running tunnel's ZaviraHandle; its
// operations forward to the handle's API functions.
#include <memory>

#include "app/bridge/core_api.hpp"

namespace vexo::app::tunnels {

class ZaviraSession {
 public:
  explicit ZaviraSession(bridge::ZaviraHandle handle) : handle_(std::move(handle)) {}

  const bridge::ZaviraHandle& handle() const { return handle_; }

  bridge::Future<void> disconnect() const { return handle_.disconnect(); }
  bridge::Stream<bridge::ZaviraEvent> events() const { return handle_.events(); }

 private:
  bridge::ZaviraHandle handle_;
};

}  // namespace vexo::app::tunnels
