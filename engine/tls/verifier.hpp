#pragma once
// Server-certificate verification shared by every TLS client of the engine
// (stream transports, downloads, URL tests, DNS clients), on OpenSSL.
//
// The trusted roots are the system store, loaded once per process. A
// verifier is installed on an SSL_CTX; each connection then binds the
// server name its certificate must be valid for (ConnectionCheck).
//
// OpenSSL always checks the handshake signatures against the presented
// certificate, skipped verification or not: "skip" only drops the chain
// and name checks.

#include <openssl/ssl.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::engine::tls {

// A reference-counted set of trust anchors.
class TrustedRoots {
 public:
  explicit TrustedRoots(X509_STORE* store) : store_(store) {}
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  X509_STORE* store() const { return store_; }

  // The anchors of a PEM bundle (an explicit CA file, the tests' CA).
  static std::expected<std::shared_ptr<const TrustedRoots>, std::string> from_pem_file(
      const std::filesystem::path& file);
  // The anchors of a PEM bundle read when a chain check first asks the
  // store for an issuer, not now; a bundle that cannot be read then leaves
  // the set empty (every chain check fails).
  static std::shared_ptr<const TrustedRoots> from_pem_file_on_first_use(std::filesystem::path file);

 private:
  X509_STORE* store_;
};
using TrustedRootsPtr = std::shared_ptr<const TrustedRoots>;

// The system store (or the bundle SSL_CERT_FILE / SSL_CERT_DIR name when
// first asked), kept for the process; the bundle is parsed by the first
// chain check, so that a run which never checks one does not hold it.
const TrustedRootsPtr& system_trusted_roots();

// How a server name is checked against the certificate.
enum class ServerNameKind : std::uint8_t { Dns, Ip, Unsupported };
// An IP literal (brackets allowed around IPv6), a DNS name, or neither.
ServerNameKind classify_server_name(std::string_view name);
// Labels of letters, digits, '-' and '_', at most 63 bytes each and 253 in
// all, no label beginning or ending with '-', an optional final dot.
bool is_dns_name(std::string_view name);

class TlsVerifier {
 public:
  explicit TlsVerifier(TrustedRootsPtr roots);
  virtual ~TlsVerifier();
  TlsVerifier(const TlsVerifier&) = delete;
  TlsVerifier& operator=(const TlsVerifier&) = delete;

  // The decision on the chain in `store` for `server_name`. A refusal with
  // a text of ours sets `failure`; empty leaves OpenSSL's reason.
  virtual bool verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                         std::string& failure) const = 0;

  const TrustedRootsPtr& roots() const { return roots_; }

 protected:
  // Chain, validity and (with `check_name`) the server name.
  bool standard_verification(X509_STORE_CTX* store, std::string_view server_name, bool check_name) const;

 private:
  TrustedRootsPtr roots_;
};
using TlsVerifierPtr = std::shared_ptr<const TlsVerifier>;

// The pin (exact lower-case hex SHA-256 of the end-entity certificate) is
// checked first, also with skip; then skip accepts, else the standard
// verification decides.
class DefaultTlsVerifier final : public TlsVerifier {
 public:
  DefaultTlsVerifier(std::optional<std::string> fingerprint, bool skip, TrustedRootsPtr roots);
  bool verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                 std::string& failure) const override;

 private:
  std::optional<std::string> fingerprint_;
  bool skip_;
};

// As DefaultTlsVerifier with a required pin compared regardless of the
// letter case.
class UtlsPinnedVerifier final : public TlsVerifier {
 public:
  UtlsPinnedVerifier(std::string pin, bool skip, TrustedRootsPtr roots);
  bool verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                 std::string& failure) const override;

 private:
  std::string pin_;
  bool skip_;
};

// The standard verification, except that a server name the name check
// cannot take (neither a DNS name nor an address) is let through after the
// chain check, with a warning.
class NoHostnameTlsVerifier final : public TlsVerifier {
 public:
  explicit NoHostnameTlsVerifier(TrustedRootsPtr roots);
  bool verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name,
                                 std::string& failure) const override;
};

// A DefaultTlsVerifier over the system roots (or `roots`).
TlsVerifierPtr make_default_tls_verifier(std::optional<std::string> fingerprint, bool skip,
                                         TrustedRootsPtr roots = nullptr);
// The standard verification alone (no pin, no skip).
TlsVerifierPtr web_pki_verifier(TrustedRootsPtr roots = nullptr);

// Makes every SSL of `ctx` checked by `verifier`: its roots become the
// context's store and peer verification is on. The caller keeps the
// verifier alive as long as the context.
void install_verifier(SSL_CTX* ctx, const TlsVerifier& verifier);

// One connection's side of the check: the server name its certificate
// must be valid for, and our text of a refusal. Bound to `ssl` from
// construction until unbind(); an SSL of an installed context without one
// is refused.
class ConnectionCheck {
 public:
  ConnectionCheck(SSL* ssl, std::string server_name);
  ConnectionCheck(const ConnectionCheck&) = delete;
  ConnectionCheck& operator=(const ConnectionCheck&) = delete;

  const std::string& server_name() const { return server_name_; }
  std::string& failure() { return failure_; }
  // Call once the handshake is over, while `ssl` still exists.
  void unbind();

 private:
  SSL* ssl_;
  std::string server_name_;
  std::string failure_;
};

// Whether the verification of the server's certificate on `ssl` failed at
// the name check: the certificate is not valid for the name (or address)
// the connection bound.
bool failed_on_server_name(const SSL* ssl);

// The lower-case hex SHA-256 of a certificate's DER bytes.
std::optional<std::string> certificate_sha256_hex(X509* certificate);

}  // namespace vexo::engine::tls
