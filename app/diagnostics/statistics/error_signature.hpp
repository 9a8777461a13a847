#pragma once
// The signature an error is counted under: its message scrubbed in strict
// mode of the given targets, then normalised (numbers, hosts, placeholders).
#include <string>
#include <vector>

#include "app/bridge/types_settings.hpp"

namespace vexo::app::diagnostics {

std::string errorSignatureOf(const std::string& message, const std::vector<bridge::RedactionTarget>& targets);

}  // namespace vexo::app::diagnostics
