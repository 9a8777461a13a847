#pragma once
// Connect, the tunnel handle's events, stats and disconnect.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

template <>
struct Impl<id::ZaviraHandle_backend_kind> {
  static Sig<id::ZaviraHandle_backend_kind>::Fn call;
};
template <>
struct Impl<id::ZaviraHandle_connect_via_clash> {
  static Sig<id::ZaviraHandle_connect_via_clash>::Fn call;
};
template <>
struct Impl<id::ZaviraHandle_connect_via_clash_passthrough> {
  static Sig<id::ZaviraHandle_connect_via_clash_passthrough>::Fn call;
};
template <>
struct Impl<id::ZaviraHandle_connect_with_routing> {
  static Sig<id::ZaviraHandle_connect_with_routing>::Fn call;
};
template <>
struct Impl<id::ZaviraHandle_disconnect> {
  static Sig<id::ZaviraHandle_disconnect>::Fn call;
};
template <>
struct Impl<id::ZaviraHandle_events> {
  static Sig<id::ZaviraHandle_events>::Fn call;
};
template <>
struct Impl<id::ZaviraHandle_stats> {
  static Sig<id::ZaviraHandle_stats>::Fn call;
};
template <>
struct Impl<id::ZaviraHandle_tun_luid> {
  static Sig<id::ZaviraHandle_tun_luid>::Fn call;
};
template <>
struct Impl<id::connect_corporate_only> {
  static Sig<id::connect_corporate_only>::Fn call;
};
template <>
struct Impl<id::tun_helper_status> {
  static Sig<id::tun_helper_status>::Fn call;
};

}  // namespace vexo::bridge::api
