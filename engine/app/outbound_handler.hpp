#pragma once
// The interface of every outbound: proxies, packet tunnels, groups and the
// corporate tunnel. Handlers are shared: the outbound manager, groups and
// the dispatcher hold the same one.

#include <memory>
#include <string_view>

namespace vexo::engine {

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  // The name rules and groups refer to it by.
  virtual std::string_view handler_name() const = 0;
};

using OutboundHandlerPtr = std::shared_ptr<OutboundHandler>;

}  // namespace vexo::engine
