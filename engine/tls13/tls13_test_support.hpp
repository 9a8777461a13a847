#pragma once
// Test peers of our TLS 1.3 client: OpenSSL's libssl as an in-process
// server over memory BIOs (TLS 1.3 unless asked otherwise), the pump that
// moves bytes between it and a Tls13Connection, verifiers over a test CA,
// and client configs. Certificates come from the TLS layer's test PKI.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/tls/verifier.hpp"
#include "engine/tls13/record.hpp"
#include "engine/tls13/tls13.hpp"
#include "engine/tls13/tls13_fuzz_test_support.hpp"
#include "engine/tls13/verifier.hpp"

namespace vexo::engine::tls13::testing {

using proxy::transport::testing::CertPtr;
using proxy::transport::testing::KeyPtr;
using proxy::transport::testing::make_cert;
using proxy::transport::testing::TestPki;
using View = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Trust anchors holding only `ca` (none: an empty store).
inline tls::TrustedRootsPtr roots_with(X509* ca) {
  X509_STORE* store = X509_STORE_new();
  if (ca) X509_STORE_add_cert(store, ca);
  return std::make_shared<const tls::TrustedRoots>(store);
}

// The default verifier over the engine's TlsVerifier with `ca` trusted.
inline CertificateVerifierPtr verifier_trusting(X509* ca, std::optional<std::string> pin = std::nullopt,
                                                bool skip = false) {
  return make_certificate_verifier(tls::make_default_tls_verifier(std::move(pin), skip, roots_with(ca)));
}

inline ClientConfig client_config(BrowserFingerprint fingerprint, std::string server_name,
                                  CertificateVerifierPtr verifier, std::vector<std::string> alpn = {}) {
  ClientConfig config;
  config.fingerprint = fingerprint;
  config.server_name = std::move(server_name);
  config.verifier = std::move(verifier);
  config.alpn = std::move(alpn);
  for (std::size_t i = 0; i < config.grease_seed.size(); ++i) config.grease_seed[i] = static_cast<std::uint8_t>(i * 7);
  return config;
}

// The handshake messages of the plaintext handshake records at the start
// of `stream` (up to the first record of another type).
inline Bytes plaintext_handshake(View stream) {
  Bytes out;
  std::size_t at = 0;
  while (stream.size() - at >= record::kHeaderLength) {
    const auto header = record::read_header(stream.subspan(at));
    if (header.type != record::kHandshake || stream.size() - at < record::kHeaderLength + header.length) break;
    const auto body = stream.subspan(at + record::kHeaderLength, header.length);
    out.insert(out.end(), body.begin(), body.end());
    at += record::kHeaderLength + header.length;
  }
  return out;
}

// The first handshake message of `messages`, header included.
inline Bytes first_message(View messages) {
  if (messages.size() < 4) return {};
  const std::size_t length = static_cast<std::size_t>(messages[1]) << 16 | messages[2] << 8 | messages[3];
  return Bytes(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), 4 + length)));
}

struct ServerSetup {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string groups;                      // SSL_CTX_set1_groups_list; empty: OpenSSL's
  std::string ciphersuites;                // SSL_CTX_set_ciphersuites; empty: OpenSSL's
  std::vector<std::string> alpn;           // preference; empty: no ALPN
  std::optional<std::string> forced_alpn;  // chosen whatever was offered
  bool tls12_only = false;
  bool stateless_cookie = false;  // a HelloRetryRequest with a cookie first
  bool request_certificate = false;
  std::size_t block_padding = 0;  // records padded to a multiple of it
  // Anything else, on the context before the connection is made (ticket keys).
  std::function<void(SSL_CTX*)> configure;
};

