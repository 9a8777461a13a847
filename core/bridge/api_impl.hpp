#pragma once
// The API functions that exist so far. Each one specialises api::Impl<Id>
// with the signature the definition gives it (Sig<Id>::Fn) and is defined in
// core/api; every function not listed here or in the theme headers answers "not implemented".

#include "core/bridge/api_impl.generated.hpp"
#include "core/bridge/api_impl_autostart.hpp"
#include "core/bridge/api_impl_checks.hpp"
#include "core/bridge/api_impl_corporate.hpp"
#include "core/bridge/api_impl_geo.hpp"
#include "core/bridge/api_impl_delays.hpp"
#include "core/bridge/api_impl_live.hpp"
#include "core/bridge/api_impl_route.hpp"
#include "core/bridge/api_impl_presets.hpp"
#include "core/bridge/api_impl_start.hpp"
#include "core/bridge/api_impl_tests.hpp"
#include "core/bridge/api_impl_tunnel.hpp"
#include "core/bridge/api_impl_subscriptions.hpp"

namespace vexo::bridge::api {

template <>
struct Impl<id::auto_balancer_members> {
  static Sig<id::auto_balancer_members>::Fn call;
};
template <>
struct Impl<id::auto_last_good> {
  static Sig<id::auto_last_good>::Fn call;
};
template <>
struct Impl<id::auto_memory_load> {
  static Sig<id::auto_memory_load>::Fn call;
};
template <>
struct Impl<id::auto_memory_prune> {
  static Sig<id::auto_memory_prune>::Fn call;
};
template <>
struct Impl<id::auto_memory_record_pings> {
  static Sig<id::auto_memory_record_pings>::Fn call;
};
template <>
struct Impl<id::auto_memory_set_marks> {
  static Sig<id::auto_memory_set_marks>::Fn call;
};
template <>
struct Impl<id::auto_set_only> {
  static Sig<id::auto_set_only>::Fn call;
};
template <>
struct Impl<id::build_auto_group_yaml> {
  static Sig<id::build_auto_group_yaml>::Fn call;
};
template <>
struct Impl<id::build_balancer_auto_yaml> {
  static Sig<id::build_balancer_auto_yaml>::Fn call;
};
template <>
struct Impl<id::build_one_server_group_yaml> {
  static Sig<id::build_one_server_group_yaml>::Fn call;
};
template <>
struct Impl<id::count_proxies_in_yaml> {
  static Sig<id::count_proxies_in_yaml>::Fn call;
};
template <>
struct Impl<id::auto_memory_default> {
  static Sig<id::auto_memory_default>::Fn call;
};

}  // namespace vexo::bridge::api
