#pragma once
// The default certificate check of our TLS 1.3 client: the engine's
// TlsVerifier (pin, skip, chain and name) over an X509_STORE_CTX made from
// the server's DER chain and the verifier's roots, with the texts and
// alerts of the OpenSSL-based TLS layer; and the CertificateVerify
// signature over the end entity's public key.

#include <cstdint>
#include <span>

#include "engine/tls/verifier.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::tls13 {

class DefaultCertificateVerifier final : public CertificateVerifier {
 public:
  explicit DefaultCertificateVerifier(tls::TlsVerifierPtr verifier);
  TlsResult<void> verify_chain(const std::vector<Bytes>& chain, const std::string& server_name) const override;
  TlsResult<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> leaf,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature) const override;

 private:
  tls::TlsVerifierPtr verifier_;
};

CertificateVerifierPtr make_certificate_verifier(tls::TlsVerifierPtr verifier);

// A TLS 1.3 CertificateVerify signature (ECDSA P-256/384/521 with their
// hashes, RSA-PSS with an rsaEncryption or RSASSA-PSS key, Ed25519,
// Ed448) by the public key of the DER certificate `leaf`. A scheme TLS 1.3
// does not sign with, or one that does not fit the key, fails with
// illegal_parameter; a wrong signature with decrypt_error.
TlsResult<void> verify_certificate_signature(std::uint16_t scheme, std::span<const std::uint8_t> leaf,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> signature);

// Whether TLS 1.3 signs handshakes with `scheme` (not PKCS#1 v1.5, not SHA-1).
bool tls13_signature_scheme(std::uint16_t scheme);

}  // namespace vexo::engine::tls13
