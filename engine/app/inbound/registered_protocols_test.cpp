// The listeners of these tests are built by the protocols' registered
// factories, as in the engine.
#include "engine/lib/protocols.hpp"

namespace {
const bool kRegistered = (vexo::engine::lib::register_protocols(), true);
}  // namespace
