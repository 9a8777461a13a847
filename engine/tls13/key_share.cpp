#include "engine/tls13/key_share.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "engine/crypto/mlkem768.hpp"
#include "engine/tls13/key_schedule.hpp"

namespace vexo::engine::tls13 {

namespace {

namespace group = hello::group;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

TlsError bad_share(std::string_view what) {
  return TlsError{TlsError::Kind::Decode, std::string(what), alert::kIllegalParameter};
}

// The secret of `ours` with `peer`; DH secrets keep the prime's length.
TlsResult<Bytes> derive(EVP_PKEY* ours, EVP_PKEY* peer, bool pad) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::unexpected(crypto_failure("key exchange failed"));
  if (pad && EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1) return std::unexpected(crypto_failure("key exchange failed"));
  // A peer key the group refuses (small order, off the curve, out of the
  // range) fails here or when it is set.
  std::size_t len = 0;
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 || EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return std::unexpected(bad_share("the server's key share is invalid"));
  }
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    return std::unexpected(bad_share("the server's key share is invalid"));
  }
  secret.resize(len);
  return secret;
}

class X25519Share final : public KeyShare {
 public:
  X25519Share(PkeyPtr key, Bytes public_key) : key_(std::move(key)), public_(std::move(public_key)) {}
  std::uint16_t group() const override { return group::kX25519; }
  const Bytes& public_key() const override { return public_; }
  TlsResult<Bytes> shared_secret(std::span<const std::uint8_t> peer_share) const override {
    if (peer_share.size() != 32) return std::unexpected(bad_share("the server's x25519 share is not 32 bytes"));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_share.data(), peer_share.size()));
    if (!peer) return std::unexpected(bad_share("the server's key share is invalid"));
    // An all-zero result (a small-order point) is refused by the derive.
    return derive(key_.get(), peer.get(), false);
  }

 private:
  PkeyPtr key_;
  Bytes public_;
};

// NIST curves and finite-field groups: OpenSSL generates the key; the
// encoded public key is the uncompressed point or the padded value.
class PkeyShare final : public KeyShare {
 public:
  PkeyShare(std::uint16_t group, PkeyPtr key, Bytes public_key, bool ffdhe)
      : group_(group), key_(std::move(key)), public_(std::move(public_key)), ffdhe_(ffdhe) {}
  std::uint16_t group() const override { return group_; }
  const Bytes& public_key() const override { return public_; }
  TlsResult<Bytes> shared_secret(std::span<const std::uint8_t> peer_share) const override {
    if (peer_share.size() != public_.size() || (!ffdhe_ && peer_share.front() != 0x04)) {
      return std::unexpected(bad_share("the server's key share has the wrong size or form"));
    }
    PkeyPtr peer(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1) {
      return std::unexpected(crypto_failure("key exchange failed"));
    }
    if (EVP_PKEY_set1_encoded_public_key(peer.get(), peer_share.data(), peer_share.size()) != 1) {
      return std::unexpected(bad_share("the server's key share is invalid"));
    }
    return derive(key_.get(), peer.get(), ffdhe_);
  }

 private:
  std::uint16_t group_;
  PkeyPtr key_;
  Bytes public_;
  bool ffdhe_;
};

class HybridShare final : public KeyShare {
 public:
  HybridShare(crypto::MlKem768KeyPair pair, KeySharePtr x25519) : pair_(pair), x25519_(std::move(x25519)) {
    public_.assign(pair_.encapsulation_key.begin(), pair_.encapsulation_key.end());
    public_.insert(public_.end(), x25519_->public_key().begin(), x25519_->public_key().end());
  }
  ~HybridShare() override { OPENSSL_cleanse(pair_.decapsulation_key.data(), pair_.decapsulation_key.size()); }
  std::uint16_t group() const override { return group::kX25519MlKem768; }
  const Bytes& public_key() const override { return public_; }
  TlsResult<Bytes> shared_secret(std::span<const std::uint8_t> peer_share) const override {
    constexpr std::size_t kCt = crypto::kMlKem768CiphertextBytes;
    if (peer_share.size() != kCt + 32) {
      return std::unexpected(bad_share("the server's X25519MLKEM768 share is not 1120 bytes"));
    }
    auto kem = crypto::mlkem768_decapsulate(pair_.decapsulation_key, peer_share.first(kCt));
    if (!kem) return std::unexpected(bad_share("the server's X25519MLKEM768 share is invalid"));
    auto classic = x25519_->shared_secret(peer_share.subspan(kCt));
    if (!classic) return classic;
    Bytes secret(kem->begin(), kem->end());
    OPENSSL_cleanse(kem->data(), kem->size());
    secret.insert(secret.end(), classic->begin(), classic->end());
    wipe(*classic);
    return secret;
  }

