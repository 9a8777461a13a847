#pragma once
// The "encryption" option of a VLESS outbound: "mlkem768x25519plus", the
// appearance ("native", "xorpub", "random"), the rtt ("0rtt", "1rtt"), then
// the server's public keys (Base64) with any padding segments between
// them, all joined by ".".
//
// The keys are the server's, and the option carries them: no text made
// here quotes a segment longer than a name (descriptor_display).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::vless::encryption {

enum class Appearance : std::uint8_t { Native = 0, Xorpub = 1, Random = 2 };

inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kMlKemKeyBytes = 1184;

struct VlessEncryption {
  // Each 32 bytes (X25519) or 1184 (an ML-KEM-768 encapsulation key).
  std::vector<std::vector<std::uint8_t>> keys;
  std::vector<std::string> key_texts;
  // The segments between the keys, joined with ".".
  std::optional<std::string> padding;
  // Kept only: every connection runs the whole exchange.
  bool zero_rtt = false;
  Appearance appearance = Appearance::Native;
  bool operator==(const VlessEncryption&) const = default;
};

// nullopt for no encryption (empty or "none" after trimming white space),
// else the value, or the refusal text.
std::expected<std::optional<VlessEncryption>, std::string> parse_vless_encryption(std::string_view text);

// The descriptor as a text may show it: trimmed, every segment that is not
// a short name (a key, most likely) shown as "…".
std::string descriptor_display(std::string_view text);

// What the handshake does not support (InvalidInput): padding segments, a
// number of keys other than one, a key of another size.
std::optional<session::IoError> connect_refusal(const VlessEncryption& encryption);

}  // namespace vexo::engine::proxy::vless::encryption
