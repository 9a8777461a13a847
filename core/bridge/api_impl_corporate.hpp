#pragma once
// The corporate functions: interactive sign-in, switch-on and switch-off,
// the event stream and the counters. Declarations of the api::Impl<Id>
// specialisations; the definitions are in core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

#define VEXO_CORPORATE_IMPL(NAME)  \
  template <>                      \
  struct Impl<id::NAME> {          \
    static Sig<id::NAME>::Fn call; \
  }

VEXO_CORPORATE_IMPL(corp_login);
VEXO_CORPORATE_IMPL(corp_connect);
VEXO_CORPORATE_IMPL(corp_disconnect);
VEXO_CORPORATE_IMPL(corp_events);
VEXO_CORPORATE_IMPL(corp_stats);

#undef VEXO_CORPORATE_IMPL

}  // namespace vexo::bridge::api
