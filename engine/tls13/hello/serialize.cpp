// The ClientHello's wire form: the body, each extension kind's body, the
// handshake header. Every length is checked against its field before it is
// written, so a hello that does not fit fails with the field's text and is
// never cut short.

#include "engine/tls13/hello/client_hello.hpp"
#include "engine/tls13/hello/wire.hpp"

namespace vexo::engine::tls13::hello {

namespace {

using namespace wire;

constexpr std::size_t kHandshakeBodyLimit = std::size_t{1} << 24;
constexpr std::string_view kBodyTooLarge = "ClientHello body exceeds the 16 MiB handshake message limit";
// A one-byte list length holds 127 two-byte entries.
constexpr std::size_t kOneByteListEntries = 127;

Bytes u16_list(const std::vector<std::uint16_t>& values, bool one_byte_length) {
  Bytes body;
  body.reserve(2 + 2 * values.size());
  if (one_byte_length) put_u8(body, 2 * values.size());
  else put_u16(body, 2 * values.size());
  for (auto v : values) put_u16(body, v);
  return body;
}

Bytes u8_list(const Bytes& values) {
  Bytes body;
  body.reserve(1 + values.size());
  put_u8(body, values.size());
  put_bytes(body, values);
  return body;
}

// Two-byte entries under a 16-bit list length; the list and the body
// around it (two bytes more) must both fit.
HelloResult<Bytes> long_u16_list(const std::vector<std::uint16_t>& values, std::string_view too_large) {
  if (2 * values.size() + 2 > kU16Max) return general(too_large);
  return u16_list(values, false);
}

HelloResult<Bytes> short_u16_list(const std::vector<std::uint16_t>& values, std::string_view too_long) {
  if (values.size() > kOneByteListEntries) return general(too_long);
  return u16_list(values, true);
}

HelloResult<Bytes> short_u8_list(const Bytes& values, std::string_view too_long) {
  if (values.size() > kU8Max) return general(too_long);
  return u8_list(values);
}

HelloResult<Bytes> held_body(const Bytes& body, std::string_view too_large) {
  if (body.size() > kU16Max) return general(too_large);
  return body;
}

struct BodyWriter {
  std::size_t extensions_written;

