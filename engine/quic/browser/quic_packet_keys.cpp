/*
 * Connects the engine's QUIC ciphers to ngtcp2's crypto callbacks and key installation.
 * direction_keys() turns a traffic secret into cipher objects, the install functions give ngtcp2
 * pointers to them as native handles, and encrypt, decrypt and hp_mask cast those back for each
 * packet. A successful install also passes ownership: from then on the delete callbacks free the
 * objects, so set_protection_callbacks() has to be applied to a connection that gets keys from
 * here. Key updates replace the packet ciphers and IVs but keep the header protection.
 */
#include "engine/quic/browser/quic_packet_keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "engine/tls13/key_schedule.hpp"

namespace vexo::engine::quic::browser {

namespace {

// RFC 9001, section 6.6: packets per key, and forgeries tolerated per key.
constexpr std::uint64_t kAesGcmMaxEncryption = std::uint64_t{1} << 23;
constexpr std::uint64_t kAesGcmMaxDecryptionFailure = std::uint64_t{1} << 52;
// As many packets as there are QUIC packet numbers, so for ChaCha20 this limit is never the first
// to be reached.
constexpr std::uint64_t kChachaMaxEncryption = std::uint64_t{1} << 62;
constexpr std::uint64_t kChachaMaxDecryptionFailure = std::uint64_t{1} << 36;

// Gives each suite an address that can serve as an opaque native handle. The callbacks below
// ignore it and work from the per-key context instead.
struct SuiteHandle {
  CipherSuite suite;
};
constexpr SuiteHandle kSuites[] = {
    {CipherSuite::Aes128GcmSha256}, {CipherSuite::Aes256GcmSha384}, {CipherSuite::Chacha20Poly1305Sha256}};

// A failed seal is fatal to the connection, since the packet cannot be sent without protection.
int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
            const std::uint8_t* plaintext, std::size_t plaintext_len, const std::uint8_t* nonce, std::size_t nonce_len,
            const std::uint8_t* aad, std::size_t aad_len) {
  const auto* aead = static_cast<const PacketAead*>(ctx->native_handle);
  return aead->seal(dest, View(plaintext, plaintext_len), View(nonce, nonce_len), View(aad, aad_len))
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Reports NGTCP2_ERR_DECRYPT rather than a callback failure, so ngtcp2 drops the packet and counts
// it against max_decryption_failure. Forged or damaged packets must not end the connection.
int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
            const std::uint8_t* ciphertext, std::size_t ciphertext_len, const std::uint8_t* nonce,
            std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) {
  const auto* aead = static_cast<const PacketAead*>(ctx->native_handle);
  return aead->open(dest, View(ciphertext, ciphertext_len), View(nonce, nonce_len), View(aad, aad_len))
             ? 0
             : NGTCP2_ERR_DECRYPT;
}

// The fixed-size spans take the raw pointers on trust: both sample and dest must have room for
// kHpSampleLength bytes.
int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* ctx,
            const std::uint8_t* sample) {
  const auto* hp = static_cast<const HeaderCipher*>(ctx->native_handle);
  return hp->mask(std::span<const std::uint8_t, kHpSampleLength>(sample, kHpSampleLength),
                  std::span<std::uint8_t, kHpSampleLength>(dest, kHpSampleLength))
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

tls13::TlsError key_error(std::string text) {
  return tls13::TlsError{tls13::TlsError::Kind::General, std::move(text), {}};
}

}  // namespace

// The pointers lead into a static table, so they stay valid for the whole run and must never be
// freed. A suite that is not in the table gets the AES-128 entry.
void* suite_handle(CipherSuite suite) {
  for (const auto& s : kSuites) {
    if (s.suite == suite) return const_cast<SuiteHandle*>(&s);
  }
  return const_cast<SuiteHandle*>(&kSuites[0]);
}

