/*
 * Runs HKDF's extract and expand as separate calls over one shared routine. Both entry points
 * choose a mode and hand their inputs to run_hkdf, which builds a fresh KDF context, describes the
 * inputs in a parameter list and derives straight into a new buffer. The algorithm handle is the
 * only state kept between calls.
 */
#include "engine/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace vexo::engine::crypto {

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

struct HkdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// A null from a failed fetch is kept as well; run_hkdf checks for it and reports an error.
EVP_KDF* hkdf() {
  // Fetched once for the process: a fetch per derivation costs a lookup.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

CryptoError hkdf_failure(const char* what) { return {CryptoError::Kind::Internal, std::string(what) + " failed"}; }

// One HKDF step in `mode`: the extract takes the salt, the expand the info.
CryptoResult<Bytes> run_hkdf(int mode, std::string_view digest_name, View key, View salt, View info,
                             std::size_t length) {
  std::unique_ptr<EVP_KDF_CTX, HkdfCtxFree> ctx(hkdf() ? EVP_KDF_CTX_new(hkdf()) : nullptr);
  if (!ctx) return std::unexpected(hkdf_failure("HKDF set-up"));
  // The parameter takes a mutable, null-terminated string, since size 0 means "measure it", and a
  // string_view promises neither. This copy and `mode` must outlive the derive, because the
  // parameters only point at them.
  std::string digest(digest_name);
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                  key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  }
  if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::unexpected(hkdf_failure("HKDF"));
  return out;
}

}  // namespace

// Salt and key change places on the way into run_hkdf, which takes the key first.
CryptoResult<Bytes> hkdf_extract(std::string_view digest, View salt, View input_key, std::size_t length) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, digest, input_key, salt, {}, length);
}

CryptoResult<Bytes> hkdf_expand(std::string_view digest, View key, View info, std::size_t length) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, digest, key, {}, info, length);
}

}  // namespace vexo::engine::crypto
