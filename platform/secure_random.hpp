#pragma once
// The system's cryptographically secure random source, for secrets (the
// controller secret of an engine run and the like).

#include <cstdint>
#include <span>

namespace vexo::platform {

// Fills `out` with random bytes. Throws std::runtime_error when the source
// fails: a secret made of guessable bytes is worse than none, so nothing may
// go on without them.
void fill_secure_random(std::span<std::uint8_t> out);

}  // namespace vexo::platform
