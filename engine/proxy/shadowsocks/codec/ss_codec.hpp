#pragma once
// The Shadowsocks codec, without I/O, for both sides: the AEAD construction
// (salt, HKDF-SHA1 "ss-subkey", length and payload chunks), the 2022
// editions (BLAKE3 session subkeys, the fixed and variable request headers
// with timestamp and padding, the response header with the request salt,
// identity headers for users, the separate UDP header), and the legacy
// stream cipher rc4-md5 (MD5(key || iv), RC4 from OpenSSL's legacy
// provider in a library context of its own). Streams are fed bytes and
// asked for bytes; UDP packets are encoded and decoded whole.
//
// Random bytes (salts, session ids, padding) come from OpenSSL's random
// source unless a test injects its own. No key, password or salt appears
// in an error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/session.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {

using Bytes = std::vector<std::uint8_t>;
using session::SocksAddr;

enum class Cipher : std::uint8_t {
  Aes128Gcm,
  Aes256Gcm,
  Chacha20IetfPoly1305,
  XChacha20IetfPoly1305,
  Blake3Aes128Gcm,
  Blake3Aes256Gcm,
  Blake3Chacha20Poly1305,
  Rc4Md5,
};

// "aes-128-gcm", ... "2022-blake3-chacha20-ietf-poly1305", "rc4-md5":
// matched exactly; none for any other name.
std::optional<Cipher> cipher_from_name(std::string_view name);
std::string_view cipher_name(Cipher cipher);
bool is_2022(Cipher cipher);
bool is_stream_cipher(Cipher cipher);  // rc4-md5
std::size_t key_size(Cipher cipher);
// The salt (AEAD, 2022) or IV (rc4-md5) that starts each direction.
std::size_t salt_size(Cipher cipher);

// A codec failure: its text, and whether it is the peer's fault (bad or
// replayed data: InvalidData) or ours (configuration, random source).
struct CodecError {
  enum class Kind : std::uint8_t { InvalidData, Config, Internal };
  Kind kind = Kind::InvalidData;
  std::string text;
};
template <class T>
using CodecResult = std::expected<T, CodecError>;

using RandomBytes = std::function<void(std::span<std::uint8_t>)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Injected in tests; OpenSSL's random source and the system clock when
// null.
struct CodecEnvironment {
  RandomBytes random;
  Clock now;
};

// The keys of one server: the master key (EVP_BytesToKey with MD5 from the
// password for AEAD and rc4-md5; the base64 pre-shared key for 2022, which
// must decode to key_size bytes), and for a 2022 client the identity keys
// of "iPSK1:iPSK2:...:uPSK" (all but the last), in order.
struct ServerConfig {
  Cipher cipher = Cipher::Aes128Gcm;
  Bytes key;
  std::vector<Bytes> identity_keys;
};
// Errors: "<cipher> needs a password" for an empty password of an AEAD or
// stream cipher; the codec's texts for a 2022 key that is not base64 or has
// the wrong length (without quoting the key).
CodecResult<ServerConfig> make_server_config(Cipher cipher, std::string_view password);

// One user of a 2022 server (multi-user through identity headers).
struct User {
  std::string name;
  Bytes key;            // key_size bytes, from the base64 password
  Bytes identity_hash;  // the first 16 bytes of BLAKE3(key)
};
using UserPtr = std::shared_ptr<const User>;
// Errors: not base64, wrong length, a cipher without users (not 2022).
CodecResult<UserPtr> make_user(Cipher cipher, std::string name, std::string_view password);

// A fixed set of users, looked up by identity hash. Immutable once built.
class UserManager {
 public:
  void add(UserPtr user);
  UserPtr find(std::span<const std::uint8_t> identity_hash) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  std::vector<UserPtr> users_;
};
using UserManagerPtr = std::shared_ptr<const UserManager>;

