#pragma once
// Session resumption for our TLS 1.3 client (RFC 8446, sections 4.2.11,
// 4.6.1 and 7.1): the session a NewSessionTicket leaves, whether one may
// still be offered, its storage form for callers that keep sessions as
// bytes, and the pieces the handshake offers it with (the pre_shared_key
// extension with the obfuscated age, the binder over the truncated hello,
// the early secret and the client early traffic secret).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13 {

// RFC 8446, section 4.6.1: no ticket lives longer than seven days.
inline constexpr std::chrono::seconds kMaxTicketLifetime{7 * 24 * 60 * 60};

namespace ext_code {
inline constexpr std::uint16_t kPreSharedKey = 0x0029;
inline constexpr std::uint16_t kEarlyData = 0x002a;
}  // namespace ext_code

// Whether `session` may be offered at `now` for `server_name`: a ticket and
// a PSK, received not in the future, and not past its lifetime (itself
// within seven days).
bool session_usable(const ResumptionSession& session, std::chrono::system_clock::time_point now,
                    std::string_view server_name);

// The fields of a NewSessionTicket body, viewing it.
struct NewSessionTicketFields {
  std::uint32_t lifetime = 0;  // seconds
  std::uint32_t age_add = 0;
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> ticket;
  std::span<const std::uint8_t> extensions;  // the block without its length
};
// Reads one body's framing; a malformed body or an empty ticket fails with
// decode_error. The extensions are left to the caller.
TlsResult<NewSessionTicketFields> read_new_session_ticket(std::span<const std::uint8_t> body);

// The session of one NewSessionTicket body, from the connection's suite and
// resumption master secret; none for a ticket of lifetime 0 (RFC 8446:
// not to be kept). A malformed body fails with decode_error.
TlsResult<std::optional<ResumptionSession>> session_from_ticket(std::span<const std::uint8_t> body, CipherSuite suite,
                                                                std::span<const std::uint8_t> resumption_master,
                                                                std::chrono::system_clock::time_point now);

// The storage form (versioned; the PSK inside: keep it as a secret), and its
// reader: none for bytes it does not take whole.
Bytes encode_session(const ResumptionSession& session);
std::optional<ResumptionSession> decode_session(std::span<const std::uint8_t> bytes);

// The ticket age the hello sends: milliseconds since receipt plus age_add,
// modulo 2^32.
std::uint32_t obfuscated_ticket_age(const ResumptionSession& session, std::chrono::system_clock::time_point now);

// The pre_shared_key extension body for one identity, its binder zeroed:
// the binder is filled in once the hello around it is serialised.
Bytes pre_shared_key_body(const ResumptionSession& session, std::uint32_t obfuscated_age);
// The bytes at the hello's end that the binder covers not: the binders
// list of one binder of the suite's hash length (its 2-byte length, the
// binder's 1-byte length, the binder).
std::size_t binders_length(CipherSuite suite);

// The PSK's early secret and the keys it gives.
struct EarlySecrets {
  Bytes early_secret;  // HKDF-Extract(0, PSK)
  Bytes binder_key;    // Derive-Secret(early_secret, "res binder", "")
  ~EarlySecrets();
};
TlsResult<EarlySecrets> early_secrets(const ResumptionSession& session);

// Writes the binder into a serialised ClientHello message (its binders list
// last): HMAC over Transcript-Hash(`prefix` messages, the truncated hello)
// with the binder key. `prefix` is empty for the first hello, and the
// synthetic message_hash plus the HelloRetryRequest for the second.
TlsResult<void> fill_binder(Bytes& hello_message, std::span<const std::uint8_t> prefix, CipherSuite suite,
                            std::span<const std::uint8_t> binder_key);

// client_early_traffic_secret: Derive-Secret(early_secret, "c e traffic",
// ClientHello).
TlsResult<Bytes> client_early_traffic_secret(CipherSuite suite, std::span<const std::uint8_t> early_secret,
                                             std::span<const std::uint8_t> client_hello);

}  // namespace vexo::engine::tls13
