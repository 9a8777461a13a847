// The six browser profiles as ClientHelloSpecs: cipher suites, groups, key
// shares, signature schemes and the extensions in each browser's own order,
// with the GREASE values of the connection's seed.

#include "engine/tls13/hello/client_hello.hpp"
#include "engine/tls13/hello/wire.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <vector>

namespace vexo::engine::tls13::hello {

namespace {

using namespace wire;

// The GREASE values a profile uses; G3 is drawn but has no place.
struct GreaseSet {
  std::uint16_t cipher;
  std::uint16_t version;
  std::uint16_t group;
  std::uint16_t first_extension;
  std::uint16_t last_extension;
};

GreaseSet grease_set(const GreaseSeed& seed) {
  const auto g = grease_values(seed);
  // Two GREASE extensions of one type would be a duplicate extension.
  const std::uint16_t last = g[5] == g[4] ? static_cast<std::uint16_t>(g[5] ^ 0x1010) : g[5];
  return {g[0], g[1], g[2], g[4], last};
}

Bytes host_bytes(const HelloInputs& inputs) { return Bytes(inputs.server_name.begin(), inputs.server_name.end()); }

Bytes x25519_key(const HelloInputs& inputs) { return Bytes(inputs.x25519.begin(), inputs.x25519.end()); }

ext::Raw renegotiation_info() { return {ext_type::kRenegotiationInfo, {0x00}}; }

ext::Raw ech_slot() { return {ext_type::kEncryptedClientHello, ech_placeholder_body()}; }

ext::Raw application_settings(std::string protocol) {
  // One short fixed name always fits.
  return {ext_type::kApplicationSettingsNew, *alps_body({std::move(protocol)})};
}

// The groups and key shares Chrome131, ChromeAndroid149 and Edge150 share.
ext::SupportedGroups chromium_groups(const HelloInputs& inputs, std::uint16_t grease) {
  ext::SupportedGroups groups{{grease}};
  if (inputs.hybrid) groups.groups.push_back(group::kX25519MlKem768);
  groups.groups.insert(groups.groups.end(), {group::kX25519, group::kSecp256r1, group::kSecp384r1});
  return groups;
}

ext::KeyShare chromium_key_shares(const HelloInputs& inputs, std::uint16_t grease) {
  ext::KeyShare shares{{{grease, {0x00}}}};
  if (inputs.hybrid) shares.entries.push_back({group::kX25519MlKem768, *inputs.hybrid});
  shares.entries.push_back({group::kX25519, x25519_key(inputs)});
  return shares;
}

std::vector<std::uint16_t> chromium_suites(std::uint16_t grease) {
  return {grease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
          0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
}

ClientHelloSpec with_suites(std::vector<std::uint16_t> suites) {
  ClientHelloSpec spec;
  spec.legacy_version = kTls12;
  spec.cipher_suites = std::move(suites);
  spec.compression_methods = {0x00};
  return spec;
}

ClientHelloSpec chrome131(const HelloInputs& inputs) {
  const auto g = grease_set(inputs.grease_seed);
  auto spec = with_suites(chromium_suites(g.cipher));
  spec.extensions = {
      ext::Grease{g.first_extension, {}},
      ext::ServerName{host_bytes(inputs)},
      ext::ExtendedMasterSecret{},
      renegotiation_info(),
      chromium_groups(inputs, g.group),
      ext::EcPointFormats{{0x00}},
      ext::SessionTicket{},
      ext::Alpn{inputs.alpn},
      ext::StatusRequest{},
      ext::SignatureAlgorithms{{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}},
      ext::SignedCertificateTimestamp{},
      chromium_key_shares(inputs, g.group),
      ext::PskKeyExchangeModes{{0x01}},
      ext::SupportedVersions{{g.version, kTls13, kTls12}},
      ext::CompressCertificate{{0x0002}},
      application_settings("h2"),
      ech_slot(),
      ext::Grease{g.last_extension, {0x00}},
  };
  return spec;
}

ClientHelloSpec edge150(const HelloInputs& inputs) {
  const auto g = grease_set(inputs.grease_seed);
  auto spec = with_suites(chromium_suites(g.cipher));
  spec.extensions = {
      ext::Grease{g.first_extension, {}},
      ext::ExtendedMasterSecret{},
      ech_slot(),
      ext::ServerName{host_bytes(inputs)},
      ext::SignedCertificateTimestamp{},
      ext::StatusRequest{},
      application_settings("h2"),
      ext::SessionTicket{},
      ext::PskKeyExchangeModes{{0x01}},
      chromium_groups(inputs, g.group),
      ext::Alpn{inputs.alpn},
      chromium_key_shares(inputs, g.group),
      ext::CompressCertificate{{0x0002}},
      ext::EcPointFormats{{0x00}},
      renegotiation_info(),
      ext::SupportedVersions{{g.version, kTls13, kTls12}},
      ext::SignatureAlgorithms{
          {0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}},
      ext::Grease{g.last_extension, {0x00}},
  };
  return spec;
}

ClientHelloSpec ios26(const HelloInputs& inputs) {
  const auto g = grease_set(inputs.grease_seed);
  auto spec = with_suites({g.cipher, 0x1302, 0x1303, 0x1301, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                           0xc009,   0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a});
  // Safari lists the hybrid group whether or not it sends a share for it.
  ext::KeyShare shares{{{g.group, {0x00}}}};
  if (inputs.hybrid) shares.entries.push_back({group::kX25519MlKem768, *inputs.hybrid});
  shares.entries.push_back({group::kX25519, x25519_key(inputs)});
  spec.extensions = {
      ext::Grease{g.first_extension, {}},
      ext::ServerName{host_bytes(inputs)},
      ext::ExtendedMasterSecret{},
      renegotiation_info(),
      ext::SupportedGroups{
          {g.group, group::kX25519MlKem768, group::kX25519, group::kSecp256r1, group::kSecp384r1, group::kSecp521r1}},
      ext::EcPointFormats{{0x00}},
      ext::Alpn{inputs.alpn},
      ext::StatusRequest{},
      ext::SignatureAlgorithms{{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}},
      ext::SignedCertificateTimestamp{},
      std::move(shares),
      ext::PskKeyExchangeModes{{0x01}},
      ext::SupportedVersions{{g.version, kTls13, kTls12}},
      ext::CompressCertificate{{0x0001}},
      ext::Grease{g.last_extension, {}},
  };
  return spec;
}

ClientHelloSpec firefox152(const HelloInputs& inputs) {
  auto spec = with_suites({0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc013,
                           0xc014, 0x009c, 0x009d, 0x002f, 0x0035});
  ext::SupportedGroups groups;
  ext::KeyShare shares;
  if (inputs.hybrid) {
    groups.groups.push_back(group::kX25519MlKem768);
    shares.entries.push_back({group::kX25519MlKem768, *inputs.hybrid});
  }
  groups.groups.insert(groups.groups.end(), {group::kX25519, group::kSecp256r1, group::kSecp384r1, group::kSecp521r1,
                                             group::kFfdhe2048, group::kFfdhe3072});
  shares.entries.push_back({group::kX25519, x25519_key(inputs)});
  // Firefox always offers a P-256 share; without a key the slot keeps its size.
  shares.entries.push_back({group::kSecp256r1, inputs.secp256r1.value_or(Bytes(kSecp256r1ShareBytes, 0x00))});
  spec.extensions = {
      ext::ServerName{host_bytes(inputs)},
      ext::ExtendedMasterSecret{},
      renegotiation_info(),
      std::move(groups),
      ext::EcPointFormats{{0x00}},
      ext::SessionTicket{},
      ext::Alpn{inputs.alpn},
      ext::StatusRequest{},
      // The fixed scheme list always fits.
      ext::Raw{ext_type::kDelegatedCredentials, *delegated_credentials_body({0x0403, 0x0503, 0x0603, 0x0203})},
      ext::SignedCertificateTimestamp{},
      std::move(shares),
      ext::SupportedVersions{{kTls13, kTls12}},
      ext::SignatureAlgorithms{
          {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}},
      ext::PskKeyExchangeModes{{0x01}},
      ext::RecordSizeLimit{0x4001},
      ext::CompressCertificate{{0x0001, 0x0002, 0x0003}},
      ech_slot(),
  };
  return spec;
}

// Chrome's trust anchor identifiers: three families of a fixed prefix and
// a last byte each.
std::vector<Bytes> chrome_trust_anchors() {
  struct Family {
    Bytes prefix;
    Bytes last;
  };
  const Family families[] = {
      {{0x82, 0xdf, 0x13, 0x02}, {0x01, 0x06, 0x0d, 0x0e, 0x0f, 0x12, 0x13, 0x14}},
      {{0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01}, {0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x12, 0x13}},
      {{0xd6, 0x79, 0x09}, {0x01, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0a, 0x0b, 0x0c, 0x0d, 0x0f}},
  };
  std::vector<Bytes> ids;
  for (const auto& family : families) {
    for (auto last : family.last) {
      ids.push_back(family.prefix);
      ids.back().push_back(last);
    }
  }
  return ids;
}

ClientHelloSpec chrome_quic154(const HelloInputs& inputs) {
  auto spec = with_suites({0x1301, 0x1302, 0x1303});
  ext::SupportedGroups groups;
  ext::KeyShare shares;
  if (inputs.hybrid) {
    groups.groups.push_back(group::kX25519MlKem768);
    shares.entries.push_back({group::kX25519MlKem768, *inputs.hybrid});
  }
  groups.groups.insert(groups.groups.end(), {group::kX25519, group::kSecp256r1, group::kSecp384r1});
  shares.entries.push_back({group::kX25519, x25519_key(inputs)});
  spec.extensions = {
      ext::Alpn{inputs.alpn},
      std::move(shares),
      std::move(groups),
      ext::PskKeyExchangeModes{{0x01}},
      ext::SignatureAlgorithms{{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}},
      ext::CompressCertificate{{0x0002}},
      ech_slot(),
      application_settings("h3"),
      ext::SupportedVersions{{kTls13}},
      ext::ServerName{host_bytes(inputs)},
      // The fixed identifiers always fit.
      ext::Raw{ext_type::kTrustAnchors, *trust_anchors_body(chrome_trust_anchors())},
  };
  return spec;
}

}  // namespace

bool shuffles(BrowserFingerprint fingerprint) {
  switch (fingerprint) {
    case BrowserFingerprint::Chrome131:
    case BrowserFingerprint::ChromeAndroid149:
    case BrowserFingerprint::Edge150:
    case BrowserFingerprint::ChromeQuic154:
      return true;
    case BrowserFingerprint::Ios26:
    case BrowserFingerprint::Firefox152:
      return false;
  }
  return false;
}

std::array<std::uint16_t, 6> grease_values(const GreaseSeed& seed) {
  std::array<std::uint16_t, 6> values{};
  for (std::size_t k = 0; k < values.size(); ++k)
    values[k] = static_cast<std::uint16_t>(0x0a0a + 0x1010 * (seed[k] & 0x0f));
  return values;
}

ClientHelloSpec build_hello_spec(const HelloInputs& inputs) {
  switch (inputs.fingerprint) {
    case BrowserFingerprint::Chrome131:
    case BrowserFingerprint::ChromeAndroid149:
      return chrome131(inputs);
    case BrowserFingerprint::Edge150:
      return edge150(inputs);
    case BrowserFingerprint::Ios26:
      return ios26(inputs);
    case BrowserFingerprint::Firefox152:
      return firefox152(inputs);
    case BrowserFingerprint::ChromeQuic154:
      return chrome_quic154(inputs);
  }
  // A value outside the enumeration: the most common browser.
  return chrome131(inputs);
}

namespace {

// The suites OpenSSL's client offers with TLS 1.2 as its floor, read from
// the library in use: its default list changes between releases (Debian's
// 3.0.19 leaves out the finite-field DHE suites), and the stock shape has to
// stay the stock hello's. The renegotiation SCSV goes last, as OpenSSL adds it.
std::vector<std::uint16_t> openssl_client_suites() {
  static const std::vector<std::uint16_t> suites = [] {
    std::vector<std::uint16_t> out;
    if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      if (SSL* ssl = SSL_new(ctx)) {
        if (STACK_OF(SSL_CIPHER)* list = SSL_get1_supported_ciphers(ssl)) {
          for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
            out.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)));
          }
          sk_SSL_CIPHER_free(list);
        }
        SSL_free(ssl);
      }
      SSL_CTX_free(ctx);
    }
    if (out.empty()) return openssl30_default_suites();
    out.push_back(0x00ff);
    return out;
  }();
  return suites;
}

}  // namespace

