#include "engine/tls13/reality/reality.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "engine/crypto/aead.hpp"
#include "engine/crypto/mldsa65.hpp"
#include "engine/tls13/hello/client_hello.hpp"

namespace vexo::engine::tls13::reality {

namespace {

constexpr std::uint16_t kEd25519Scheme = 0x0807;
constexpr std::size_t kMinCertForKey = 40;

TlsError general(std::string text) { return TlsError{TlsError::Kind::General, std::move(text), alert::kInternalError}; }

TlsError bad_certificate(std::string text) {
  return TlsError{TlsError::Kind::BadCertificate, std::move(text), alert::kBadCertificate};
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

TlsResult<std::array<std::uint8_t, 32>> shared_secret(std::span<const std::uint8_t, 32> private_key,
                                                      std::span<const std::uint8_t, 32> peer) {
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!mine) return std::unexpected(general("X25519 private key creation failed"));
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!theirs || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 || EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    return std::unexpected(general("X25519 ECDH failed"));
  }
  return out;
}

// HKDF-SHA256: extract with `salt`, expand with `info`.
TlsResult<std::array<std::uint8_t, 32>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> ikm, std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(general("HKDF expand failed"));
  }
  return out;
}

std::optional<std::string> group_name(std::uint16_t group) {
  switch (group) {
    case hello::group::kSecp256r1:
      return "secp256r1";
    case hello::group::kSecp384r1:
      return "secp384r1";
    case hello::group::kSecp521r1:
      return "secp521r1";
    case hello::group::kX25519:
      return "X25519";
    case hello::group::kFfdhe2048:
      return "ffdhe2048";
    case hello::group::kFfdhe3072:
      return "ffdhe3072";
    case hello::group::kX25519MlKem768:
      return "X25519MLKEM768";
    default:
      return std::nullopt;
  }
}

// Equal without telling where they differ.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::expected<RealityConfigPtr, std::string> RealityConfig::create(std::span<const std::uint8_t, 32> server_public_key,
                                                                   std::span<const std::uint8_t> short_id) {
  if (short_id.size() > 8) return std::unexpected(std::string("Reality short_id must be at most 8 bytes"));
  auto config = std::make_shared<RealityConfig>();
  std::copy(server_public_key.begin(), server_public_key.end(), config->server_public_key.begin());
  config->short_id.assign(short_id.begin(), short_id.end());
  return config;
}

TlsResult<std::array<std::uint8_t, 32>> reality_session_id(RealityConfig& config,
                                                           std::span<const std::uint8_t, 32> client_random,
                                                           std::span<const std::uint8_t> hello_message,
                                                           std::span<const std::uint8_t, 32> x25519_private,
                                                           const Clock& now) {
  auto shared = shared_secret(x25519_private, config.server_public_key);
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto auth_key = hkdf_sha256(client_random.first(20), *shared, "REALITY");
  if (!auth_key) return std::unexpected(std::move(auth_key.error()));

  const auto time = now ? now() : std::optional(std::chrono::system_clock::now());
  if (!time)
    return std::unexpected(
        TlsError{TlsError::Kind::FailedToGetCurrentTime, "FailedToGetCurrentTime", alert::kInternalError});
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count());
  std::array<std::uint8_t, 16> token{};
  std::copy(config.client_version.begin(), config.client_version.end(), token.begin());
  token[3] = 0;
  for (int i = 0; i < 4; ++i) token[4 + i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
  std::copy(config.short_id.begin(), config.short_id.end(), token.begin() + 8);

  auto sealer = crypto::AeadKey::make(crypto::AeadAlgorithm::Aes256Gcm, *auth_key);
  if (!sealer) return std::unexpected(general("AES-256-GCM key creation failed"));
  std::array<std::uint8_t, 32> session_id{};
  if (!sealer->seal(client_random.subspan(20, 12), hello_message, token, session_id.data(),
                    std::span(session_id).last<crypto::kAeadTagBytes>())) {
    return std::unexpected(general("AES-256-GCM encryption failed"));
  }
  config.auth_key_slot.set(*auth_key);
  return session_id;
}