  HelloResult<Bytes> operator()(const ext::ServerName& e) const {
    // Name length, list length (name + 3) and body length (name + 5).
    if (e.host.size() + 5 > kU16Max) return general("SNI hostname exceeds 65535 bytes");
    Bytes body;
    put_u16(body, e.host.size() + 3);
    put_u8(body, 0x00);  // host_name
    put_u16(body, e.host.size());
    put_bytes(body, e.host);
    return body;
  }
  HelloResult<Bytes> operator()(const ext::StatusRequest&) const {
    return Bytes{0x01, 0x00, 0x00, 0x00, 0x00};  // OCSP, no responder ids, no extensions
  }
  HelloResult<Bytes> operator()(const ext::SupportedGroups& e) const {
    return long_u16_list(e.groups, "supported_groups list too large");
  }
  HelloResult<Bytes> operator()(const ext::EcPointFormats& e) const {
    return short_u8_list(e.formats, "ec_point_formats too long");
  }
  HelloResult<Bytes> operator()(const ext::SignatureAlgorithms& e) const {
    return long_u16_list(e.schemes, "signature_algorithms list too large");
  }
  HelloResult<Bytes> operator()(const ext::Alpn& e) const {
    return name_list(e.protocols, "ALPN protocol name > 255 bytes", "ALPN list too large");
  }
  HelloResult<Bytes> operator()(const ext::SignedCertificateTimestamp&) const { return Bytes{}; }
  HelloResult<Bytes> operator()(const ext::KeyShare& e) const {
    std::size_t list = 0;
    for (const auto& entry : e.entries) {
      if (entry.key.size() > kU16Max) return general("key_share entry exceeds 65535 bytes");
      list += 4 + entry.key.size();
    }
    if (list + 2 > kU16Max) return general("key_share list too large");
    Bytes body;
    body.reserve(list + 2);
    put_u16(body, list);
    for (const auto& entry : e.entries) {
      put_u16(body, entry.group);
      put_u16(body, entry.key.size());
      put_bytes(body, entry.key);
    }
    return body;
  }
  HelloResult<Bytes> operator()(const ext::PskKeyExchangeModes& e) const {
    return short_u8_list(e.modes, "psk_kex_modes too long");
  }
  HelloResult<Bytes> operator()(const ext::SupportedVersions& e) const {
    return short_u16_list(e.versions, "supported_versions list too long");
  }
  HelloResult<Bytes> operator()(const ext::CompressCertificate& e) const {
    return short_u16_list(e.algorithms, "compress_certificate list too long");
  }
  HelloResult<Bytes> operator()(const ext::ExtendedMasterSecret&) const { return Bytes{}; }
  HelloResult<Bytes> operator()(const ext::SessionTicket&) const { return Bytes{}; }
  HelloResult<Bytes> operator()(const ext::RecordSizeLimit& e) const {
    Bytes body;
    put_u16(body, e.limit);
    return body;
  }
  HelloResult<Bytes> operator()(const ext::ApplicationSettingsOld& e) const {
    return name_list(e.protocols, "ALPS protocol name > 255 bytes", "ALPS list too large");
  }
  HelloResult<Bytes> operator()(const ext::Padding& e) const {
    const std::size_t used = extensions_written + 4;
    const std::size_t length = e.target > used ? e.target - used : 0;
    if (length > kU16Max) return general("padding length exceeds 65535 bytes");
    return Bytes(length, 0x00);
  }
  HelloResult<Bytes> operator()(const ext::Grease& e) const {
    return held_body(e.body, "GREASE extension body exceeds 65535 bytes");
  }
  HelloResult<Bytes> operator()(const ext::Raw& e) const {
    return held_body(e.body, "Raw extension body exceeds 65535 bytes");
  }
  HelloResult<Bytes> operator()(const ext::EchOuter& e) const {
    if (e.enc.size() > kU16Max) return general("ECH enc exceeds 65535 bytes");
    if (e.payload.size() > kU16Max) return general("ECH payload exceeds 65535 bytes");
    const std::size_t size = 10 + e.enc.size() + e.payload.size();
    if (size > kU16Max) return general("ECH extension body exceeds 65535 bytes");
    Bytes body;
    body.reserve(size);
    put_u8(body, 0x00);  // outer
    put_u16(body, e.kdf);
    put_u16(body, e.aead);
    put_u8(body, e.config_id);
    put_u16(body, e.enc.size());
    put_bytes(body, e.enc);
    put_u16(body, e.payload.size());
    put_bytes(body, e.payload);
    return body;
  }
  HelloResult<Bytes> operator()(const ext::EchInner&) const { return Bytes{0x01}; }
  HelloResult<Bytes> operator()(const ext::EchOuterExtensions& e) const {
    return short_u16_list(e.types, "ech_outer_extensions list exceeds 255 bytes");
  }
};

struct TypeOf {
  std::uint16_t operator()(const ext::ServerName&) const { return ext_type::kServerName; }
  std::uint16_t operator()(const ext::StatusRequest&) const { return ext_type::kStatusRequest; }
  std::uint16_t operator()(const ext::SupportedGroups&) const { return ext_type::kSupportedGroups; }
  std::uint16_t operator()(const ext::EcPointFormats&) const { return ext_type::kEcPointFormats; }
  std::uint16_t operator()(const ext::SignatureAlgorithms&) const { return ext_type::kSignatureAlgorithms; }
  std::uint16_t operator()(const ext::Alpn&) const { return ext_type::kAlpn; }
  std::uint16_t operator()(const ext::SignedCertificateTimestamp&) const {
    return ext_type::kSignedCertificateTimestamp;
  }
  std::uint16_t operator()(const ext::KeyShare&) const { return ext_type::kKeyShare; }
  std::uint16_t operator()(const ext::PskKeyExchangeModes&) const { return ext_type::kPskKeyExchangeModes; }
  std::uint16_t operator()(const ext::SupportedVersions&) const { return ext_type::kSupportedVersions; }
  std::uint16_t operator()(const ext::CompressCertificate&) const { return ext_type::kCompressCertificate; }
  std::uint16_t operator()(const ext::ExtendedMasterSecret&) const { return ext_type::kExtendedMasterSecret; }
  std::uint16_t operator()(const ext::SessionTicket&) const { return ext_type::kSessionTicket; }
  std::uint16_t operator()(const ext::RecordSizeLimit&) const { return ext_type::kRecordSizeLimit; }
  std::uint16_t operator()(const ext::ApplicationSettingsOld&) const { return ext_type::kApplicationSettingsOld; }
  std::uint16_t operator()(const ext::Padding&) const { return ext_type::kPadding; }
  std::uint16_t operator()(const ext::Grease& e) const { return e.type; }
  std::uint16_t operator()(const ext::Raw& e) const { return e.type; }
  std::uint16_t operator()(const ext::EchOuter&) const { return ext_type::kEncryptedClientHello; }
  std::uint16_t operator()(const ext::EchInner&) const { return ext_type::kEncryptedClientHello; }
  std::uint16_t operator()(const ext::EchOuterExtensions&) const { return ext_type::kEchOuterExtensions; }
};

}  // namespace

HelloResult<Bytes> wire::extension_body(const HelloExtension& extension, std::size_t extensions_written) {
  return std::visit(BodyWriter{extensions_written}, extension);
}

std::uint16_t extension_type(const HelloExtension& extension) { return std::visit(TypeOf{}, extension); }

HelloResult<void> serialize_extension(const HelloExtension& extension, Bytes& out, std::size_t extensions_written) {
  auto body = extension_body(extension, extensions_written);
  if (!body) return std::unexpected(std::move(body.error()));
  // Each kind has checked that its body fits the 16-bit length.
  put_u16(out, extension_type(extension));
  put_u16(out, body->size());
  put_bytes(out, *body);
  return {};
}

HelloResult<Bytes> serialize_hello_body(const ClientHelloSpec& spec, std::span<const std::uint8_t, 32> random,
                                        std::span<const std::uint8_t> session_id) {
  if (session_id.size() > kU8Max) return general("session_id exceeds 255 bytes (TLS spec limits to 32)");
  if (2 * spec.cipher_suites.size() > kU16Max) return general("cipher_suites payload exceeds 65535 bytes");
  if (spec.compression_methods.size() > kU8Max) return general("compression_methods exceeds 255 bytes");

  Bytes extensions;
  for (const auto& extension : spec.extensions) {
    if (auto written = serialize_extension(extension, extensions, extensions.size()); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (extensions.size() > kU16Max) return general("extensions payload exceeds 65535 bytes");
  }

  Bytes body;
  body.reserve(2 + 32 + 1 + session_id.size() + 2 + 2 * spec.cipher_suites.size() + 1 +
               spec.compression_methods.size() + 2 + extensions.size());
  put_u16(body, spec.legacy_version);
  put_bytes(body, random);
  put_u8(body, session_id.size());
  put_bytes(body, session_id);
  put_u16(body, 2 * spec.cipher_suites.size());
  for (auto suite : spec.cipher_suites) put_u16(body, suite);
  put_u8(body, spec.compression_methods.size());
  put_bytes(body, spec.compression_methods);
  put_u16(body, extensions.size());
  put_bytes(body, extensions);
  // Every part above is capped far below this; the check keeps the 24-bit
  // handshake length honest should that change.
  if (body.size() >= kHandshakeBodyLimit) return general(kBodyTooLarge);
  return body;
}

HelloResult<Bytes> wrap_handshake(std::span<const std::uint8_t> body) {
  if (body.size() >= kHandshakeBodyLimit) return general(kBodyTooLarge);
  Bytes message;
  message.reserve(4 + body.size());
  put_u8(message, 0x01);  // client_hello
  put_u24(message, body.size());
  put_bytes(message, body);
  return message;
}

}  // namespace vexo::engine::tls13::hello
