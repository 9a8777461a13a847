#pragma once
// HandlerMap: the engine's loaded outbounds by name. The caller creates it
// before the outbound manager (the DNS clients and the download client
// hold it from the start) and the manager fills it; readers look a name up
// at each use, so a handler that appears later is found from then on.
//
// The lock is held only to look up and copy a handle, never across a wait.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::stream {

class HandlerMap {
 public:
  HandlerMap() = default;

  // The handler of that name, or nullptr.
  OutboundHandlerPtr get(std::string_view name) const {
    std::shared_lock lock(mutex_);
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second;
  }
  // Adds or replaces the entry under the handler's own name.
  void insert(OutboundHandlerPtr handler) {
    std::string name(handler->handler_name());
    std::unique_lock lock(mutex_);
    handlers_.insert_or_assign(std::move(name), std::move(handler));
  }
  // Replaces the whole content at once.
  void replace(std::map<std::string, OutboundHandlerPtr, std::less<>> handlers) {
    std::unique_lock lock(mutex_);
    handlers_.swap(handlers);
  }
  std::vector<std::string> names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    out.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_) out.push_back(name);
    return out;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, OutboundHandlerPtr, std::less<>> handlers_;
};

using HandlerMapPtr = std::shared_ptr<HandlerMap>;

}  // namespace vexo::engine::stream