std::optional<std::array<std::uint8_t, 32>> certificate_ed25519_key(std::span<const std::uint8_t> der) {
  static constexpr std::uint8_t kAlgorithm[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
  static constexpr std::uint8_t kBitString[] = {0x03, 0x21, 0x00};
  if (der.size() < kMinCertForKey) return std::nullopt;
  for (std::size_t p = 0; p + sizeof kAlgorithm <= der.size(); ++p) {
    if (!std::equal(std::begin(kAlgorithm), std::end(kAlgorithm), der.begin() + static_cast<std::ptrdiff_t>(p)))
      continue;
    const std::size_t end = std::min(p + 21, der.size() - 35);
    for (std::size_t j = p + 5; j < end; ++j) {
      if (std::equal(std::begin(kBitString), std::end(kBitString), der.begin() + static_cast<std::ptrdiff_t>(j))) {
        std::array<std::uint8_t, 32> key{};
        std::copy_n(der.begin() + static_cast<std::ptrdiff_t>(j + 3), 32, key.begin());
        return key;
      }
    }
  }
  return std::nullopt;
}

std::array<std::uint8_t, 64> reality_cert_hmac(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

RealityServerCertVerifier::RealityServerCertVerifier(CertificateVerifierPtr inner, RealityConfigPtr config)
    : inner_(std::move(inner)), config_(std::move(config)) {}

TlsResult<void> RealityServerCertVerifier::verify_chain(const std::vector<Bytes>& chain,
                                                        const std::string& server_name) const {
  reality_.store(false, std::memory_order_release);
  const bool pq = config_->mldsa65_verify_key.has_value();
  const auto auth_key = config_->auth_key_slot.get();
  if (auth_key && !chain.empty()) {
    const Bytes& leaf = chain.front();
    const auto key = leaf.size() >= 64 ? certificate_ed25519_key(leaf) : std::nullopt;
    if (key) {
      const auto mac = reality_cert_hmac(*auth_key, *key);
      if (same_bytes(mac, std::span<const std::uint8_t>(leaf).last(64))) {
        if (pq) {
          auto checked = post_quantum_check(leaf, *auth_key);
          if (!checked) return checked;
        }
        reality_.store(true, std::memory_order_release);
        return {};
      }
    }
    if (pq) {
      return std::unexpected(bad_certificate(
          "Reality PQ: server is not Reality (classic HMAC mismatch); refusing fallback when PQ enforced"));
    }
  }
  return inner_->verify_chain(chain, server_name);
}

TlsResult<void> RealityServerCertVerifier::verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> leaf,
                                                            std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> signature) const {
  auto inner = inner_->verify_signature(scheme, leaf, message, signature);
  if (inner) return inner;
  if (scheme == kEd25519Scheme) {
    if (const auto key = certificate_ed25519_key(leaf); key && ed25519_verify(*key, message, signature)) return {};
  }
  return std::unexpected(
      TlsError{TlsError::Kind::BadCertificate, "invalid peer certificate: BadSignature", alert::kDecryptError});
}

TlsResult<void> RealityServerCertVerifier::post_quantum_check(std::span<const std::uint8_t> leaf,
                                                              std::span<const std::uint8_t, 32> auth_key) const {
  const auto key = certificate_ed25519_key(leaf);
  if (!key) return std::unexpected(bad_certificate("Reality PQ: cannot extract Ed25519 pubkey from cert"));
  const auto client_hello = config_->client_hello_raw.get();
  if (!client_hello) return std::unexpected(bad_certificate("Reality PQ: ClientHello.Raw not captured"));
  const auto server_hello = config_->server_hello_raw.get();
  if (!server_hello) return std::unexpected(bad_certificate("Reality PQ: ServerHello.Raw not captured"));
  const Bytes& verify_key = *config_->mldsa65_verify_key;
  if (verify_key.size() != crypto::kMlDsa65PublicKeyBytes) {
    return std::unexpected(
        bad_certificate(fmt::format("Reality PQ: malformed mldsa65_verify_key (expected {} bytes per FIPS-204, got {})",
                                    crypto::kMlDsa65PublicKeyBytes, verify_key.size())));
  }
  Bytes signed_data(key->begin(), key->end());
  signed_data.insert(signed_data.end(), client_hello->begin(), client_hello->end());
  signed_data.insert(signed_data.end(), server_hello->begin(), server_hello->end());
  const auto message = reality_cert_hmac(auth_key, signed_data);

  const unsigned char* at = leaf.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &at, static_cast<long>(leaf.size())));
  if (!cert || X509_get_ext_count(cert.get()) <= 0) {
    return std::unexpected(bad_certificate("Reality PQ: leaf cert has no extensions (downgrade attack?)"));
  }
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert.get(), 0));
  const std::size_t sig_len = value ? static_cast<std::size_t>(ASN1_STRING_length(value)) : 0;
  if (sig_len != crypto::kMlDsa65SignatureBytes) {
    return std::unexpected(bad_certificate(
        fmt::format("Reality PQ: cert ext[0] is wrong size for ML-DSA-65 signature (expected {} bytes, got {})",
                    crypto::kMlDsa65SignatureBytes, sig_len)));
  }
  const std::span<const std::uint8_t> signature(ASN1_STRING_get0_data(value), sig_len);
  auto verified = crypto::mldsa65_verify(verify_key, message, signature);
  if (verified) return {};
  switch (verified.error()) {
    case crypto::MlDsaVerifyError::MalformedSignature:
    case crypto::MlDsaVerifyError::MalformedKey:
      return std::unexpected(bad_certificate("Reality PQ: malformed ml_dsa signature"));
    case crypto::MlDsaVerifyError::WrongLength:
      return std::unexpected(bad_certificate("Reality PQ: signature wrong length encoding"));
    case crypto::MlDsaVerifyError::Invalid:
      break;
  }
  return std::unexpected(bad_certificate("Reality PQ: ML-DSA-65 signature verification failed"));
}

