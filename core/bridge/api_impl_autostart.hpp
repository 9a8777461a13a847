#pragma once
// The start at logon, the "clash" link handler and a balancer's member list.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

#define VEXO_AUTOSTART_IMPL(NAME)  \
  template <>                      \
  struct Impl<id::NAME> {          \
    static Sig<id::NAME>::Fn call; \
  }

VEXO_AUTOSTART_IMPL(autostart_supported);
VEXO_AUTOSTART_IMPL(is_autostart_enabled);
VEXO_AUTOSTART_IMPL(set_autostart);
VEXO_AUTOSTART_IMPL(set_clash_link_handler);
VEXO_AUTOSTART_IMPL(balancer_members);

#undef VEXO_AUTOSTART_IMPL

}  // namespace vexo::bridge::api