// What a handler's connections share: the salts seen recently (a reused
// salt is refused: 60 s for 2022, the life of the entry for AEAD) and the
// packet ids of the 2022 UDP sessions seen in the last 60 s, both bounded
// in size; thread-safe.
class Context {
 public:
  explicit Context(CodecEnvironment environment = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True and remembered when `salt` was not seen; false for a replay. An
  // AEAD salt stays until newer ones push it out of the store; a 2022 salt
  // (`expires`) is dropped after 60 s, when its timestamp is stale anyway.
  bool check_and_remember_salt(std::span<const std::uint8_t> salt, bool expires = false);
  // True and remembered when `packet_id` is new to the 2022 UDP session
  // `session_id` and not older than its sliding window; false otherwise.
  bool check_and_remember_packet(std::uint64_t session_id, std::uint64_t packet_id);
  const CodecEnvironment& environment() const { return environment_; }
  // The environment's clock, or the system clock.
  std::chrono::system_clock::time_point now() const;
  // The environment's random bytes, or OpenSSL's; false when OpenSSL has
  // none.
  bool random(std::span<std::uint8_t> out) const;

 private:
  struct Replay;
  CodecEnvironment environment_;
  std::unique_ptr<Replay> replay_;
};
using ContextPtr = std::shared_ptr<Context>;

// The client side of one TCP connection.
class ClientStream {
 public:
  ClientStream(ServerConfig config, ContextPtr context, SocksAddr target);
  ~ClientStream();
  ClientStream(ClientStream&&) noexcept;

  // Seals `plaintext` for the server and appends the wire bytes to `out`;
  // the first call puts the salt and the request header (with `target`)
  // before it. A first call with no bytes sends the header alone (2022:
  // with padding).
  CodecResult<void> seal(std::span<const std::uint8_t> plaintext, Bytes& out);
  // Takes bytes from the server and appends the plaintext they complete to
  // `plaintext`; partial chunks are kept. Errors: a bad tag, a replayed
  // salt, a 2022 response header of the wrong type, a stale timestamp or
  // "received TCP response header with unmatched salt".
  CodecResult<void> open(std::span<const std::uint8_t> wire, Bytes& plaintext);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The server side of one TCP connection.
class ServerStream {
 public:
  ServerStream(ServerConfig config, ContextPtr context, UserManagerPtr users);
  ~ServerStream();
  ServerStream(ServerStream&&) noexcept;

  // Takes bytes from the client; once the request header is complete,
  // destination() is set and the payload after it is appended to
  // `plaintext`. Errors: bad tags, a replayed salt, an unknown user, a
  // stale timestamp, a 2022 request whose first chunk has neither payload
  // nor padding.
  CodecResult<void> open(std::span<const std::uint8_t> wire, Bytes& plaintext);
  const std::optional<SocksAddr>& destination() const;
  // The user a 2022 identity header named, when users are configured.
  const UserPtr& user() const;

  // Seals `plaintext` for the client; the first call with bytes puts the
  // salt and the response header before them (one without bytes before it
  // sends nothing). Only after destination() is set.
  CodecResult<void> seal(std::span<const std::uint8_t> plaintext, Bytes& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The session values of a 2022 UDP packet; other ciphers ignore them.
struct UdpControl {
  std::uint64_t client_session_id = 0;
  std::uint64_t server_session_id = 0;
  std::uint64_t packet_id = 0;
  UserPtr user;
};

struct UdpPacket {
  SocksAddr address;  // the destination (from a client) or the source (from a server)
  Bytes payload;
  std::optional<UdpControl> control;  // 2022 only: the values the packet carried
};

// Client side: a packet to `target`, and the decoding of a server's answer
// (2022: its client session id must be ours; a replayed or too old packet
// id of a server session is refused).
CodecResult<Bytes> encode_client_packet(const ServerConfig& config, Context& context, const UdpControl& control,
                                        const SocksAddr& target, std::span<const std::uint8_t> payload);
CodecResult<UdpPacket> decode_server_packet(const ServerConfig& config, Context& context, const UdpControl& control,
                                            std::span<const std::uint8_t> datagram);

// Server side: the decoding of a client's packet (2022: the user by its
// identity header when users are configured; the packet id window per
// client session), and an answer from `source` to a client.
CodecResult<UdpPacket> decode_client_packet(const ServerConfig& config, Context& context, const UserManagerPtr& users,
                                            std::span<const std::uint8_t> datagram);
CodecResult<Bytes> encode_server_packet(const ServerConfig& config, Context& context, const UdpControl& control,
                                        const SocksAddr& source, std::span<const std::uint8_t> payload);

}  // namespace vexo::engine::proxy::shadowsocks::codec