// OpenSSL's TLS server over two memory BIOs, driven by the test.
class OpensslServer {
 public:
  explicit OpensslServer(const ServerSetup& setup) : setup_(setup) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, setup.cert);
    SSL_CTX_use_PrivateKey(ctx_, setup.key);
    if (setup.tls12_only) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    } else {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    }
    // OpenSSL's two tickets after every handshake: a client without
    // on_session reads and drops them.
    if (!setup.groups.empty()) SSL_CTX_set1_groups_list(ctx_, setup.groups.c_str());
    if (!setup.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx_, setup.ciphersuites.c_str());
    if (!setup.alpn.empty() || setup.forced_alpn) SSL_CTX_set_alpn_select_cb(ctx_, &OpensslServer::on_alpn, this);
    SSL_CTX_set_client_hello_cb(ctx_, &OpensslServer::on_hello, this);
    if (setup.stateless_cookie) {
      SSL_CTX_set_stateless_cookie_generate_cb(ctx_, &OpensslServer::make_cookie);
      SSL_CTX_set_stateless_cookie_verify_cb(ctx_, &OpensslServer::check_cookie);
    }
    if (setup.request_certificate) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    if (setup.block_padding) SSL_CTX_set_block_padding(ctx_, setup.block_padding);
    if (setup.configure) setup.configure(ctx_);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~OpensslServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  SSL* ssl() { return ssl_; }
  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  // The legacy session ids of the hellos seen, in order.
  const std::vector<Bytes>& hello_session_ids() const { return session_ids_; }
  // Everything the server wrote so far.
  const Bytes& sent() const { return sent_; }

  void receive(View bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }
  Bytes take_output() {
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    sent_.insert(sent_.end(), out.begin(), out.end());
    return out;
  }

  // Handshake, then read what arrived.
  void drive() {
    if (!error_.empty()) return;
    if (setup_.stateless_cookie && !stateless_done_) {
      // SSL_stateless takes one record a call (the compatibility
      // ChangeCipherSpec before the second hello is one).
      while (!stateless_done_ && BIO_ctrl_pending(in_) > 0) {
        const std::size_t before = BIO_ctrl_pending(in_);
        ERR_clear_error();
        const int rc = SSL_stateless(ssl_);
        if (rc == 1) {
          stateless_done_ = true;
        } else if (ERR_peek_error() != 0 || BIO_ctrl_pending(in_) == before) {
          note_error();
          return;
        }
      }
      if (!stateless_done_) return;
    }
    if (!done_) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) {
        done_ = true;
      } else {
        if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) note_error();
        return;
      }
    }
    std::uint8_t buf[16384];
    for (;;) {
      std::size_t got = 0;
      ERR_clear_error();
      const int ok = SSL_read_ex(ssl_, buf, sizeof buf, &got);
      if (ok == 1) {
        received_.insert(received_.end(), buf, buf + got);
        continue;
      }
      const int err = SSL_get_error(ssl_, ok);
      if (err == SSL_ERROR_ZERO_RETURN) closed_ = true;
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) note_error();
      break;
    }
  }

  Bytes take_received() { return std::exchange(received_, {}); }
  bool closed() const { return closed_; }
  void send(View data) {
    std::size_t written = 0;
    SSL_write_ex(ssl_, data.data(), data.size(), &written);
  }
  void key_update(bool requested) {
    SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
    // The message goes out with the next write, or now with an empty one.
    SSL_do_handshake(ssl_);
  }
  void shutdown() { SSL_shutdown(ssl_); }

 private:
  void note_error() {
    const unsigned long code = ERR_peek_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    error_ = reason ? reason : "server error";
    ERR_clear_error();
  }

  static int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen, void* arg) {
    auto* self = static_cast<OpensslServer*>(arg);
    if (self->setup_.forced_alpn) {
      *out = reinterpret_cast<const unsigned char*>(self->setup_.forced_alpn->data());
      *outlen = static_cast<unsigned char>(self->setup_.forced_alpn->size());
      return SSL_TLSEXT_ERR_OK;
    }
    for (const auto& want : self->setup_.alpn) {
      for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
        if (in[i] == want.size() && std::memcmp(in + i + 1, want.data(), want.size()) == 0) {
          *out = in + i + 1;
          *outlen = in[i];
          return SSL_TLSEXT_ERR_OK;
        }
      }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  static int on_hello(SSL* ssl, int*, void* arg) {
    const unsigned char* sid = nullptr;
    const std::size_t len = SSL_client_hello_get0_session_id(ssl, &sid);
    static_cast<OpensslServer*>(arg)->session_ids_.emplace_back(sid, sid + len);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  static int make_cookie(SSL*, unsigned char* cookie, size_t* len) {
    std::memcpy(cookie, "vexo-cookie", 11);
    *len = 11;
    return 1;
  }
  static int check_cookie(SSL*, const unsigned char* cookie, size_t len) {
    return len == 11 && std::memcmp(cookie, "vexo-cookie", 11) == 0;
  }

  ServerSetup setup_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool stateless_done_ = false;
  bool done_ = false;
  bool closed_ = false;
  std::string error_;
  std::vector<Bytes> session_ids_;
  Bytes received_;
  Bytes sent_;
};

// Moves bytes both ways until neither side has more; the client's first
// failure ends it. `client_sent` collects what the client wrote.
inline TlsResult<void> pump(Tls13Connection& client, OpensslServer& server, Bytes* client_sent = nullptr) {
  for (int round = 0; round < 10000; ++round) {
    Bytes to_server;
    client.take_output(to_server);
    if (client_sent) client_sent->insert(client_sent->end(), to_server.begin(), to_server.end());
    server.receive(to_server);
    server.drive();
    const Bytes to_client = server.take_output();
    if (!to_client.empty()) {
      if (auto fed = client.feed(to_client); !fed) {
        // The client's alert still reaches the server.
        Bytes alert;
        client.take_output(alert);
        if (client_sent) client_sent->insert(client_sent->end(), alert.begin(), alert.end());
        server.receive(alert);
        server.drive();
        return fed;
      }
    }
    if (to_server.empty() && to_client.empty()) return {};
  }
  return std::unexpected(TlsError{TlsError::Kind::General, "the peers never settle", std::nullopt});
}

// Whether the last record of `sent` is the plaintext fatal alert `description`.
inline bool ends_with_plain_alert(const Bytes& sent, std::uint8_t description) {
  const Bytes alert_record = {record::kAlert, 0x03, 0x03, 0x00, 0x02, 0x02, description};
  return sent.size() >= alert_record.size() && std::equal(alert_record.begin(), alert_record.end(), sent.end() - 7);
}

// A fixture with one test PKI for the whole suite.
class PkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static inline TestPki* pki_ = nullptr;
};

// All plaintext the client has.
inline Bytes read_all(Tls13Connection& client) {
  Bytes out(client.plaintext_available());
  out.resize(client.read_plaintext(out));
  return out;
}

}  // namespace vexo::engine::tls13::testing
