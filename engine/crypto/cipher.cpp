/*
 * Wraps OpenSSL for four jobs: header masks, AES-CBC without padding, HMAC and the RC4 stream.
 * Each type has a make that checks the key and prepares a context, and later calls reuse that
 * context instead of setting the key again. Masks, CBC calls and HMACs stand alone from call to
 * call, whereas an RC4 stream carries its position forward. The calls change their context, so one
 * object must not be used by two threads at once. A moved-from object has given up its Impl and
 * may only be destroyed or assigned to.
 */
#include "engine/crypto/cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <climits>
#include <string>
#include <utility>

namespace vexo::engine::crypto {

// Named, not anonymous: unity builds put this file beside the other helpers.
namespace cipher_detail {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CryptoError internal(const char* what) { return {CryptoError::Kind::Internal, std::string(what) + " failed"}; }
CryptoError invalid_key_length() { return {CryptoError::Kind::InvalidKeyLength, "invalid key length"}; }

// EVP takes lengths as int; callers test this before they cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Chacha20 leaves the switch for the return at the end, so this never yields null and make can ask
// the result for its key length at once.
const EVP_CIPHER* header_cipher(HeaderMaskAlgorithm algorithm) {
  switch (algorithm) {
    case HeaderMaskAlgorithm::Aes128:
      return EVP_aes_128_ecb();
    case HeaderMaskAlgorithm::Aes256:
      return EVP_aes_256_ecb();
    case HeaderMaskAlgorithm::Chacha20:
      break;
  }
  return EVP_chacha20();
}

// The key length alone picks the AES variant; null is how make learns that no variant fits.
const EVP_CIPHER* cbc_cipher(std::size_t key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// RC4 lives in OpenSSL's legacy provider. Loading that provider into the
// default library context would offer its other old algorithms to every
// user of libcrypto in the process, so it goes into a context of its own,
// made once and kept for the life of the process.
struct LegacyRc4 {
  OSSL_LIB_CTX* libctx = nullptr;
  OSSL_PROVIDER* provider = nullptr;
  EVP_CIPHER* rc4 = nullptr;
};

// Each step runs only if the one before it succeeded, so a non-null rc4 means that the context and
// the provider loaded too. The static runs this once, on first use, and keeps a failure as well:
// later calls do not try again.
const LegacyRc4& legacy_rc4() {
  static const LegacyRc4 loaded = [] {
    LegacyRc4 l;
    l.libctx = OSSL_LIB_CTX_new();
    if (l.libctx != nullptr) l.provider = OSSL_PROVIDER_load(l.libctx, "legacy");
    if (l.provider != nullptr) l.rc4 = EVP_CIPHER_fetch(l.libctx, "RC4", nullptr);
    return l;
  }();
  return loaded;
}

}  // namespace cipher_detail

// ---------------------------------------------------------------- HeaderMaskKey

struct HeaderMaskKey::Impl {
  cipher_detail::CipherCtx ctx;
  bool chacha = false;
};

HeaderMaskKey::HeaderMaskKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeaderMaskKey::HeaderMaskKey(HeaderMaskKey&&) noexcept = default;
HeaderMaskKey& HeaderMaskKey::operator=(HeaderMaskKey&&) noexcept = default;
HeaderMaskKey::~HeaderMaskKey() = default;

CryptoResult<HeaderMaskKey> HeaderMaskKey::make(HeaderMaskAlgorithm algorithm, std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = cipher_detail::header_cipher(algorithm);
  // EVP is given a bare key pointer, so a short key has to be refused here or it would be read
  // past its end.
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return std::unexpected(cipher_detail::invalid_key_length());
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_CIPHER_CTX_new());
  impl->chacha = algorithm == HeaderMaskAlgorithm::Chacha20;
  if (!impl->ctx || EVP_EncryptInit_ex(impl->ctx.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return std::unexpected(cipher_detail::internal("header cipher set-up"));
  }
  // mask handles one whole block and never makes a final call, so there is no place for padding.
  EVP_CIPHER_CTX_set_padding(impl->ctx.get(), 0);
  return HeaderMaskKey(std::move(impl));
}

CryptoResult<void> HeaderMaskKey::mask(std::span<const std::uint8_t, kHeaderSampleBytes> sample,
                                       std::span<std::uint8_t, kHeaderSampleBytes> out) {
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  int len = 0;
  bool ok = false;
  if (impl_->chacha) {
    // The sample is ChaCha20's 16-byte IV: the block counter, then the nonce.
    static constexpr std::uint8_t kZeros[kHeaderSampleBytes] = {};
    // Encrypting zeros gives the bare keystream, which is the mask. Setting the IV each time
    // restarts the stream, so the result depends on the key and this sample and not on earlier
    // calls.
    ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, sample.data()) == 1 &&
         EVP_EncryptUpdate(ctx, out.data(), &len, kZeros, static_cast<int>(out.size())) == 1;
  } else {
    // ECB carries nothing from one block to the next, so the context needs no reset between
    // samples.
    ok = EVP_EncryptUpdate(ctx, out.data(), &len, sample.data(), static_cast<int>(sample.size())) == 1;
  }
  if (!ok) return std::unexpected(cipher_detail::internal("header mask"));
  return {};
}

// ---------------------------------------------------------------- AesCbcKey

// One context per direction, each with its key schedule; a call sets only
// the IV.
struct AesCbcKey::Impl {
  // Either may be null if allocation fails; make tests both before it uses them.
  cipher_detail::CipherCtx encrypt{EVP_CIPHER_CTX_new()};
  cipher_detail::CipherCtx decrypt{EVP_CIPHER_CTX_new()};
};

AesCbcKey::AesCbcKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesCbcKey::AesCbcKey(AesCbcKey&&) noexcept = default;
AesCbcKey& AesCbcKey::operator=(AesCbcKey&&) noexcept = default;
AesCbcKey::~AesCbcKey() = default;

CryptoResult<AesCbcKey> AesCbcKey::make(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = cipher_detail::cbc_cipher(key.size());
  if (cipher == nullptr) return std::unexpected(cipher_detail::invalid_key_length());
  auto impl = std::make_unique<Impl>();
  if (!impl->encrypt || !impl->decrypt ||
      EVP_EncryptInit_ex(impl->encrypt.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->decrypt.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return std::unexpected(cipher_detail::internal("AES-CBC set-up"));
  }
  // cbc_run makes no final call. With padding on, decryption would hold back the last block for
  // that call: 32 bytes in would give 16 out, and the length check in cbc_run would fail.
  EVP_CIPHER_CTX_set_padding(impl->encrypt.get(), 0);
  EVP_CIPHER_CTX_set_padding(impl->decrypt.get(), 0);
  return AesCbcKey(std::move(impl));
}

namespace cipher_detail {

// One CBC call on a context of either direction: the IV, then whole blocks.
bool cbc_run(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data) {
  // Works in place, with data as both input and output. 48 bytes pass; 50 are refused before the
  // context or the data is touched. The -1 keeps the direction that make gave the context. Since
  // each call sets its own IV, a message split over two calls needs the last ciphertext block of
  // the first as the IV of the second.
  int len = 0;
  return data.size() % 16 == 0 && fits_int(data.size()) &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1) == 1 &&
         EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
         static_cast<std::size_t>(len) == data.size();
}

}  // namespace cipher_detail

CryptoResult<void> AesCbcKey::encrypt(std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data) {
  if (!cipher_detail::cbc_run(impl_->encrypt.get(), iv, data)) {
    return std::unexpected(cipher_detail::internal("AES-CBC encryption"));
  }
  return {};
}

// Success means that the length was right and OpenSSL ran. A wrong key or altered data gives
// different bytes, not an error, so callers that need to detect this must check the data by other
// means.
CryptoResult<void> AesCbcKey::decrypt(std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data) {
  if (!cipher_detail::cbc_run(impl_->decrypt.get(), iv, data)) {
    return std::unexpected(cipher_detail::internal("AES-CBC decryption"));
  }
  return {};
}

// ---------------------------------------------------------------- HmacKey

std::size_t hmac_size(HmacDigest digest) {
  switch (digest) {
    case HmacDigest::Sha1:
      return 20;
  }
  return 0;
}

struct HmacKey::Impl {
  struct MacFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  // Holds the key between messages; sign restarts it for each one.
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx;
};

HmacKey::HmacKey(HmacDigest digest, std::unique_ptr<Impl> impl) : digest_(digest), impl_(std::move(impl)) {}
HmacKey::HmacKey(HmacKey&&) noexcept = default;
HmacKey& HmacKey::operator=(HmacKey&&) noexcept = default;
HmacKey::~HmacKey() = default;

CryptoResult<HmacKey> HmacKey::make(HmacDigest digest, std::span<const std::uint8_t> key) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return std::unexpected(cipher_detail::internal("HMAC look-up"));
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_MAC_CTX_new(hmac));
  // The context keeps its own reference to the algorithm, so ours can go at once, whether or not
  // the context was made.
  EVP_MAC_free(hmac);
  // A writable array because the parameter constructor takes a plain char pointer. The parameter
  // points into it, so it must outlive the init call; the 0 asks for the length to be measured.
  char name[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_construct_end()};
  // An empty key still needs a non-null pointer.
  static const std::uint8_t kNoKey = 0;
  // A null key tells EVP_MAC_init to keep the key already set, and a new context has none. The
  // length passed along stays 0.
  const std::uint8_t* bytes = key.empty() ? &kNoKey : key.data();
  if (!impl->ctx || EVP_MAC_init(impl->ctx.get(), bytes, key.size(), params) != 1) {
    return std::unexpected(cipher_detail::internal("HMAC set-up"));
  }
  return HmacKey(digest, std::move(impl));
}

