#pragma once
// The settings of one corporate connection: the engine side reads them and
// the core's bridge passes them as they are. The record and its enumeration
// are generated from core/bridge/api_records.txt with the UI's copy, so the
// two carry the same fields; the engine never includes the core.
//
// The password is a secret: the debug form names only whether it is
// there; the CA text shows by its length.

#include <ostream>
#include <string>

#include "engine/proxy/openconnect/corp_profile.generated.hpp"

namespace vexo::engine::proxy::openconnect {

// GoogleTest and log fields print the redacted form (CorpProfile::debug_text).
std::ostream& operator<<(std::ostream& out, const CorpProfile& profile);

}  // namespace vexo::engine::proxy::openconnect