// Describes a suite without holding any key; the keys arrive separately through the install
// functions.
ngtcp2_crypto_ctx crypto_ctx_of(CipherSuite suite) {
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = suite_handle(suite);
  ctx.aead.max_overhead = kQuicTagLength;
  ctx.md.native_handle = const_cast<EVP_MD*>(tls13::suite_digest(suite));
  ctx.hp.native_handle = suite_handle(suite);
  const bool chacha = suite == CipherSuite::Chacha20Poly1305Sha256;
  // ngtcp2 counts packets against these limits. For AES-GCM that is 2^23 = 8,388,608 packets per
  // key.
  ctx.max_encryption = chacha ? kChachaMaxEncryption : kAesGcmMaxEncryption;
  ctx.max_decryption_failure = chacha ? kChachaMaxDecryptionFailure : kAesGcmMaxDecryptionFailure;
  return ctx;
}

// Application is both its own case and the result for a value outside the enum, hence the return
// after the switch.
ngtcp2_crypto_level level_of(tls13::Epoch epoch) {
  switch (epoch) {
    case tls13::Epoch::Initial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case tls13::Epoch::Handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls13::Epoch::Early:
      return NGTCP2_CRYPTO_LEVEL_EARLY;
    case tls13::Epoch::Application:
      break;
  }
  return NGTCP2_CRYPTO_LEVEL_APPLICATION;
}

// Not a full inverse of level_of(): Early gives none here, so callers must handle an empty result.
std::optional<tls13::Epoch> epoch_of(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return tls13::Epoch::Initial;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return tls13::Epoch::Handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
      return tls13::Epoch::Application;
    case NGTCP2_CRYPTO_LEVEL_EARLY:
      break;
  }
  return std::nullopt;
}

// The encrypt flag fixes the direction of the packet cipher. Header protection is left out for key
// updates, because QUIC keeps that key for the life of the connection, and out.hp then stays
// unset.
TlsResult<DirectionKeys> direction_keys(CipherSuite suite, View secret, bool encrypt, bool with_hp) {
  auto keys = derive_packet_keys(suite, secret);
  if (!keys) return std::unexpected(keys.error());
  DirectionKeys out;
  auto aead = PacketAead::create(suite, keys->key, encrypt);
  if (!aead) return std::unexpected(aead.error());
  out.aead = std::move(*aead);
  if (with_hp) {
    auto hp = HeaderCipher::create(suite, keys->hp);
    if (!hp) return std::unexpected(hp.error());
    out.hp = std::move(*hp);
  }
  out.iv = keys->iv;
  return out;
}

void set_protection_callbacks(ngtcp2_callbacks& cb) {
  cb.encrypt = encrypt;
  cb.decrypt = decrypt;
  cb.hp_mask = hp_mask;
  cb.delete_crypto_aead_ctx = [](ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
    delete static_cast<PacketAead*>(ctx->native_handle);
    ctx->native_handle = nullptr;
  };
  cb.delete_crypto_cipher_ctx = [](ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
    delete static_cast<HeaderCipher*>(ctx->native_handle);
    ctx->native_handle = nullptr;
  };
  // The data must be unpredictable, as its echo proves that the peer receives on the path; a
  // failed random source is therefore an error.
  cb.get_path_challenge_data = [](ngtcp2_conn*, std::uint8_t* data, void*) {
    return RAND_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN) == 1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  };
}

TlsResult<InitialKeys> initial_keys(std::uint32_t version, View dcid, bool is_server) {
  const auto variant = quic_tls_variant(version);
  // The version matters because each one derives its Initial secrets differently from the same
  // connection id.
  if (!variant) return std::unexpected(key_error("unsupported QUIC version"));
  auto secrets = initial_secrets(*variant, dcid);
  if (!secrets) return std::unexpected(secrets.error());
  const auto suite = CipherSuite::Aes128GcmSha256;
  // Each side reads with the other's secret: a server receives with the client's and sends with
  // its own.
  auto rx = direction_keys(suite, is_server ? secrets->client : secrets->server, false);
  auto tx = direction_keys(suite, is_server ? secrets->server : secrets->client, true);
  // Wiped before the results are checked, so the secrets are cleared on the failure path too.
  tls13::wipe(secrets->client);
  tls13::wipe(secrets->server);
  if (!rx || !tx) return std::unexpected(key_error("the Initial keys cannot be set up"));
  return InitialKeys{std::move(*rx), std::move(*tx)};
}

