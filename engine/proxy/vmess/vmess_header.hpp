#pragma once
// The VMess request and response headers: the user-ID derivation, the
// per-connection key material, the request header and its two protections
// (the AEAD header when the alter-id is 0, the legacy MD5/CFB header
// otherwise), the header KDF and the response-header check.
//
// The user ID and every derived key stay out of logs and debug forms.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/proxy_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::vmess {

using session::IoError;
using session::IoResult;
using session::SocksAddr;

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kSecurityAes128Gcm = 3;
inline constexpr std::uint8_t kSecurityChacha20Poly1305 = 4;
inline constexpr std::uint8_t kSecurityNone = 5;

inline constexpr std::uint8_t kCommandTcp = 1;
inline constexpr std::uint8_t kCommandUdp = 2;

struct VmessOption {
  std::string uuid;
  std::string security;
  SocksAddr destination;
  std::uint16_t alter_id = 0;
  bool udp = false;
};

struct VmessId {
  Bytes16 uuid{};
  Bytes16 cmd_key{};
};

struct VmessUser {
  // The alter IDs in derivation order, then the primary ID.
  std::vector<VmessId> ids;
  SocksAddr destination;
  bool is_aead = true;
  bool is_udp = false;
  std::uint8_t security = kSecurityAes128Gcm;
};

// The 33 random bytes drawn per connection, and the header padding.
struct VmessKeyMaterial {
  Bytes16 request_iv{};
  Bytes16 request_key{};
  std::uint8_t response_v = 0;
  // 0..15 padding bytes before the checksum.
  std::vector<std::uint8_t> padding;
};

// What the body stream needs after the request header went out.
struct VmessSessionKeys {
  Bytes16 request_key{};
  Bytes16 request_iv{};
  Bytes16 response_key{};
  Bytes16 response_iv{};
  std::uint8_t response_v = 0;
  bool is_aead = true;
  std::uint8_t security = kSecurityAes128Gcm;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case); the
// same 32 digits without hyphens are accepted too.
std::expected<Bytes16, IoError> parse_uuid(std::string_view text);
// 3 for "aes-128-gcm" and "auto", 4 for "chacha20-poly1305", 5 for "none";
// anything else fails with "invalid security" (InvalidInput).
std::expected<std::uint8_t, IoError> security_code(std::string_view name);

// Parses the ID, maps the security name and derives the ID list.
std::expected<VmessUser, IoError> prepare_user(const VmessOption& option);

// The VMess header KDF: nested HMAC-SHA-256 starting from "VMess AEAD KDF".
Bytes32 vmess_kdf(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path);

// FNV-1a 32-bit and CRC-32 (IEEE) as the header uses them.
std::uint32_t fnv1a32(std::span<const std::uint8_t> data);
std::uint32_t crc32_ieee(std::span<const std::uint8_t> data);

// The plain request header: version through checksum.
std::vector<std::uint8_t> build_plain_header(const VmessUser& user, const VmessKeyMaterial& keys);

// The AEAD header for `header`, with the 4 random auth-ID bytes and the
// 8-byte connection nonce given (tests) or drawn.
// A failure of the crypto library is an error (as in every sealing step
// below).
IoResult<std::vector<std::uint8_t>> seal_vmess_aead_header(const Bytes16& cmd_key, std::span<const std::uint8_t> header,
                                                           std::uint64_t time,
                                                           const std::array<std::uint8_t, 4>& auth_random,
                                                           const std::array<std::uint8_t, 8>& nonce);
IoResult<std::vector<std::uint8_t>> seal_vmess_aead_header(const Bytes16& cmd_key, std::span<const std::uint8_t> header,
                                                           std::uint64_t time);

// The legacy header: HMAC-MD5(uuid, time) then the plain header under
// AES-128-CFB (cmd_key, MD5 of the time four times).
IoResult<std::vector<std::uint8_t>> seal_vmess_legacy_header(const VmessId& id, std::span<const std::uint8_t> header,
                                                             std::uint64_t time);

// The response key and IV for a mode: SHA-256 halves (AEAD) or MD5 (legacy).
void derive_response_keys(VmessSessionKeys& keys);

// Builds and protects the header for `id` with the given material and time.
IoResult<std::vector<std::uint8_t>> encode_request_header(const VmessUser& user, const VmessId& id,
                                                          const VmessKeyMaterial& keys, std::uint64_t time);

// Chooses an entry, draws the key material, writes the protected header
// whole and flushes `stream`.
boost::asio::awaitable<IoResult<VmessSessionKeys>> write_request_header(stream::ProxyStream& stream,
                                                                        const VmessUser& user);

// The response-header steps the body stream's first reads run.
// AEAD: the 18-byte sealed length block; answers the header length.
IoResult<std::uint16_t> open_aead_response_length(const VmessSessionKeys& keys, std::span<std::uint8_t> block);
// AEAD: the sealed header (length + 16 bytes), opened in place and checked.
IoResult<void> open_aead_response_header(const VmessSessionKeys& keys, std::span<std::uint8_t> sealed);
// Legacy: the 4 encrypted bytes, decrypted and checked.
IoResult<void> check_legacy_response_header(const VmessSessionKeys& keys, std::span<const std::uint8_t> header);

// Low-level one-shot AEAD used by the header ("aead::Error" on a bad tag; a
// failure of the crypto library is an error too). `cipher_code` is 3
// (AES-128-GCM, 16-byte key) or 4 (ChaCha20-Poly1305, 32-byte key). The tag
// goes to / comes from the 16 bytes after the text.
IoResult<void> aead_seal(std::uint8_t cipher_code, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<std::uint8_t> text, std::span<std::uint8_t> tag);
IoResult<void> aead_open(std::uint8_t cipher_code, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<std::uint8_t> text, std::span<const std::uint8_t> tag);

Bytes16 md5(std::span<const std::uint8_t> data);

}  // namespace vexo::engine::proxy::vmess
