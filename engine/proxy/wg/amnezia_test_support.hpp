#pragma once
// Shared by the AmneziaWG tests and fuzz targets: fixed keys of the two
// ends of a tunnel and standard WireGuard messages to transform.

#include <cstdint>
#include <vector>

#include "engine/proxy/wg/amnezia_settings.hpp"

namespace vexo::engine::proxy::wg::testing_support {

inline noise::Key filled_key(std::uint8_t b) {
  noise::Key k;
  k.fill(b);
  return k;
}

inline const noise::Key& server_public() {
  static const noise::Key key = noise::x25519_public_key(filled_key(0x11));
  return key;
}
inline const noise::Key& client_public() {
  static const noise::Key key = noise::x25519_public_key(filled_key(0x22));
  return key;
}

// A standard message of the type with random contents and, for the
// handshake kinds, the MAC1 a standard WireGuard sender computes for the
// receiver's public key.
inline std::vector<std::uint8_t> standard_message(std::uint8_t type, std::size_t size,
                                                  const noise::Key& receiver_public) {
  std::vector<std::uint8_t> m(size);
  noise::system_random(m);
  if (size > 0) m[0] = type;
  for (std::size_t i = 1; i < 4 && i < size; ++i) m[i] = 0;
  if (type == 1) recompute_mac1(m, mac1_key(receiver_public), kMac1OffsetInitiation);
  if (type == 2) recompute_mac1(m, mac1_key(receiver_public), kMac1OffsetResponse);
  return m;
}

}  // namespace vexo::engine::proxy::wg::testing_support
