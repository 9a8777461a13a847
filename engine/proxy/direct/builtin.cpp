#include "engine/proxy/direct/builtin.hpp"

namespace vexo::engine::proxy::direct {

// Leaked on purpose: shared handles to them may outlive static destruction.
const stream::OutboundHandlerPtr& process_direct() {
  static const auto* direct = new stream::OutboundHandlerPtr(std::make_shared<Direct>());
  return *direct;
}

const stream::OutboundHandlerPtr& process_reject() {
  static const auto* reject = new stream::OutboundHandlerPtr(std::make_shared<reject::Reject>());
  return *reject;
}

}  // namespace vexo::engine::proxy::direct
