#pragma once
// The fixed table of the DTLS cipher suites this client knows, with the
// names gateways use for them in their X-DTLS answer headers, and the
// default offer lists of the tunnel request. Pure data.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexo::engine::proxy::openconnect {

enum class DtlsCipherKind : std::uint8_t { Aes128Gcm = 0, Aes256Gcm = 1, Aes128CbcSha1 = 2, Aes256CbcSha1 = 3 };
enum class DtlsPrfKind : std::uint8_t { Tls10 = 0, Sha256 = 1, Sha384 = 2 };

struct DtlsCipherSuite {
  // Up to two names; empty entries unused (the PSK suites have none).
  std::array<std::string_view, 2> names;
  std::uint16_t id = 0;
  DtlsCipherKind cipher = DtlsCipherKind::Aes128Gcm;
  DtlsPrfKind prf = DtlsPrfKind::Sha256;
  bool dtls12 = true;  // record version 0xFEFD, else 0x0100
  bool psk = false;

  std::size_t key_length() const;
  std::uint16_t record_version() const { return dtls12 ? 0xFEFD : 0x0100; }
  bool has_name(std::string_view name) const;
};

std::span<const DtlsCipherSuite> dtls_cipher_suites();
// The entry one of whose names equals `name` byte for byte.
const DtlsCipherSuite* find_dtls_suite(std::string_view name);

inline constexpr std::string_view kPskNegotiate = "PSK-NEGOTIATE";
// "X-DTLS-CipherSuite" (DTLS 1.0 framing), in order.
inline constexpr std::array<std::string_view, 5> kDefaultDtls10Offer = {
    "PSK-NEGOTIATE", "OC-DTLS1_2-AES256-GCM", "OC-DTLS1_2-AES128-GCM", "AES256-SHA", "AES128-SHA"};
// "X-DTLS12-CipherSuite", in order.
inline constexpr std::array<std::string_view, 4> kDefaultDtls12Offer = {
    "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-GCM-SHA256"};

}  // namespace vexo::engine::proxy::openconnect
