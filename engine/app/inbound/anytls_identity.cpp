#include "engine/app/inbound/anytls_identity.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <iterator>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace vexo::engine::inbound {

namespace {

// PEM files this large are not certificates.
constexpr std::size_t kMaxPemFile = 4 * 1024 * 1024;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The oldest queued OpenSSL error as text (the queue is emptied).
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool is_pem_text(std::string_view value) { return value.starts_with("-----BEGIN"); }

// Only a regular file (a link to one is followed): a FIFO or a device there
// must neither hold the start nor fill the memory.
std::expected<std::string, std::string> read_file(const std::string& path) {
  auto text = platform::read_regular_text(path, kMaxPemFile, platform::FileLinks::Follow);
  if (!text) return std::unexpected(platform::regular_file_error_text(text.error().code));
  return std::move(*text);
}

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool no_more_pem(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

struct Identity {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

std::expected<Identity, std::string> generate_identity() {
  auto fail = [](const std::string& why) {
    return std::unexpected(fmt::format("failed to generate ephemeral anytls certificate: {}", why));
  };
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error());
  X509Ptr cert(X509_new());
  if (!cert) return fail(openssl_error());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(openssl_error());
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return fail(openssl_error());
  }
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(openssl_error());
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
  if (san == nullptr) return fail(openssl_error());
  int added = X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (added != 1) return fail(openssl_error());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(openssl_error());

  // The key goes through its DER form, as a key read from a file would.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return std::unexpected(fmt::format("failed to serialize ephemeral anytls key: {}", openssl_error()));
  const unsigned char* p = der;
  PkeyPtr reread(d2i_AutoPrivateKey(nullptr, &p, len));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  if (!reread) return std::unexpected(fmt::format("failed to serialize ephemeral anytls key: {}", openssl_error()));

  Identity id;
  id.chain.push_back(std::move(cert));
  id.key = std::move(reread);
  return id;
}

std::expected<Identity, std::string> load_identity(const std::string& certificate, const std::string& private_key) {
  std::string cert_text = certificate;
  if (!is_pem_text(certificate)) {
    auto content = read_file(certificate);
    if (!content)
      return std::unexpected(fmt::format("failed to read anytls certificate '{}': {}", certificate, content.error()));
    cert_text = std::move(*content);
  }
  std::string key_text = private_key;
  if (!is_pem_text(private_key)) {
    auto content = read_file(private_key);
    if (!content)
      return std::unexpected(fmt::format("failed to read anytls private key '{}': {}", private_key, content.error()));
    key_text = std::move(*content);
  }

  Identity id;
  ERR_clear_error();
  {
    BioPtr bio = memory_bio(cert_text);
    if (!bio) return std::unexpected(fmt::format("anytls TLS config error: {}", openssl_error()));
    for (;;) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) {
        unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        if (code != 0 && !no_more_pem(code) && !id.chain.empty()) {
          char buf[256];
          ERR_error_string_n(code, buf, sizeof buf);
          return std::unexpected(fmt::format("anytls TLS config error: bad certificate in chain: {}", buf));
        }
        break;
      }
      id.chain.push_back(std::move(cert));
    }
  }
  if (id.chain.empty()) return std::unexpected(std::string("no valid certificates found in anytls certificate PEM"));
  {
    // The first block labelled "... PRIVATE KEY" (PKCS#8, RSA, EC,
    // encrypted); other blocks, certificates included, are not keys.
    std::size_t start = std::string::npos;
    for (std::size_t pos = key_text.find("-----BEGIN "); pos != std::string::npos;
         pos = key_text.find("-----BEGIN ", pos + 1)) {
      auto eol = key_text.find("-----", pos + 11);
      if (eol == std::string::npos) break;
      std::string_view label(key_text.data() + pos + 11, eol - pos - 11);
      if (label.ends_with("PRIVATE KEY")) {
        start = pos;
        break;
      }
    }
    if (start == std::string::npos) {
      OPENSSL_cleanse(key_text.data(), key_text.size());
      return std::unexpected(std::string("no private key found in anytls private key PEM"));
    }
    BioPtr bio(BIO_new_mem_buf(key_text.data() + start, static_cast<int>(key_text.size() - start)));
    if (!bio) return std::unexpected(fmt::format("anytls TLS config error: {}", openssl_error()));
    // No pass-phrase prompt: an encrypted key fails to parse.
    auto no_password = [](char*, int, int, void*) -> int { return -1; };
    id.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    if (!id.key) {
      std::string why = openssl_error();
      OPENSSL_cleanse(key_text.data(), key_text.size());
      return std::unexpected(fmt::format("failed to parse anytls private key: {}", why));
    }
  }
  OPENSSL_cleanse(key_text.data(), key_text.size());
  return id;
}

}  // namespace

std::expected<TlsServerConfig, std::string> anytls_tls_config(const std::optional<std::string>& certificate,
                                                              const std::optional<std::string>& private_key) {
  std::expected<Identity, std::string> id;
  if (!certificate && !private_key) {
    id = generate_identity();
  } else if (!certificate || !private_key) {
    return std::unexpected(
        std::string("anytls inbound: certificate and private-key must both be set, or both omitted"));
  } else {
    id = load_identity(*certificate, *private_key);
  }
  if (!id) return std::unexpected(std::move(id.error()));

  auto fail = [](const std::string& why) { return std::unexpected(fmt::format("anytls TLS config error: {}", why)); };
  TlsServerConfig config;
  try {
    config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  SSL_CTX* ctx = config->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail(openssl_error());
  if (SSL_CTX_use_certificate(ctx, id->chain.front().get()) != 1) return fail(openssl_error());
  for (std::size_t i = 1; i < id->chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, id->chain[i].get()) != 1) return fail(openssl_error());
  }
  if (SSL_CTX_use_PrivateKey(ctx, id->key.get()) != 1) return fail(openssl_error());
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(openssl_error());
  return config;
}

}  // namespace vexo::engine::inbound
