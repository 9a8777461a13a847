/*
 * Derives the DTLS secrets and handshake digests with libcrypto. A PSK becomes a premaster, the
 * premaster the master secret, and the master secret a key block that is cut into the keys, MAC
 * keys and IVs of both directions; every derivation goes through dtls_prf. Secrets travel in
 * SecretBytes, which clears its memory before giving it up. The transcript hash runs beside this
 * and supplies the seed for the Finished data. Failures of libcrypto surface as
 * std::runtime_error, and sizes that break a precondition as std::logic_error.
 */
#include "engine/proxy/openconnect/dtls/prf.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace vexo::engine::proxy::openconnect::dtls {

// The old bytes are wiped first, because assigning the vector may release its storage with the
// contents still in it. The self check keeps an object from wiping the bytes it is about to copy.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// The explicit clear makes sure that the source is empty, whatever state the vector's move leaves
// it in.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Taking over the other vector frees this one's storage, so it has to be wiped before the
    // move.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. The size stays the same; only the contents become zero.
void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::ostream& operator<<(std::ostream& out, const SecretBytes& secret) {
  return out << "<" << secret.size() << " secret bytes>";
}

namespace prf_detail {

// Gives the digest name under which the TLS1-PRF KDF looks up its hash.
const char* prf_digest_name(DtlsPrfKind kind) {
  switch (kind) {
    case DtlsPrfKind::Tls10:
      // The KDF splits the secret into its two overlapping halves itself.
      return "MD5-SHA1";
    case DtlsPrfKind::Sha256:
      return "SHA256";
    case DtlsPrfKind::Sha384:
      return "SHA384";
  }
  // Reached only by a value outside the three enumerators.
  return "SHA256";
}

// One deleter with an overload for each libcrypto type, so all the unique_ptrs here can share it.
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace prf_detail

void dtls_prf(DtlsPrfKind kind, std::span<const std::uint8_t> secret, std::string_view label,
              std::span<const std::uint8_t> seed_a, std::span<const std::uint8_t> seed_b, std::span<std::uint8_t> out) {
  using prf_detail::KdfDeleter;
  // Nothing was asked for, so the KDF is not started.
  if (out.empty()) return;
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
  if (!kdf) throw std::runtime_error("the TLS1-PRF KDF is missing");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("the TLS1-PRF KDF cannot start");
  // The KDF concatenates its seed parameters in order: label, then the seeds.
  std::string digest = prf_detail::prf_digest_name(kind);
  // Six slots are the most that can be used: digest, secret, label, two seeds and the end marker.
  // Another parameter needs a larger array.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // A length of 0 makes libcrypto measure the string itself. The parameters hold pointers, not
  // copies, so digest and the caller's spans must live until the derive call returns.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()),
                                                  secret.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(label.data()), label.size());
  // An empty seed is left out altogether; finished_verify_data, for one, passes no second seed.
  if (!seed_a.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed_a.data()),
                                                    seed_a.size());
  if (!seed_b.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed_b.data()),
                                                    seed_b.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Clears whatever was already written, so that no partial key material stays with the caller
    // after the throw.
    OPENSSL_cleanse(out.data(), out.size());
    throw std::runtime_error("the TLS1-PRF KDF failed");
  }
}

// For a PSK of 3 bytes the result has 4 + 2 * 3 = 10 bytes: 00 03, three zeros, 00 03, then the
// PSK. An empty PSK gives four zero bytes.
SecretBytes psk_premaster(std::span<const std::uint8_t> psk) {
  // Both length fields are two bytes wide, and 65535 is the largest value they hold.
  if (psk.size() > 65535) throw std::logic_error("a PSK is at most 65535 bytes");
  const std::size_t n = psk.size();
  // The vector starts out zeroed, so the run of zeros between the two lengths needs no write of
  // its own.
  SecretBytes premaster(4 + 2 * n);
  auto bytes = premaster.span();
  bytes[0] = static_cast<std::uint8_t>(n >> 8);
  bytes[1] = static_cast<std::uint8_t>(n);
  bytes[2 + n] = static_cast<std::uint8_t>(n >> 8);
  bytes[3 + n] = static_cast<std::uint8_t>(n);
  std::ranges::copy(psk, bytes.begin() + 4 + n);
  return premaster;
}

SecretBytes psk_master_secret(DtlsPrfKind kind, std::span<const std::uint8_t> psk, const Random& client_random,
                              const Random& server_random) {
  // Held in SecretBytes, so the premaster is wiped on return and also when the PRF throws.
  const SecretBytes premaster = psk_premaster(psk);
  SecretBytes master(kMasterSecretSize);
  dtls_prf(kind, premaster.span(), "master secret", client_random, server_random, master.span());
  return master;
}

std::array<std::uint8_t, kVerifyDataSize> finished_verify_data(DtlsPrfKind kind,
                                                               std::span<const std::uint8_t> master_secret,
                                                               FinishedSide side,
                                                               std::span<const std::uint8_t> transcript_hash) {
  std::array<std::uint8_t, kVerifyDataSize> out{};
  // The side picks the label, so the same transcript gives client and server different values.
  dtls_prf(kind, master_secret, side == FinishedSide::Client ? "client finished" : "server finished", transcript_hash,
           {}, out);
  return out;
}

namespace prf_detail {
bool suite_is_gcm(const DtlsCipherSuite& suite) {
  return suite.cipher == DtlsCipherKind::Aes128Gcm || suite.cipher == DtlsCipherKind::Aes256Gcm;
}
}  // namespace prf_detail

