// The documents of these tests hold proxies of every kind: their records
// are read through the protocols the engine registers.
#include "engine/lib/protocols.hpp"

namespace {
const bool kRegistered = (vexo::engine::lib::register_protocols(), true);
}  // namespace
