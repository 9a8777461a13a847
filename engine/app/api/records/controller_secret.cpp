#include "engine/app/api/records/controller_secret.hpp"

#include <array>

#include "base/encoding/hex.hpp"
#include "platform/secure_random.hpp"

namespace vexo::core::records {

std::string controller_secret() { return controller_secret(platform::fill_secure_random); }

std::string controller_secret(const RandomFill& draw) {
  std::array<std::uint8_t, 32> bytes{};
  draw(bytes);
  return encoding::hex_encode(bytes);
}

}  // namespace vexo::core::records
