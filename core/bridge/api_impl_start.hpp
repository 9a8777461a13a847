#pragma once
// Start-up, logging, the panic report and the settings functions.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {}  // namespace vexo::bridge::api
