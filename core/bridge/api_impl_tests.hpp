#pragma once
// The tunnel tests, reach checks and the server recovery rules.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

#define VEXO_TESTS_IMPL(NAME)      \
  template <>                      \
  struct Impl<id::NAME> {          \
    static Sig<id::NAME>::Fn call; \
  }

VEXO_TESTS_IMPL(ZaviraHandle_test_connection);
VEXO_TESTS_IMPL(ZaviraHandle_download_check);
VEXO_TESTS_IMPL(ZaviraHandle_reach_verdict);
VEXO_TESTS_IMPL(reach_defaults);
VEXO_TESTS_IMPL(note_reach_check);

VEXO_TESTS_IMPL(recovery_note_start);
VEXO_TESTS_IMPL(recovery_admit_ms);
VEXO_TESTS_IMPL(recovery_ran);
VEXO_TESTS_IMPL(recovery_next_repeat_ms);
VEXO_TESTS_IMPL(recovery_may_reconnect);
VEXO_TESTS_IMPL(recovery_same_proxy);
VEXO_TESTS_IMPL(recovery_same_auto_group);

#undef VEXO_TESTS_IMPL

}  // namespace vexo::bridge::api
