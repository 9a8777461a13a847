#pragma once
// The shared secret of the engine's control interface: the core draws one
// per engine run and hands it over, and the engine draws its own when it
// is started without one. Both draw it here, so it has one form.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vexo::core::records {

// Fills its bytes from a random source.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// 32 random bytes as 64 lower-case hexadecimal digits, a new one per
// engine run. Throws when the secure random source fails (never a
// guessable secret).
std::string controller_secret();
// The same over a given source (tests).
std::string controller_secret(const RandomFill& draw);

}  // namespace vexo::core::records