std::vector<std::uint16_t> openssl30_default_suites() {
  return {0x1302, 0x1303, 0x1301, 0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b, 0xc02f,
          0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027, 0x0067, 0xc00a, 0xc014, 0x0039, 0xc009,
          0xc013, 0x0033, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
}

ClientHelloSpec build_stock_hello_spec(const HelloInputs& inputs) {
  // OpenSSL 3.0's client with TLS 1.2 as its floor, as the stock TLS path
  // sets it up: its default suites with the renegotiation SCSV, its default
  // groups and schemes, one x25519 share, no GREASE.
  auto spec = with_suites(inputs.stock_suites ? *inputs.stock_suites : openssl_client_suites());
  spec.extensions = {
      ext::ServerName{host_bytes(inputs)},
      ext::EcPointFormats{{0x00, 0x01, 0x02}},
      ext::SupportedGroups{{group::kX25519, group::kSecp256r1, 0x001e, group::kSecp521r1, group::kSecp384r1,
                            group::kFfdhe2048, group::kFfdhe3072, 0x0102, 0x0103, 0x0104}},
      ext::SessionTicket{},
      ext::Alpn{inputs.alpn},
      ext::Raw{ext_type::kEncryptThenMac, {}},
      ext::ExtendedMasterSecret{},
      ext::SignatureAlgorithms{{0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0809, 0x080a, 0x080b, 0x0804, 0x0805,
                                0x0806, 0x0401, 0x0501, 0x0601, 0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602}},
      ext::SupportedVersions{{kTls13, kTls12}},
      ext::PskKeyExchangeModes{{0x01}},
      ext::KeyShare{{{group::kX25519, x25519_key(inputs)}}},
      // OpenSSL has no ECH; the slot goes where an extension it lacks
      // would be appended.
      ech_slot(),
  };
  return spec;
}

// The raw bodies below each hold a list behind a 16-bit length, and check
// that the whole body still fits an extension: a body they return never
// fails the raw extension's limit.

HelloResult<Bytes> alps_body(const std::vector<std::string>& protocols) {
  return name_list(protocols, "ALPS v2 protocol name > 255 bytes", "ALPS v2 list too large");
}

Bytes ech_placeholder_body() {
  // HKDF-SHA256, AES-128-GCM, config id 0, zero enc and payload: 138
  // bytes, which always fit.
  return *extension_body(ext::EchOuter{0x0001, 0x0001, 0x00, Bytes(32, 0x00), Bytes(96, 0x00)}, 0);
}

HelloResult<Bytes> trust_anchors_body(const std::vector<Bytes>& identifiers) {
  std::size_t list = 0;
  for (const auto& id : identifiers) {
    if (id.size() > kU8Max) return general("trust anchor ID > 255 bytes");
    list += 1 + id.size();
  }
  if (list + 2 > kU16Max) return general("trust anchor list too large");
  Bytes body;
  body.reserve(2 + list);
  put_u16(body, list);
  for (const auto& id : identifiers) {
    put_u8(body, id.size());
    put_bytes(body, id);
  }
  return body;
}

HelloResult<Bytes> delegated_credentials_body(const std::vector<std::uint16_t>& schemes) {
  if (2 * schemes.size() + 2 > kU16Max) return general("delegated_credentials list too large");
  Bytes body;
  body.reserve(2 + 2 * schemes.size());
  put_u16(body, 2 * schemes.size());
  for (auto scheme : schemes) put_u16(body, scheme);
  return body;
}

}  // namespace vexo::engine::tls13::hello
