#pragma once
// OutboundChain: the names of the outbounds and groups that produced or
// wrapped one stream or datagram channel, in the order they added
// themselves. Shared by the stream and the connection tracker.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexo::engine::stream {

class OutboundChain {
 public:
  OutboundChain() = default;
  explicit OutboundChain(std::string first) : names_{std::move(first)} {}

  void append(std::string name) {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  // A copy: the list may grow while a snapshot is being written.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  // Held only to push or copy, never across a wait.
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

using OutboundChainPtr = std::shared_ptr<OutboundChain>;

}  // namespace vexo::engine::stream
