#pragma once
// The subscription fetches, straight and past the tunnel. Declarations of
// the api::Impl<Id> specialisations; the definitions are in core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

template <>
struct Impl<id::fetch_subscription> {
  static Sig<id::fetch_subscription>::Fn call;
};
template <>
struct Impl<id::fetch_subscription_past_zavira> {
  static Sig<id::fetch_subscription_past_zavira>::Fn call;
};

}  // namespace vexo::bridge::api
