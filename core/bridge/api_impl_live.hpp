#pragma once
// The live network settings: system proxy, kill switch, LAN proxy, trusted networks, the adapter's notes.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api (live_*.cpp).

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

#define VEXO_LIVE_IMPL(NAME)       \
  template <>                      \
  struct Impl<id::NAME> {          \
    static Sig<id::NAME>::Fn call; \
  }

VEXO_LIVE_IMPL(apply_system_proxy_live);
VEXO_LIVE_IMPL(apply_system_proxy_bypass_live);
VEXO_LIVE_IMPL(set_kill_switch_enabled);
VEXO_LIVE_IMPL(get_kill_switch_state);
VEXO_LIVE_IMPL(init_kill_switch_recovery);
VEXO_LIVE_IMPL(kill_switch_tripped);
VEXO_LIVE_IMPL(release_kill_switch);
VEXO_LIVE_IMPL(set_lan_proxy);
VEXO_LIVE_IMPL(lan_proxy_firewall_status);
VEXO_LIVE_IMPL(set_lan_network_trusted);
VEXO_LIVE_IMPL(lan_trusted_networks);
VEXO_LIVE_IMPL(lan_current_network);
VEXO_LIVE_IMPL(take_routing_gaps);
VEXO_LIVE_IMPL(rule_provider_load_failures);

#undef VEXO_LIVE_IMPL

}  // namespace vexo::bridge::api
