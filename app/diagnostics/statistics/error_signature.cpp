#include "app/diagnostics/statistics/error_signature.hpp"

namespace vexo::app::diagnostics {

// Replaced by the scrubber's strict mode and normalizeErrorSignature once
// the scrub library is merged.
std::string errorSignatureOf(const std::string& message, const std::vector<bridge::RedactionTarget>&) {
  return message;
}

}  // namespace vexo::app::diagnostics
