#include <string>
#include <utility>

#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13::alert {

namespace {

// The alert descriptions of TLS 1.3 and its extensions (reserved ones left out).
constexpr std::pair<std::uint8_t, const char*> kNames[] = {
    {0, "close_notify"},
    {10, "unexpected_message"},
    {20, "bad_record_mac"},
    {22, "record_overflow"},
    {40, "handshake_failure"},
    {42, "bad_certificate"},
    {43, "unsupported_certificate"},
    {44, "certificate_revoked"},
    {45, "certificate_expired"},
    {46, "certificate_unknown"},
    {47, "illegal_parameter"},
    {48, "unknown_ca"},
    {49, "access_denied"},
    {50, "decode_error"},
    {51, "decrypt_error"},
    {70, "protocol_version"},
    {71, "insufficient_security"},
    {80, "internal_error"},
    {86, "inappropriate_fallback"},
    {90, "user_canceled"},
    {109, "missing_extension"},
    {110, "unsupported_extension"},
    {112, "unrecognized_name"},
    {113, "bad_certificate_status_response"},
    {115, "unknown_psk_identity"},
    {116, "certificate_required"},
    {120, "no_application_protocol"},
    {121, "ech_required"},
};

}  // namespace

std::string name(std::uint8_t description) {
  for (const auto& [code, text] : kNames) {
    if (code == description) return text;
  }
  return std::to_string(description);
}

}  // namespace vexo::engine::tls13::alert
