#pragma once
// The live network settings: system proxy, kill switch, LAN proxy, trusted networks, the adapter's notes.
// Declarations of the api::Impl<Id> specialisations; the definitions are in
// core/api.

#include "core/bridge/api_impl.generated.hpp"

namespace vexo::bridge::api {}  // namespace vexo::bridge::api