// GCM needs two keys and two 4-byte IVs: 2 * 16 + 8 = 40 bytes for a 16-byte key. CBC adds two
// 20-byte MAC keys and has 16-byte IVs: 40 + 32 + 32 = 104. The sum has to match what
// cut_key_block takes.
std::size_t key_block_size(const DtlsCipherSuite& suite) {
  const std::size_t key = suite.key_length();
  return prf_detail::suite_is_gcm(suite) ? 2 * key + 8 : 2 * 20 + 2 * key + 2 * 16;
}

SecretBytes derive_key_block(const DtlsCipherSuite& suite, std::span<const std::uint8_t> master_secret,
                             const Random& client_random, const Random& server_random) {
  SecretBytes block(key_block_size(suite));
  // The server's random comes first here, the reverse of the master secret's order. Swapping them
  // gives keys that the other side does not have.
  dtls_prf(suite.prf, master_secret, "key expansion", server_random, client_random, block.span());
  return block;
}

// A block longer than needed is accepted and its tail is ignored.
KeyBlockPieces cut_key_block(const DtlsCipherSuite& suite, std::span<const std::uint8_t> key_block) {
  if (key_block.size() < key_block_size(suite)) throw std::logic_error("the key block is too short");
  const bool gcm = prf_detail::suite_is_gcm(suite);
  const std::size_t mac = gcm ? 0 : 20;
  const std::size_t key = suite.key_length();
  const std::size_t iv = gcm ? 4 : 16;
  std::size_t at = 0;
  // Each call copies the next n bytes and moves on. With n = 0, as for the MAC keys under GCM, the
  // piece is empty and the position stays.
  auto take = [&](std::size_t n) {
    SecretBytes piece(key_block.subspan(at, n));
    at += n;
    return piece;
  };
  KeyBlockPieces pieces;
  // The order of these six calls is the layout of the block. With a 16-byte key, GCM has its keys
  // at 0 and 16 and its IVs at 32 and 36; CBC has MAC keys at 0 and 20, keys at 40 and 56, IVs at
  // 72 and 88.
  pieces.client_mac = take(mac);
  pieces.server_mac = take(mac);
  pieces.client_key = take(key);
  pieces.server_key = take(key);
  pieces.client_iv = take(iv);
  pieces.server_iv = take(iv);
  return pieces;
}

// The second context is null except for the TLS 1.0 PRF, and update and digest use that to tell
// whether there is one hash or two.
struct TranscriptHash::State {
  std::unique_ptr<EVP_MD_CTX, prf_detail::KdfDeleter> first;
  std::unique_ptr<EVP_MD_CTX, prf_detail::KdfDeleter> second;  // SHA-1 beside MD5 for the TLS 1.0 PRF

  static std::unique_ptr<EVP_MD_CTX, prf_detail::KdfDeleter> start(const EVP_MD* md) {
    std::unique_ptr<EVP_MD_CTX, prf_detail::KdfDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("a digest cannot start");
    return ctx;
  }
  static std::unique_ptr<EVP_MD_CTX, prf_detail::KdfDeleter> copy(const EVP_MD_CTX* from) {
    // A missing second digest is copied as missing, so the copy keeps the same kind of hash.
    if (from == nullptr) return nullptr;
    std::unique_ptr<EVP_MD_CTX, prf_detail::KdfDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), from) != 1) throw std::runtime_error("a digest cannot be copied");
    return ctx;
  }
};

TranscriptHash::TranscriptHash(DtlsPrfKind kind) : state_(std::make_unique<State>()) {
  switch (kind) {
    case DtlsPrfKind::Tls10:
      state_->first = State::start(EVP_md5());
      state_->second = State::start(EVP_sha1());
      break;
    case DtlsPrfKind::Sha256:
      state_->first = State::start(EVP_sha256());
      break;
    case DtlsPrfKind::Sha384:
      state_->first = State::start(EVP_sha384());
      break;
  }
}

TranscriptHash::TranscriptHash(const TranscriptHash& other) : state_(std::make_unique<State>()) {
  state_->first = State::copy(other.state_->first.get());
  state_->second = State::copy(other.state_->second.get());
}

TranscriptHash& TranscriptHash::operator=(const TranscriptHash& other) {
  if (this != &other) {
    // The copy is built in full before the state is replaced, so a throw while copying leaves this
    // object as it was.
    TranscriptHash copy(other);
    state_ = std::move(copy.state_);
  }
  return *this;
}

// The moves and the destructor are defined here because deleting State needs its full definition,
// which the header does not have. A moved-from hash has no state and must be assigned again before
// use.
TranscriptHash::TranscriptHash(TranscriptHash&&) noexcept = default;
TranscriptHash& TranscriptHash::operator=(TranscriptHash&&) noexcept = default;
TranscriptHash::~TranscriptHash() = default;

void TranscriptHash::update(std::span<const std::uint8_t> bytes) {
  // Both digests of the TLS 1.0 pair take the same bytes; with a single digest the second call is
  // skipped.
  if (EVP_DigestUpdate(state_->first.get(), bytes.data(), bytes.size()) != 1 ||
      (state_->second && EVP_DigestUpdate(state_->second.get(), bytes.data(), bytes.size()) != 1))
    throw std::runtime_error("a digest failed");
}

std::vector<std::uint8_t> TranscriptHash::digest() const {
  std::vector<std::uint8_t> out;
  for (const EVP_MD_CTX* ctx : {state_->first.get(), state_->second.get()}) {
    if (ctx == nullptr) continue;
    // Finishing a context ends it, so a copy is finished and the running one can take further
    // messages.
    auto copy = State::copy(ctx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.get(), md, &length) != 1) throw std::runtime_error("a digest failed");
    // Appends in the order first, second: for the TLS 1.0 PRF 16 bytes of MD5 and then 20 of
    // SHA-1.
    out.insert(out.end(), md, md + length);
  }
  return out;
}

}  // namespace vexo::engine::proxy::openconnect::dtls
