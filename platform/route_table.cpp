/*
 * Keeps the routing table service and the adapter name server service in two separate process-wide
 * slots. A test can therefore replace one and leave the other as the platform's own.
 */
#include "platform/route_table.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
// Created on first use with the platform's factory; later calls return the same slot.
ServiceSlot<RouteTable>& routes_slot() {
  static ServiceSlot<RouteTable> instance(make_platform_route_table);
  return instance;
}
ServiceSlot<AdapterDns>& dns_slot() {
  static ServiceSlot<AdapterDns> instance(make_platform_adapter_dns);
  return instance;
}
}  // namespace

std::shared_ptr<RouteTable> route_table() { return routes_slot().get(); }
void set_route_table(std::shared_ptr<RouteTable> service) { routes_slot().set(std::move(service)); }

std::shared_ptr<AdapterDns> adapter_dns() { return dns_slot().get(); }
void set_adapter_dns(std::shared_ptr<AdapterDns> service) { dns_slot().set(std::move(service)); }

}  // namespace vexo::platform
