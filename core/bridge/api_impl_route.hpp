#pragma once
// The route explanation and the direct-DNS status.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api (route_*.cpp).

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

template <>
struct Impl<id::explain_route> {
  static Sig<id::explain_route>::Fn call;
};
template <>
struct Impl<id::direct_dns_status> {
  static Sig<id::direct_dns_status>::Fn call;
};

}  // namespace vexo::bridge::api
