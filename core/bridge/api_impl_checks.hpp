#pragma once
// Secret redaction, connection shape and the link and configuration checks.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {}  // namespace vexo::bridge::api
