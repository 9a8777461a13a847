#include "core/corporate/gateway_announce.hpp"

#include <mutex>

namespace vexo::core::corporate {
namespace {

struct AnnounceSlot {
  std::mutex mutex;
  GatewayAddressListenerPtr listener;
};

AnnounceSlot& announce_slot() {
  static AnnounceSlot instance;
  return instance;
}

}  // namespace

void announce_gateway_address(GatewayAnnounce kind, const platform::IpBytes& address) {
  // Called under the slot's lock so that two callers' pairs reach the
  // listener in the order they were made.
  auto& slot = announce_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.listener) (*slot.listener)(kind, address);
}

void register_gateway_address_listener(GatewayAddressListenerPtr listener) {
  auto& slot = announce_slot();
  std::lock_guard lock(slot.mutex);
  slot.listener = std::move(listener);
}

void unregister_gateway_address_listener(const GatewayAddressListenerPtr& listener) {
  auto& slot = announce_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.listener == listener) slot.listener.reset();
}

}  // namespace vexo::core::corporate
