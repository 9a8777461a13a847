#pragma once
// The client side of the "mlkem768x25519plus" handshake, without I/O.
//
// The ClientHello proves knowledge of the server's long-term ("NFS") key,
// an X25519 key or an ML-KEM-768 encapsulation key: its relay is our
// ephemeral X25519 public key or the encapsulation's ciphertext (XORed with
// a mask stream for the "xorpub" and "random" appearances), and everything
// after it is sealed under derive(IV, NFS secret) with nonces 1 to 4: the
// length 1232, our ephemeral ML-KEM-768 and X25519 public keys, the padding
// length and the padding. The server answers its ServerHello sealed under
// that key with kMaxNonce (its ML-KEM ciphertext to our key and its X25519
// key), then, under derive(ServerHello plaintext, united key) with nonces 1
// to 3, a 16-byte ticket, a padding length L (16 to 16640) and L bytes of
// padding. The united key is the ML-KEM secret, the X25519 secret and the
// NFS secret (96 bytes); the record keys come from it (pq_record).
//
// The ephemeral secrets, the decapsulation key and the NFS secret are
// wiped as soon as the ServerHello is taken, when the handshake fails, and
// when it goes; only the united key passes on, in the record set-up.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/proxy/vless/encryption/pq_crypto.hpp"
#include "engine/proxy/vless/encryption/pq_record.hpp"
#include "engine/proxy/vless/encryption/vless_encryption.hpp"

namespace vexo::engine::proxy::vless::encryption {

inline constexpr std::size_t kServerHelloBytes = 1136;
inline constexpr std::size_t kServerHelloPlainBytes = 1120;
inline constexpr std::size_t kPfsPublicBytes = 1216;
inline constexpr std::size_t kTicketBytes = 16;
inline constexpr std::size_t kMinPeerPadding = 16;
inline constexpr std::size_t kMaxPeerPadding = 16640;

struct HandshakeSettings {
  crypto::AeadAlgorithm aead = default_aead();
  RandomSource random = secure_random;
};

// The padding length of a ClientHello: 111 to 1111 bytes always, plus 0 to
// 3333 bytes half of the time.
std::size_t draw_padding_length(const RandomSource& random);

class ClientHandshake {
 public:
  // The ClientHello, ready. InvalidInput: the refusals of connect_refusal,
  // "ML-KEM-768 EK deserialization failed" for an encapsulation key that
  // fails its check, "vless-pq: X25519 exchange with the NFS key failed"
  // for a low-order X25519 key.
  static IoResult<ClientHandshake> start(const VlessEncryption& encryption, const HandshakeSettings& settings = {});
  ClientHandshake(ClientHandshake&&) noexcept;
  ClientHandshake& operator=(ClientHandshake&&) noexcept;
  ~ClientHandshake();

  const Bytes& client_hello() const;
  // The relay's length (32 or 1088) and the padding length P.
  std::size_t relay_length() const;
  std::size_t padding_length() const;

  // How many bytes the server's next part needs (0 once done or failed),
  // and its name for an end of the stream ("ServerHello",
  // "encryptedTicket", "encryptedLength", "encryptedPadding").
  std::size_t wanted() const;
  const char* waiting_for() const;
  // At most wanted() bytes of the server's reply. InvalidData: "ServerHello
  // AEAD decrypt failed", "decode_server_pfs: ...", "PeerAEAD decrypt failed
  // at encryptedTicket (nonce=1)" (encryptedLength, nonce=2;
  // encryptedPadding, nonce=3), "peer padding ct length out of range: L".
  IoResult<void> feed(std::span<const std::uint8_t> bytes);
  bool done() const;

  // After done: the record stream's set-up, once.
  RecordSetup take_record_setup();
  // For tests: whether the ephemeral secrets and the NFS secret are gone.
  bool secrets_wiped() const;

 private:
  struct State;
  explicit ClientHandshake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vexo::engine::proxy::vless::encryption