int install_initial_keys(ngtcp2_conn* conn, std::uint32_t version, bool negotiated, InitialKeys& keys) {
  DirectionKeys& rx = keys.rx;
  DirectionKeys& tx = keys.tx;
  const auto rx_aead = rx.aead_ctx();
  const auto rx_hp = rx.hp_ctx();
  const auto tx_aead = tx.aead_ctx();
  const auto tx_hp = tx.hp_ctx();
  // After version negotiation the keys belong to the negotiated version and go in through a
  // separate call that names it; otherwise they are the connection's first Initial keys.
  const int rv = negotiated ? ngtcp2_conn_install_vneg_initial_key(conn, version, &rx_aead, rx.iv.data(), &rx_hp,
                                                                   &tx_aead, tx.iv.data(), &tx_hp, rx.iv.size())
                            : ngtcp2_conn_install_initial_key(conn, &rx_aead, rx.iv.data(), &rx_hp, &tx_aead,
                                                              tx.iv.data(), &tx_hp, rx.iv.size());
  if (rv != 0) return rv;
  // Only after success. On an error the objects still belong to keys, and giving them up earlier
  // would leave nobody to free them.
  rx.handed_over();
  tx.handed_over();
  return 0;
}

int install_keys(ngtcp2_conn* conn, bool write, tls13::Epoch epoch, DirectionKeys& keys, View secret) {
  const auto aead = keys.aead_ctx();
  const auto hp = keys.hp_ctx();
  const auto* iv = keys.iv.data();
  const std::size_t iv_len = keys.iv.size();
  int rv = 0;
  // Handshake keys are never updated, so their install calls take no secret. Every other epoch is
  // installed as application keys, with the secret, which ngtcp2 keeps and passes to update_keys()
  // later. Callers should therefore pass only Handshake or Application here.
  if (epoch == tls13::Epoch::Handshake) {
    rv = write ? ngtcp2_conn_install_tx_handshake_key(conn, &aead, iv, iv_len, &hp)
               : ngtcp2_conn_install_rx_handshake_key(conn, &aead, iv, iv_len, &hp);
  } else {
    const auto* s = secret.data();
    const std::size_t n = secret.size();
    rv = write ? ngtcp2_conn_install_tx_key(conn, s, n, &aead, iv, iv_len, &hp)
               : ngtcp2_conn_install_rx_key(conn, s, n, &aead, iv, iv_len, &hp);
  }
  if (rv != 0) return rv;
  keys.handed_over();
  return 0;
}

// Derives the next generation from the current secrets. Nothing is written to the output
// parameters until both directions have succeeded, so a failure leaves them untouched.
int update_keys(CipherSuite suite, std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_ctx,
                std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_ctx, std::uint8_t* tx_iv,
                const std::uint8_t* current_rx, const std::uint8_t* current_tx, std::size_t secret_len) {
  auto next_rx = next_packet_secret(suite, View(current_rx, secret_len));
  auto next_tx = next_packet_secret(suite, View(current_tx, secret_len));
  if (!next_rx || !next_tx) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto rx = direction_keys(suite, *next_rx, false, false);
  auto tx = direction_keys(suite, *next_tx, true, false);
  if (!rx || !tx) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The new secrets go back to ngtcp2 because the following update starts from them. Both secret
  // buffers must hold secret_len bytes.
  std::memcpy(rx_secret, next_rx->data(), secret_len);
  std::memcpy(tx_secret, next_tx->data(), secret_len);
  std::memcpy(rx_iv, rx->iv.data(), rx->iv.size());
  std::memcpy(tx_iv, tx->iv.data(), tx->iv.size());
  tls13::wipe(*next_rx);
  tls13::wipe(*next_tx);
  // Released last, when nothing can fail any more; from here the delete callback frees them.
  rx_ctx->native_handle = rx->aead.release();
  tx_ctx->native_handle = tx->aead.release();
  return 0;
}

}  // namespace vexo::engine::quic::browser