CryptoResult<void> HmacKey::sign(std::initializer_list<std::span<const std::uint8_t>> parts,
                                 std::span<std::uint8_t> out) {
  const std::size_t size = hmac_size(digest_);
  EVP_MAC_CTX* ctx = impl_->ctx.get();
  // Initialising without a key starts a new message under the one set up.
  bool ok = out.size() >= size && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
  // The parts run together as one message, with no mark between them: "ab" and "c" sign the same
  // as "a" and "bc". Callers that must tell these apart have to put lengths or separators in the
  // parts. After a failure the remaining steps are skipped.
  for (const auto part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  std::size_t length = 0;
  // The limit handed over is the digest size and not that of `out`, so in a longer buffer the
  // bytes past the first 20 stay as they were.
  ok = ok && EVP_MAC_final(ctx, out.data(), &length, size) == 1 && length == size;
  if (!ok) return std::unexpected(cipher_detail::internal("HMAC"));
  return {};
}

// ---------------------------------------------------------------- Rc4Stream

bool rc4_available() { return cipher_detail::legacy_rc4().rc4 != nullptr; }

struct Rc4Stream::Impl {
  cipher_detail::CipherCtx ctx{EVP_CIPHER_CTX_new()};
};

Rc4Stream::Rc4Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rc4Stream::Rc4Stream(Rc4Stream&&) noexcept = default;
Rc4Stream& Rc4Stream::operator=(Rc4Stream&&) noexcept = default;
Rc4Stream::~Rc4Stream() = default;

CryptoResult<Rc4Stream> Rc4Stream::make(std::span<const std::uint8_t, 16> key) {
  const cipher_detail::LegacyRc4& legacy = cipher_detail::legacy_rc4();
  // The provider may be absent from an installation; rc4_available lets callers find out
  // beforehand.
  if (legacy.rc4 == nullptr) return std::unexpected(cipher_detail::internal("loading RC4 from the legacy provider"));
  auto impl = std::make_unique<Impl>();
  // RC4's default key length is 16 bytes.
  if (!impl->ctx || EVP_CIPHER_get_key_length(legacy.rc4) != static_cast<int>(key.size()) ||
      EVP_CipherInit_ex2(impl->ctx.get(), legacy.rc4, key.data(), nullptr, 1, nullptr) != 1) {
    return std::unexpected(cipher_detail::internal("RC4 set-up"));
  }
  return Rc4Stream(std::move(impl));
}

// Continues the keystream where the last call stopped: 10 bytes and then 20 give the same result
// as 30 at once. Calls must therefore follow the byte order of the stream, and two independent
// streams need two objects. RC4 is its own inverse, so this both encrypts and decrypts.
CryptoResult<void> Rc4Stream::apply(std::span<const std::uint8_t> in, std::uint8_t* out) {
  int len = 0;
  // Nothing to do, and the keystream position stays put; the pointers are not looked at.
  if (in.empty()) return {};
  // The size is tested first, so an oversized input uses up no keystream.
  if (!cipher_detail::fits_int(in.size()) ||
      EVP_CipherUpdate(impl_->ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) {
    return std::unexpected(cipher_detail::internal("RC4"));
  }
  return {};
}

}  // namespace vexo::engine::crypto
