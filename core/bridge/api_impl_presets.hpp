#pragma once
// The preset functions: list, read, write, copy and delete the stored
// presets, bring new ones in and set two DNS details. Declarations of the
// api::Impl<Id> specialisations; the definitions are in core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {

#define VEXO_PRESETS_IMPL(NAME)    \
  template <>                      \
  struct Impl<id::NAME> {          \
    static Sig<id::NAME>::Fn call; \
  }

VEXO_PRESETS_IMPL(list_presets);
VEXO_PRESETS_IMPL(read_preset);
VEXO_PRESETS_IMPL(save_preset);
VEXO_PRESETS_IMPL(delete_preset);
VEXO_PRESETS_IMPL(duplicate_preset);
VEXO_PRESETS_IMPL(add_preset_from_url);
VEXO_PRESETS_IMPL(update_preset);
VEXO_PRESETS_IMPL(install_yaml_as_preset);
VEXO_PRESETS_IMPL(install_subscription_preset);
VEXO_PRESETS_IMPL(import_happ_preset);
VEXO_PRESETS_IMPL(convert_clash_yaml_to_preset);
VEXO_PRESETS_IMPL(set_preset_ai_via_comss);
VEXO_PRESETS_IMPL(clear_shipped_preset_dns);

#undef VEXO_PRESETS_IMPL

}  // namespace vexo::bridge::api
