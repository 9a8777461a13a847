#include <gtest/gtest.h>

#include <functional>

#include "engine/tls13/hello/client_hello.hpp"
#include "engine/tls13/hello/hello_test_support.hpp"

namespace vexo::engine::tls13::hello {
namespace {

using namespace test;

HelloResult<Bytes> one_extension(const HelloExtension& extension, std::size_t written = 0) {
  Bytes out;
  if (auto r = serialize_extension(extension, out, written); !r) return std::unexpected(r.error());
  return out;
}

// The kinds no profile table carries.
TEST(HelloSerializer, WireFormsOfTheOtherKinds) {
  struct Case {
    const char* what;
    HelloExtension extension;
    std::size_t written;
    std::string wire;
  };
  const Case cases[] = {
      {"old ALPS", ext::ApplicationSettingsOld{{"h2"}}, 0, "4469 0005 0003 02 6832"},
      // 0x20 target - 0x10 written - 4 header bytes
      {"padding", ext::Padding{0x20}, 0x10, "0015 000c" + times("00", 12)},
      {"padding past its target", ext::Padding{0x20}, 0x40, "0015 0000"},
      {"ECH inner marker", ext::EchInner{}, 0, "fe0d 0001 01"},
      {"ECH outer extensions", ext::EchOuterExtensions{{0x000a, 0x0033}}, 0, "fd00 0005 04 000a 0033"},
      {"ECH outer", ext::EchOuter{0x0001, 0x0003, 0x2a, hex("e1e2"), hex("f1")}, 0,
       "fe0d 000d 00 0001 0003 2a 0002 e1e2 0001 f1"},
      {"empty ALPN", ext::Alpn{}, 0, "0010 0002 0000"},
      {"server name that is empty", ext::ServerName{}, 0, "0000 0005 0003 00 0000"},
  };
  for (const auto& c : cases) {
    auto wire = one_extension(c.extension, c.written);
    ASSERT_TRUE(wire) << c.what;
    EXPECT_EQ(hex_text(*wire), hex_text(hex(c.wire))) << c.what;
  }
}

HelloResult<Bytes> hello_body(const ClientHelloSpec& spec, std::size_t session_id = 32) {
  const std::array<std::uint8_t, 32> random{};
  return serialize_hello_body(spec, random, Bytes(session_id, 0x00));
}

ClientHelloSpec spec_with(std::vector<HelloExtension> extensions) {
  ClientHelloSpec spec;
  spec.cipher_suites = {0x1301};
  spec.compression_methods = {0x00};
  spec.extensions = std::move(extensions);
  return spec;
}

std::vector<std::uint16_t> u16s(std::size_t count) { return std::vector<std::uint16_t>(count, 0x0403); }
std::vector<std::string> names(std::size_t count, std::size_t length) {
  return std::vector<std::string>(count, std::string(length, 'a'));
}

TEST(HelloSerializer, EveryLimitFailsWithItsText) {
  struct Case {
    const char* text;
    std::function<HelloResult<Bytes>()> build;
  };
  auto ext_of = [](HelloExtension e) { return [e] { return one_extension(e); }; };
  const Case cases[] = {
      {"session_id exceeds 255 bytes (TLS spec limits to 32)", [] { return hello_body(spec_with({}), 256); }},
      {"cipher_suites payload exceeds 65535 bytes",
       [] {
         auto spec = spec_with({});
         spec.cipher_suites = u16s(32768);
         return hello_body(spec);
       }},
      {"compression_methods exceeds 255 bytes",
       [] {
         auto spec = spec_with({});
         spec.compression_methods = Bytes(256, 0x00);
         return hello_body(spec);
       }},
      {"extensions payload exceeds 65535 bytes",
       [] {
         return hello_body(spec_with({ext::Raw{1, Bytes(40000)}, ext::Raw{2, Bytes(40000)}}));
       }},
      // The name, its list (+3) and the body (+5) all have 16-bit lengths.
      {"SNI hostname exceeds 65535 bytes", ext_of(ext::ServerName{Bytes(65531, 'a')})},
      {"supported_groups list too large", ext_of(ext::SupportedGroups{u16s(32767)})},
      {"ec_point_formats too long", ext_of(ext::EcPointFormats{Bytes(256)})},
      {"signature_algorithms list too large", ext_of(ext::SignatureAlgorithms{u16s(32767)})},
      {"ALPN protocol name > 255 bytes", ext_of(ext::Alpn{names(1, 256)})},
      {"ALPN list too large", ext_of(ext::Alpn{names(257, 255)})},
      {"key_share entry exceeds 65535 bytes", ext_of(ext::KeyShare{{{0x001d, Bytes(65536)}}})},
      {"key_share list too large", ext_of(ext::KeyShare{{{0x001d, Bytes(40000)}, {0x0017, Bytes(40000)}}})},
      {"psk_kex_modes too long", ext_of(ext::PskKeyExchangeModes{Bytes(256)})},
      {"supported_versions list too long", ext_of(ext::SupportedVersions{u16s(128)})},
      {"compress_certificate list too long", ext_of(ext::CompressCertificate{u16s(128)})},
      {"ALPS protocol name > 255 bytes", ext_of(ext::ApplicationSettingsOld{names(1, 256)})},
      {"ALPS list too large", ext_of(ext::ApplicationSettingsOld{names(257, 255)})},
      {"padding length exceeds 65535 bytes", ext_of(ext::Padding{65540})},
      {"GREASE extension body exceeds 65535 bytes", ext_of(ext::Grease{0x0a0a, Bytes(65536)})},
      {"Raw extension body exceeds 65535 bytes", ext_of(ext::Raw{0xff01, Bytes(65536)})},
      {"ECH enc exceeds 65535 bytes", ext_of(ext::EchOuter{1, 1, 0, Bytes(65536), {}})},
      {"ECH payload exceeds 65535 bytes", ext_of(ext::EchOuter{1, 1, 0, {}, Bytes(65536)})},
      {"ECH extension body exceeds 65535 bytes", ext_of(ext::EchOuter{1, 1, 0, Bytes(40000), Bytes(30000)})},
      {"ech_outer_extensions list exceeds 255 bytes", ext_of(ext::EchOuterExtensions{u16s(128)})},
      {"ALPS v2 protocol name > 255 bytes", [] { return alps_body(names(1, 256)); }},
      {"ALPS v2 list too large", [] { return alps_body(names(257, 255)); }},
      {"trust anchor ID > 255 bytes", [] { return trust_anchors_body({Bytes(256)}); }},
      {"trust anchor list too large", [] { return trust_anchors_body(std::vector<Bytes>(257, Bytes(255))); }},
      {"delegated_credentials list too large", [] { return delegated_credentials_body(u16s(32767)); }},
      {"ClientHello body exceeds the 16 MiB handshake message limit",
       [] { return wrap_handshake(Bytes(std::size_t{1} << 24)); }},
  };
  for (const auto& c : cases) {
    auto result = c.build();
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), (HelloError{HelloError::Kind::General, c.text}));
  }
}

