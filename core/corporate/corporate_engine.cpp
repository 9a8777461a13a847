#include "core/corporate/engine_seam.hpp"

namespace vexo::core::corporate {

// Until the engine's corporate layer is wired here, no engine carries
// corporate connections.
CorporateEnginePtr engine_corporate_layer() { return nullptr; }

}  // namespace vexo::core::corporate
