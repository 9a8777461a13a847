/*
 * Reads a listener's key and certificate files into DER and builds the OpenSSL server context that
 * presents them. The loaders choose by file extension between taking the bytes as they are and
 * splitting PEM text into labelled blocks; older key formats are converted so that a key from PEM
 * text ends up as PKCS#8. DER content is first parsed in make_server_tls_context, so a damaged
 * certificate or a key that does not belong to it shows up there and not at load time. Errors
 * travel as text, with OpenSSL's reason taken from its per-thread error queue, which is why the
 * queue is cleared before work that may read it.
 */
#include "engine/app/dns/server/server_identity.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstring>

#include "platform/files.hpp"

namespace vexo::engine::dns {

namespace {

// Key and certificate files are a few kilobytes; a larger file is refused
// before it is read whole.
constexpr std::uint64_t kMaxIdentityFile = 1024 * 1024;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Takes the oldest queued error, normally the root cause, and empties the rest so that a later
// failure cannot report it. `fallback` is used when OpenSSL queued nothing; an error without a
// reason string is formatted by number.
std::string ssl_error_text(const char* fallback) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

// An exact, case-sensitive match: "key.DER" is read as PEM text.
bool is_der(const std::filesystem::path& path) { return path.extension() == ".der"; }

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path,
                                                                std::string_view what) {
  // Links are followed: certificate folders often link to the current pair.
  auto bytes = platform::read_regular_file(path, kMaxIdentityFile, platform::FileLinks::Follow);
  if (!bytes) {
    return std::unexpected(fmt::format("failed to read {} file {}: {}", what, path.string(),
                                       platform::regular_file_error_text(bytes.error().code)));
  }
  return std::move(*bytes);
}

// One PEM block: its label and its decoded bytes.
struct PemBlock {
  std::string name;
  Bytes der;
};

// The blocks of a PEM text in order; text outside the blocks is skipped.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(const std::vector<std::uint8_t>& text) {
  std::vector<PemBlock> blocks;
  // An empty file gives no blocks, which the loaders report as "no ... found". It returns here
  // because data() of an empty vector may be null, which BIO_new_mem_buf refuses.
  if (text.empty()) return blocks;
  // The BIO reads `text` in place, so the vector must outlive it. The cast to int cannot overflow
  // because read_file caps the size at 1 MiB.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(std::string("out of memory"));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Running out of blocks is also reported as an error. "No start line" is the normal end of
      // the text and is cleared from the queue; another reason means a damaged block and fails the
      // whole read.
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return std::unexpected(ssl_error_text("bad PEM text"));
    }
    PemBlock block{name, Bytes(data, data + len)};
    // The block may be a private key, so OpenSSL's copy is zeroed before it is freed. PemBlock
    // already holds its own copies of the name and the bytes.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

// A traditional (PKCS#1 or SEC1) key in DER, as PKCS#8 DER.
std::expected<Bytes, std::string> to_pkcs8(int type, const Bytes& der) {
  // d2i_PrivateKey advances the pointer it is given, hence a local one.
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return std::unexpected(ssl_error_text("bad private key"));
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) return std::unexpected(ssl_error_text("bad private key"));
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer and the caller must free it. `info` is released
  // before the length is checked, so the failure path does not leak it.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return std::unexpected(ssl_error_text("bad private key"));
  Bytes pkcs8(out, out + len);
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return pkcs8;
}

// Chooses the listener's one protocol when the client offers it; a client
// that offers only others goes on without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  // `arg` is read up to its terminating zero, so it must come from a string literal such as the
  // kAlpn constants.
  const std::string_view want(static_cast<const char*>(arg));
  // The offer is a run of length-prefixed names. For "h2" then "http/1.1" (12 bytes) and a wanted
  // "dot", i goes 0, 3, 12 and nothing matches; a wanted "h2" matches at 0 and *out points at byte
  // 1. A zero length, or one reaching past the end, stops the scan.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (len == 0 || i + 1 + len > inlen) break;
    if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void wipe(std::vector<PemBlock>& blocks) {
  for (auto& block : blocks) OPENSSL_cleanse(block.der.data(), block.der.size());
}

}  // namespace

