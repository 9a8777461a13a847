#pragma once
// The tunnel tests, reach checks and the server recovery rules.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {}  // namespace vexo::bridge::api
