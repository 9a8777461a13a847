#pragma once
// Proxy selection, delay probes and the delay tests of subscription
// entries. Declarations of the api::Impl<Id> specialisations; the
// definitions are in core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

#define VEXO_DELAYS_IMPL(NAME)     \
  template <>                      \
  struct Impl<id::NAME> {          \
    static Sig<id::NAME>::Fn call; \
  }

VEXO_DELAYS_IMPL(ZaviraHandle_select_proxy);
VEXO_DELAYS_IMPL(ZaviraHandle_test_proxy_delay);
VEXO_DELAYS_IMPL(ZaviraHandle_test_member_delay);
VEXO_DELAYS_IMPL(ZaviraHandle_test_subscription_delays);
VEXO_DELAYS_IMPL(test_subscription_delays);
VEXO_DELAYS_IMPL(test_subscription_delays_stream);

#undef VEXO_DELAYS_IMPL

}  // namespace vexo::bridge::api