std::expected<Bytes, std::string> load_private_key_file(const std::filesystem::path& path) {
  auto bytes = read_file(path, "private key");
  if (!bytes) return std::unexpected(bytes.error());
  if (is_der(path)) return std::move(*bytes);
  auto blocks = read_pem_blocks(*bytes);
  // Wiped before the result is checked, so the key text is cleared whether or not parsing
  // succeeded.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!blocks) return std::unexpected(blocks.error());
  std::expected<Bytes, std::string> key = std::unexpected(std::string("no private key found"));
  // The first block with a known key label decides, even if its conversion fails; later keys are
  // not tried. Other labels, such as the "EC PARAMETERS" block that often precedes an EC key, are
  // passed over.
  for (const auto& block : *blocks) {
    if (block.name == "PRIVATE KEY") {
      key = block.der;
    } else if (block.name == "RSA PRIVATE KEY") {
      key = to_pkcs8(EVP_PKEY_RSA, block.der);
    } else if (block.name == "EC PRIVATE KEY") {
      key = to_pkcs8(EVP_PKEY_EC, block.der);
    } else {
      continue;
    }
    break;
  }
  // `key` has its own copy by now, so the decoded blocks can be cleared.
  wipe(*blocks);
  return key;
}

std::expected<std::vector<Bytes>, std::string> load_certificate_file(const std::filesystem::path& path) {
  auto bytes = read_file(path, "certificate");
  if (!bytes) return std::unexpected(bytes.error());
  if (is_der(path)) return std::vector<Bytes>{std::move(*bytes)};
  auto blocks = read_pem_blocks(*bytes);
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<Bytes> chain;
  for (auto& block : *blocks) {
    // File order is kept because make_server_tls_context takes the first certificate as the
    // server's own. Blocks with other labels are skipped.
    if (block.name == "CERTIFICATE") chain.push_back(std::move(block.der));
  }
  if (chain.empty()) return std::unexpected(std::string("no certificate found"));
  return chain;
}

std::expected<DnsServerIdentity, std::string> load_dns_server_identity(const config::DnsTlsListenOptions& options,
                                                                       const std::filesystem::path& working_folder) {
  if (!options.ca_key) return std::unexpected(std::string("a TLS listener needs \"ca-key\" (its private key file)"));
  if (!options.ca_cert) {
    return std::unexpected(std::string("a TLS listener needs \"ca-cert\" (its certificate file)"));
  }
  // Joining with an absolute path yields that path alone: below "/srv/dns", "key.pem" becomes
  // "/srv/dns/key.pem" but "/etc/key.pem" stays as it is.
  auto key = load_private_key_file(working_folder / *options.ca_key);
  if (!key) return std::unexpected(key.error());
  auto chain = load_certificate_file(working_folder / *options.ca_cert);
  if (!chain) {
    // The key is already in memory when the certificate fails, so it is cleared before the error
    // goes out.
    OPENSSL_cleanse(key->data(), key->size());
    return std::unexpected(chain.error());
  }
  return DnsServerIdentity{std::move(*chain), std::move(*key)};
}

std::expected<SslCtxPtr, std::string> make_server_tls_context(const DnsServerIdentity& identity,
                                                              std::string_view alpn) {
  if (identity.chain_der.empty()) return std::unexpected(std::string("no certificate found"));
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SslCtxDeleter{});
  if (!ctx) return std::unexpected(ssl_error_text("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  for (std::size_t i = 0; i < identity.chain_der.size(); ++i) {
    const Bytes& der = identity.chain_der[i];
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::unexpected(fmt::format("bad certificate: {}", ssl_error_text("does not parse")));
    // Index 0 must be the end entity. It has to be set first, since the chain calls attach to the
    // context's current certificate. Both calls take their own reference, so `cert` may free its
    // one at the end of each round.
    const int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get())
                          : SSL_CTX_add1_chain_cert(ctx.get(), cert.get());
    if (ok != 1) return std::unexpected(fmt::format("bad certificate: {}", ssl_error_text("refused")));
  }
  const unsigned char* p = identity.key_pkcs8_der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.key_pkcs8_der.size()));
  PkeyPtr key(info ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return std::unexpected(fmt::format("bad private key: {}", ssl_error_text("not a PKCS#8 key")));
  // Done after the certificates, because the check compares the key with the certificate already
  // set.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(fmt::format("bad private key: {}", ssl_error_text("does not match the certificate")));
  }
  if (!alpn.empty()) {
    // `alpn` has static storage (the header's constants).
    SSL_CTX_set_alpn_select_cb(ctx.get(), &select_alpn, const_cast<char*>(alpn.data()));
  }
  return ctx;
}

}  // namespace vexo::engine::dns
