#pragma once
// The byte-level pieces of shadow-tls version 3: HMAC-SHA1 keyed with the
// shared password (a tag is the first 4 bytes of a digest), the ClientHello
// session id that carries the client's tag, the ServerHello's TLS version,
// and the tag check of an application-data record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct evp_mac_ctx_st;

namespace vexo::engine::proxy::transport::sip003::shadow_tls {

using Tag = std::array<std::uint8_t, 4>;
using SessionId = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kTagSize = 4;
inline constexpr std::size_t kRecordHeaderSize = 5;

// A running HMAC-SHA1. Copies carry the state absorbed so far; a tag is
// taken from a copy, so the state itself keeps absorbing.
class Hmac {
 public:
  explicit Hmac(std::span<const std::uint8_t> key);
  Hmac(const Hmac& other);
  Hmac& operator=(const Hmac& other);
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  ~Hmac();

  void update(std::span<const std::uint8_t> bytes);
  Tag tag() const;

 private:
  struct Free {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_mac_ctx_st, Free> ctx_;
};

// Keyed with `key` (any length), then `first` and `second` absorbed.
Hmac hmac_new(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
              std::span<const std::uint8_t> second);
// The first 4 bytes of the digest so far.
Tag hmac_tag(const Hmac& hmac);

// The session id of the ClientHello handshake message `hello` (its own
// session id, at offset 39, zeroed): 28 random bytes, then the tag of
// `base` over hello[0..39), those 28 bytes with 4 zero bytes, and
// hello[71..). A hello shorter than 71 bytes gets 32 zero bytes (and a
// WARN "unexpected client hello length").
SessionId session_id_for(std::span<const std::uint8_t> hello, const Hmac& base);

// Whether the TLS record holding a ServerHello selects TLS 1.3: its
// supported_versions extension has length 2 and the value 0x0304. A record
// cut short anywhere, or without that extension, is not.
bool is_tls13_server_hello(std::span<const std::uint8_t> record);

// Checks an application-data record against `running`: the version must be
// 0x0303, `running` absorbs payload[4..) and its tag must equal
// payload[0..4); with `chain` it then absorbs the tag too. A payload
// shorter than a tag is refused (and nothing absorbed).
bool verify_record_tag(std::span<const std::uint8_t, kRecordHeaderSize> header, std::span<const std::uint8_t> payload,
                       Hmac& running, bool chain);

}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