TlsError hello_retry_refusal(std::optional<std::uint16_t> group) {
  std::string text = "REALITY cannot complete through a HelloRetryRequest; ";
  if (!group) {
    text +=
        "it asks for a stateless retry (cookie), which the server's camouflage site (dest) demands and REALITY "
        "cannot relay. Use a different dest.";
  } else {
    const auto name = group_name(*group);
    text += fmt::format(
        "it asks for a {} key share: the server's camouflage site (dest) accepted none of the offered ones. Use a "
        "dest that supports X25519 or X25519MLKEM768.",
        name ? *name : fmt::format("0x{:04x}", *group));
  }
  return TlsError{TlsError::Kind::General, std::move(text), alert::kHandshakeFailure};
}

std::shared_ptr<const RealityServerCertVerifier> install_reality(ClientConfig& client, RealityConfigPtr config,
                                                                 CertificateVerifierPtr inner, Clock now) {
  client.session_id = [config, now](std::span<const std::uint8_t, 32> random, std::span<const std::uint8_t> hello,
                                    std::span<const std::uint8_t, 32> x25519_private) {
    return reality_session_id(*config, random, hello, x25519_private, now);
  };
  client.on_client_hello = [config](std::span<const std::uint8_t> message) {
    config->client_hello_raw.set(Bytes(message.begin(), message.end()));
  };
  client.on_server_hello = [config](std::span<const std::uint8_t> message) {
    config->server_hello_raw.set(Bytes(message.begin(), message.end()));
  };
  client.on_hello_retry = [](std::optional<std::uint16_t> group) -> TlsResult<void> {
    return std::unexpected(hello_retry_refusal(group));
  };
  auto verifier = std::make_shared<const RealityServerCertVerifier>(std::move(inner), std::move(config));
  client.verifier = verifier;
  return verifier;
}

}  // namespace vexo::engine::tls13::reality
