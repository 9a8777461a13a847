#pragma once
// Test peers for the TLS layer: certificates made with OpenSSL in memory
// (a CA, a server certificate for "test.vexo.local" and 127.0.0.1), and a
// TLS server on 127.0.0.1 that runs a script per accepted connection on a
// thread of its own (blocking sockets).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/hex.hpp"

namespace vexo::engine::proxy::transport::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Makes the server context `ctx` take ALPN "h2" and nothing else: a
// client that does not offer it fails the handshake.
inline void select_only_h2(SSL_CTX* ctx) {
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        static const unsigned char h2[] = {2, 'h', '2'};
        return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, h2, sizeof h2, in, inlen) ==
                       OPENSSL_NPN_NEGOTIATED
                   ? SSL_TLSEXT_ERR_OK
                   : SSL_TLSEXT_ERR_ALERT_FATAL;
      },
      nullptr);
}

// A certificate for `key`, signed by `issuer_key` (itself when null).
inline CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, const char* san,
                         bool ca) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  add_ext(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (san) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::vector<std::uint8_t> cert_der(X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  std::vector<std::uint8_t> der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return der;
}

inline std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string sha256_hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  return encoding::hex_encode(md, len);
}

// A CA and a server certificate it signed.
struct TestPki {
  KeyPtr ca_key{EVP_EC_gen("P-256")};
  CertPtr ca;
  KeyPtr server_key{EVP_EC_gen("P-256")};
  CertPtr server;

  TestPki() {
    ca = make_cert(ca_key.get(), "Vexo Test CA", nullptr, nullptr, nullptr, true);
    server = make_cert(server_key.get(), "test.vexo.local", ca.get(), ca_key.get(), "DNS:test.vexo.local,IP:127.0.0.1",
                       false);
  }
  void write_ca(const std::string& path) const { std::ofstream(path) << cert_pem(ca.get()); }
  void write_server(const std::string& cert_path, const std::string& key_path) const {
    std::ofstream(cert_path) << cert_pem(server.get());
    std::ofstream(key_path) << key_pem(server_key.get());
  }
};

// What a connection's script sees.
struct PeerConnection {
  SSL* ssl;
  int fd;
};

struct SeenHello {
  std::vector<int> extensions;  // the ClientHello's extension types, in order
  std::vector<std::uint16_t> ciphers;
  std::string sni;
  std::vector<std::string> offered_alpn;
  std::string selected_alpn;
  bool handshake_ok = false;
};

class TestTlsServer {
 public:
  static constexpr unsigned kEchExtension = 0xfe0d;

  using Script = std::function<void(PeerConnection&)>;

  // `select_alpn`: the server's preference; empty answers no ALPN.
  TestTlsServer(const TestPki& pki, std::vector<std::string> select_alpn, Script script)
      : select_alpn_(std::move(select_alpn)), script_(std::move(script)) {
    // The server writes with plain write(): a client that went away must
    // not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, pki.server.get());
    SSL_CTX_use_PrivateKey(ctx_, pki.server_key.get());
    SSL_CTX_set_alpn_select_cb(ctx_, &TestTlsServer::on_alpn, this);
    SSL_CTX_set_client_hello_cb(ctx_, &TestTlsServer::on_client_hello, this);
    // OpenSSL 3.0 lists only the extensions it knows: it is told of ECH so
    // that the hellos seen show it.
    SSL_CTX_add_custom_ext(ctx_, kEchExtension, SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr,
                           &TestTlsServer::accept_extension, nullptr);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestTlsServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<SeenHello> hellos() const {
    std::lock_guard lock(mutex_);
    return hellos_;
  }

  // The script for plain echo: what arrives goes back until close_notify,
  // then the server answers with its own close_notify.
  static void echo(PeerConnection& c) {
    char buf[4096];
    for (;;) {
      const int n = SSL_read(c.ssl, buf, sizeof buf);
      if (n <= 0) break;
      SSL_write(c.ssl, buf, n);
    }
    SSL_shutdown(c.ssl);
  }

 private:
  static int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen, void* arg) {
    auto* self = static_cast<TestTlsServer*>(arg);
    std::vector<std::string> offered;
    for (unsigned int i = 0; i < inlen;) {
      const unsigned len = in[i];
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
      i += 1 + len;
    }
    self->offered_ = offered;
    for (const auto& want : self->select_alpn_) {
      unsigned int i = 0;
      for (const auto& o : offered) {
        if (o == want) {
          *out = in + i + 1;
          *outlen = static_cast<unsigned char>(o.size());
          return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + static_cast<unsigned>(o.size());
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  static int accept_extension(SSL*, unsigned, unsigned, const unsigned char*, std::size_t, X509*, std::size_t, int*,
                              void*) {
    return 1;
  }

  static int on_client_hello(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TestTlsServer*>(arg);
    int* types = nullptr;
    std::size_t count = 0;
    self->extensions_.clear();
    self->ciphers_.clear();
    if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
      self->extensions_.assign(types, types + count);
      OPENSSL_free(types);
    }
    const unsigned char* suites = nullptr;
    const std::size_t suites_len = SSL_client_hello_get0_ciphers(ssl, &suites);
    for (std::size_t i = 0; i + 1 < suites_len; i += 2) {
      self->ciphers_.push_back(static_cast<std::uint16_t>((suites[i] << 8) | suites[i + 1]));
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void serve() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      offered_.clear();
      extensions_.clear();
      ciphers_.clear();
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      SeenHello seen;
      if (SSL_accept(ssl) == 1) {
        seen.handshake_ok = true;
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.sni = sni;
        const unsigned char* sel = nullptr;
        unsigned int sel_len = 0;
        SSL_get0_alpn_selected(ssl, &sel, &sel_len);
        if (sel) seen.selected_alpn.assign(reinterpret_cast<const char*>(sel), sel_len);
      }
      seen.offered_alpn = offered_;
      seen.extensions = extensions_;
      seen.ciphers = ciphers_;
      {
        std::lock_guard lock(mutex_);
        hellos_.push_back(seen);
      }
      if (seen.handshake_ok) {
        PeerConnection c{ssl, fd};
        script_(c);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::string> select_alpn_;
  Script script_;
  std::vector<std::string> offered_;
  std::vector<int> extensions_;
  std::vector<std::uint16_t> ciphers_;
  mutable std::mutex mutex_;
  std::vector<SeenHello> hellos_;
  std::thread thread_;
};

}  // namespace vexo::engine::proxy::transport::testing