// Just inside each limit: nothing fails and nothing is cut.
TEST(HelloSerializer, LargestValuesFit) {
  const HelloExtension cases[] = {
      ext::ServerName{Bytes(65530, 'a')}, ext::SupportedVersions{u16s(127)}, ext::CompressCertificate{u16s(127)},
      ext::EchOuterExtensions{u16s(127)}, ext::EcPointFormats{Bytes(255)},   ext::Raw{0xff01, Bytes(65535)},
      ext::Alpn{{std::string(255, 'a')}}, ext::SupportedGroups{u16s(32766)},
  };
  for (const auto& extension : cases) {
    auto wire = one_extension(extension);
    ASSERT_TRUE(wire) << wire.error().text;
    const std::size_t body = std::size_t{(*wire)[2]} << 8 | (*wire)[3];
    EXPECT_EQ(body + 4, wire->size());
  }
  auto versions = one_extension(ext::SupportedVersions{u16s(127)});
  EXPECT_EQ((*versions)[4], 254);  // the one-byte list length
  EXPECT_TRUE(hello_body(spec_with({}), 255));
  EXPECT_TRUE(wrap_handshake(Bytes((std::size_t{1} << 24) - 1)));
}

TEST(HelloSerializer, FailedExtensionLeavesTheOutputAsItWas) {
  Bytes out = hex("0017 0000");
  ASSERT_FALSE(serialize_extension(ext::Raw{1, Bytes(65536)}, out, out.size()));
  EXPECT_EQ(out, hex("0017 0000"));
}

TEST(HelloSerializer, PaddingCountsTheExtensionsBeforeIt) {
  // 9 bytes of extensions, then padding to 0x20: 0x20 - 9 - 4 = 19.
  auto body = hello_body(spec_with({ext::Raw{0x00ff, hex("0102030405")}, ext::Padding{0x20}}), 0);
  ASSERT_TRUE(body);
  EXPECT_EQ(hex_text(*body), hex_text(cat({hex("0303"), Bytes(32), hex("00 0002 1301 01 00 0020"),
                                           hex("00ff 0005 0102030405 0015 0013"), Bytes(19)})));
}

}  // namespace
}  // namespace vexo::engine::tls13::hello
