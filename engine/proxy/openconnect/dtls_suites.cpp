/*
 * Resolves the cipher suite name in a gateway's answer to its id, key size, PRF and record version
 * by a linear search of one constant table.
 */
#include "engine/proxy/openconnect/dtls_suites.hpp"

#include <algorithm>

namespace vexo::engine::proxy::openconnect {

namespace {

constexpr DtlsCipherSuite kDtlsSuiteTable[] = {
    {{"", ""}, 0x00A8, DtlsCipherKind::Aes128Gcm, DtlsPrfKind::Sha256, true, true},
    {{"", ""}, 0x00A9, DtlsCipherKind::Aes256Gcm, DtlsPrfKind::Sha384, true, true},
    {{"OC-DTLS1_2-AES128-GCM", "AES128-GCM-SHA256"},
     0x009C,
     DtlsCipherKind::Aes128Gcm,
     DtlsPrfKind::Sha256,
     true,
     false},
    {{"OC-DTLS1_2-AES256-GCM", "AES256-GCM-SHA384"},
     0x009D,
     DtlsCipherKind::Aes256Gcm,
     DtlsPrfKind::Sha384,
     true,
     false},
    {{"ECDHE-RSA-AES128-GCM-SHA256", ""}, 0xC02F, DtlsCipherKind::Aes128Gcm, DtlsPrfKind::Sha256, true, false},
    {{"ECDHE-RSA-AES256-GCM-SHA384", ""}, 0xC030, DtlsCipherKind::Aes256Gcm, DtlsPrfKind::Sha384, true, false},
    {{"AES128-SHA", ""}, 0x002F, DtlsCipherKind::Aes128CbcSha1, DtlsPrfKind::Tls10, false, false},
    {{"AES256-SHA", ""}, 0x0035, DtlsCipherKind::Aes256CbcSha1, DtlsPrfKind::Tls10, false, false},
};

}  // namespace

// AES-128 kinds give 16 and everything else falls through to 32, so a new cipher kind with another
// key size needs its own case here.
std::size_t DtlsCipherSuite::key_length() const {
  return (cipher == DtlsCipherKind::Aes128Gcm || cipher == DtlsCipherKind::Aes128CbcSha1) ? 16 : 32;
}

// Unused name slots hold empty strings, so without the empty check a blank query would match the
// first PSK entry.
bool DtlsCipherSuite::has_name(std::string_view name) const {
  return !name.empty() && std::ranges::find(names, name) != names.end();
}

std::span<const DtlsCipherSuite> dtls_cipher_suites() { return kDtlsSuiteTable; }

// The result points into the constant table and is never freed. "PSK-NEGOTIATE" gives nullptr, as
// no entry carries that name.
const DtlsCipherSuite* find_dtls_suite(std::string_view name) {
  for (const auto& suite : kDtlsSuiteTable) {
    if (suite.has_name(name)) return &suite;
  }
  return nullptr;
}

}  // namespace vexo::engine::proxy::openconnect
