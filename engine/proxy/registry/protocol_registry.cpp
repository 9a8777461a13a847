/*
 * Keeps one process-wide pair of factory maps behind a single mutex, outbound by type text and
 * inbound by listener kind. Registration first adds the kind to the schema's table and then stores
 * the factory, so a protocol has to be registered before a definition of its type can be built.
 * Building copies the factory out under the lock and runs it afterwards.
 */
#include "engine/proxy/registry/protocol_registry.hpp"

#include <map>
#include <mutex>

namespace vexo::engine::proxy::registry {
namespace {

struct Factories {
  std::mutex mutex;
  std::map<std::string, OutboundFactory, std::less<>> outbound;
  std::map<schema::InboundKind, inbound::InboundFactory> inbound;
};

Factories& factories() {
  // Built on the first call, so a registration that runs during static initialization still finds
  // it constructed.
  static Factories f;
  return f;
}

}  // namespace

void register_outbound_protocol(OutboundProtocol protocol) {
  schema::register_outbound_kind(protocol.kind);
  auto& f = factories();
  std::lock_guard lock(f.mutex);
  f.outbound.insert_or_assign(std::string(protocol.kind.type), std::move(protocol.make));
}

std::expected<stream::OutboundHandlerPtr, EngineError> make_outbound(const schema::OutboundDefinition& definition) {
  OutboundFactory make;
  {
    auto& f = factories();
    std::lock_guard lock(f.mutex);
    auto it = f.outbound.find(definition.type());
    // Copied so that the factory runs unlocked; the mutex is not recursive, and a factory that
    // called back into the registry would deadlock.
    if (it != f.outbound.end()) make = it->second;
  }
  // Empty for an unregistered type and also for one registered with an empty function.
  if (!make) return not_built(definition);
  return make(definition);
}

bool has_outbound_factory(std::string_view type) {
  auto& f = factories();
  std::lock_guard lock(f.mutex);
  auto it = f.outbound.find(type);
  return it != f.outbound.end() && static_cast<bool>(it->second);
}

void clear_outbound_factories() {
  auto& f = factories();
  std::lock_guard lock(f.mutex);
  f.outbound.clear();
}

void register_inbound_protocol(InboundProtocol protocol) {
  schema::register_inbound_kind(protocol.kind);
  auto& f = factories();
  std::lock_guard lock(f.mutex);
  if (protocol.make) {
    f.inbound.insert_or_assign(protocol.kind.kind, std::move(protocol.make));
  } else {
    // Re-registering a kind without a factory drops the earlier one, so the map holds no empty
    // functions.
    f.inbound.erase(protocol.kind.kind);
  }
}

std::map<schema::InboundKind, inbound::InboundFactory> inbound_factories() {
  auto& f = factories();
  std::lock_guard lock(f.mutex);
  return f.inbound;
}

std::vector<std::string> outbound_protocol_types() {
  std::vector<std::string> out;
  for (const auto& kind : schema::outbound_kinds()) out.emplace_back(kind.type);
  return out;
}

std::expected<stream::OutboundHandlerPtr, EngineError> not_built(const schema::OutboundDefinition&) {
  return std::unexpected(EngineError::Operation("no converter for this protocol in this build"));
}

}  // namespace vexo::engine::proxy::registry
