#pragma once
// The gateway addresses a directly dialled corporate tunnel uses, told to
// the engine adapter so that its route fix-up keeps them outside the main
// tunnel. The adapter registers one listener per run; announcements made
// while none is registered are dropped.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/network_interfaces.hpp"

namespace vexo::core::corporate {

enum class GatewayAnnounce : std::uint8_t { Add, Remove };

using GatewayAddressListener = std::function<void(GatewayAnnounce, const platform::IpBytes&)>;
using GatewayAddressListenerPtr = std::shared_ptr<const GatewayAddressListener>;

// Queues the pair to the registered listener, in call order; nothing
// without one. Never fails.
void announce_gateway_address(GatewayAnnounce kind, const platform::IpBytes& address);
// Makes `listener` the registered one.
void register_gateway_address_listener(GatewayAddressListenerPtr listener);
// Empties the slot only while it still holds this very listener, so one
// registered later stays.
void unregister_gateway_address_listener(const GatewayAddressListenerPtr& listener);

}  // namespace vexo::core::corporate