 private:
  crypto::MlKem768KeyPair pair_;
  KeySharePtr x25519_;
  Bytes public_;
};

const char* pkey_group_name(std::uint16_t g) {
  switch (g) {
    case group::kSecp256r1:
      return "P-256";
    case group::kSecp384r1:
      return "P-384";
    case group::kSecp521r1:
      return "P-521";
    case group::kFfdhe2048:
      return "ffdhe2048";
    case group::kFfdhe3072:
      return "ffdhe3072";
    default:
      return nullptr;
  }
}

TlsResult<KeySharePtr> pkey_share(std::uint16_t g) {
  const bool ffdhe = g == group::kFfdhe2048 || g == group::kFfdhe3072;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, ffdhe ? "DH" : "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), pkey_group_name(g)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(crypto_failure("key generation failed"));
  }
  PkeyPtr key(raw);
  unsigned char* encoded = nullptr;
  const std::size_t len = EVP_PKEY_get1_encoded_public_key(key.get(), &encoded);
  if (len == 0 || !encoded) return std::unexpected(crypto_failure("key generation failed"));
  Bytes public_key(encoded, encoded + len);
  OPENSSL_free(encoded);
  return std::make_unique<PkeyShare>(g, std::move(key), std::move(public_key), ffdhe);
}

}  // namespace

bool supported_group(std::uint16_t g) {
  return g == group::kX25519 || g == group::kX25519MlKem768 || pkey_group_name(g) != nullptr;
}

TlsResult<void> draw_random(const hello::RandomBytes& random, std::span<std::uint8_t> out) {
  const bool ok = random ? random(out) : RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  if (!ok)
    return std::unexpected(
        TlsError{TlsError::Kind::FailedToGetRandomBytes, "failed to get random bytes", alert::kInternalError});
  return {};
}

TlsResult<KeySharePtr> x25519_share(std::span<const std::uint8_t, 32> private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Bytes public_key(32);
  std::size_t len = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) != 1 || len != 32) {
    return std::unexpected(crypto_failure("key generation failed"));
  }
  return std::make_unique<X25519Share>(std::move(key), std::move(public_key));
}

TlsResult<KeySharePtr> hybrid_share(std::span<const std::uint8_t, 32> x25519_private,
                                    const hello::RandomBytes& random) {
  std::array<std::uint8_t, 2 * crypto::kMlKemSeedBytes> seeds{};
  if (auto drawn = draw_random(random, seeds); !drawn) return std::unexpected(drawn.error());
  auto pair = crypto::mlkem768_keygen(std::span<const std::uint8_t, crypto::kMlKemSeedBytes>(seeds.data(), 32),
                                      std::span<const std::uint8_t, crypto::kMlKemSeedBytes>(seeds.data() + 32, 32));
  OPENSSL_cleanse(seeds.data(), seeds.size());
  auto classic = x25519_share(x25519_private);
  if (!classic) return std::unexpected(classic.error());
  auto share = std::make_unique<HybridShare>(pair, std::move(*classic));
  OPENSSL_cleanse(pair.decapsulation_key.data(), pair.decapsulation_key.size());
  return share;
}

TlsResult<KeySharePtr> make_key_share(std::uint16_t g, const hello::RandomBytes& random) {
  if (g == group::kX25519 || g == group::kX25519MlKem768) {
    std::array<std::uint8_t, 32> private_key{};
    if (auto drawn = draw_random(random, private_key); !drawn) return std::unexpected(drawn.error());
    auto share = g == group::kX25519 ? x25519_share(private_key) : hybrid_share(private_key, random);
    OPENSSL_cleanse(private_key.data(), private_key.size());
    return share;
  }
  if (!pkey_group_name(g)) return std::unexpected(crypto_failure("no key share for this group"));
  return pkey_share(g);
}

}  // namespace vexo::engine::tls13
