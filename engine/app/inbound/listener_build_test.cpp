#include "engine/proxy/anytls/anytls_protocol.hpp"
#include "engine/proxy/zavira/zavira_protocol.hpp"
#include "engine/app/inbound/listener_build.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>

#include "base/log/log.hpp"
#include "engine/app/inbound/anytls_identity.hpp"
#include "engine/app/inbound/fake_inbounds_test_support.hpp"

namespace vexo::engine::inbound {
namespace {

using proxy::zavira::parse_tunnel_target;

using namespace testing;

TEST(TunnelTarget, Parsing) {
  struct Case {
    std::string text;
    std::string display;  // empty: an error
  };
  const Case cases[] = {
      {"example.com", "example.com:80"},
      {"example.com:443", "example.com:443"},
      {"10.0.0.1", "10.0.0.1:80"},
      {"10.0.0.1:53", "10.0.0.1:53"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"host:0", "host:0"},
      {"::1", ""},
      {"a:b:c", ""},
      {"host:", ""},
      {"host:65536", ""},
      {"host:+1", ""},
      {"host:12a", ""},
      {":80", ""},
      {"", ""},
      {"[::1]", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_tunnel_target(c.text);
    if (c.display.empty()) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(session::socks_addr_display(*r), c.display);
    }
  }
  // An IP text becomes the address form, a name the name form.
  EXPECT_TRUE(parse_tunnel_target("10.0.0.1")->is_ip());
  EXPECT_TRUE(parse_tunnel_target("example.com")->is_domain());
}

TEST(TunnelTarget, BadTargetIsNotBuilt) {
  proxy::zavira::InboundTunnel t;
  t.common = common("fwd", 5353);
  t.network = {"tcp", "udp"};
  t.target = "a:b:c";
  log::CaptureSink sink;
  auto built = build_inbound_handlers(InboundOpts{t}, nullptr, nullptr, std::nullopt, InboundFactories::standard());
  EXPECT_FALSE(built);
  bool warned = false;
  for (const auto& e : sink.events()) {
    warned |= e.level == log::Level::Warn && e.message.starts_with("zavira inbound handler failed to create: ");
  }
  EXPECT_TRUE(warned);
}

TEST(BuildInboundHandlers, TransportsAndMissingKinds) {
  auto record = std::make_shared<FakeRecord>();
  auto factories = fake_factories(record);
  // Shadowsocks: UDP only with its flag, TCP first.
  auto tcp_only = build_inbound_handlers(ss_def("ss", 1, {}), nullptr, nullptr, std::nullopt, *factories);
  ASSERT_TRUE(tcp_only);
  ASSERT_EQ(tcp_only->size(), 1u);
  EXPECT_EQ((*tcp_only)[0].protocol, ListenerProtocol::Tcp);
  auto both = build_inbound_handlers(ss_def("ss", 1, {{"u", "p"}}, true), nullptr, nullptr, std::nullopt, *factories);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].protocol, ListenerProtocol::Tcp);
  EXPECT_EQ((*both)[1].protocol, ListenerProtocol::Udp);
  EXPECT_EQ((*both)[0].handler, (*both)[1].handler);
  EXPECT_EQ((*both)[1].port, 1);
  // Without a receiver from the manager one is made from the definition.
  ASSERT_TRUE(record->users);
  EXPECT_EQ(record->users->get(), (std::vector<config::InboundUser>{{"u", "p"}}));

  log::CaptureSink sink;
  record->no_transport.insert("none");
  EXPECT_FALSE(build_inbound_handlers(http_def("none", 2), nullptr, nullptr, std::nullopt, *factories));
  EXPECT_TRUE(sink.contains("no listener for none"));
  InboundFactories empty;
  EXPECT_FALSE(build_inbound_handlers(ss_def("ss2", 3, {}), nullptr, nullptr, std::nullopt, empty));
  EXPECT_TRUE(sink.contains("shadowsocks inbound is not available in this build; listener ss2 is not started"));
}

// ---------------------------------------------------------------- AnyTLS identity

struct Pem {
  std::string cert;
  std::string key;
};

Pem make_pem(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  auto to_text = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem pem{to_text(cb), to_text(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

std::string write_temp(const std::string& name, const std::string& content) {
  std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string subject_cn(const TlsServerConfig& config) {
  X509* cert = SSL_CTX_get0_certificate(config->native_handle());
  char buf[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(AnytlsIdentity, Table) {
  const Pem a = make_pem("server-a");
  const Pem b = make_pem("server-b");
  const std::string cert_file = write_temp("anytls_cert.pem", a.cert);
  const std::string key_file = write_temp("anytls_key.pem", a.key);
  const std::string missing = temp_path("no_such_anytls_cert.pem");
  using O = std::optional<std::string>;
  struct Case {
    O cert;
    O key;
    std::string cn;     // the identity's name when it succeeds
    std::string error;  // else: the error's beginning
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "localhost", ""},
      {a.cert, a.key, "server-a", ""},
      {a.cert + b.cert, a.key, "server-a", ""},
      {cert_file, key_file, "server-a", ""},
      {a.cert, key_file, "server-a", ""},
      {a.cert, std::nullopt, "", "anytls inbound: certificate and private-key must both be set, or both omitted"},
      {std::nullopt, a.key, "", "anytls inbound: certificate and private-key must both be set, or both omitted"},
      {missing, a.key, "", "failed to read anytls certificate '" + missing + "': No such file or directory"},
      {a.cert, missing, "", "failed to read anytls private key '" + missing + "': No such file or directory"},
      {"-----BEGIN nothing here", a.key, "", "no valid certificates found in anytls certificate PEM"},
      {a.key, a.key, "", "no valid certificates found in anytls certificate PEM"},
      {a.cert, a.cert, "", "no private key found in anytls private key PEM"},
      {a.cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "",
       "failed to parse anytls private key: "},
      {a.cert, b.key, "", "anytls TLS config error: "},
  };
  for (const auto& c : cases) {
    auto r = anytls_tls_config(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(subject_cn(*r), c.cn);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // The key text never shows in an error.
      EXPECT_EQ(r.error().find("PRIVATE KEY-----\n"), std::string::npos);
    }
  }
  std::remove(cert_file.c_str());
  std::remove(key_file.c_str());
}

TEST(AnytlsIdentity, GeneratedIdentityIsNewEachTime) {
  auto one = anytls_tls_config(std::nullopt, std::nullopt);
  auto two = anytls_tls_config(std::nullopt, std::nullopt);
  ASSERT_TRUE(one && two);
  X509* c1 = SSL_CTX_get0_certificate((*one)->native_handle());
  X509* c2 = SSL_CTX_get0_certificate((*two)->native_handle());
  EXPECT_NE(X509_cmp(c1, c2), 0);
}

TEST(AnytlsIdentity, BuildWarnsAndBuildsNothing) {
  auto record = std::make_shared<FakeRecord>();
  auto factories = fake_factories(record);
  auto def = anytls_def("at", 4433, {});
  const std::string absent = temp_path("absent_anytls.pem");
  (*def.as<proxy::anytls::InboundAnytls>()).certificate = absent;
  (*def.as<proxy::anytls::InboundAnytls>()).private_key = temp_path("absent_anytls.key");
  log::CaptureSink sink;
  EXPECT_FALSE(build_inbound_handlers(def, nullptr, nullptr, std::nullopt, *factories));
  EXPECT_EQ(record->built, 0);
  EXPECT_TRUE(sink.contains("anytls inbound failed to init: failed to read anytls certificate '" + absent +
                            "': No such file or directory"));
  // Neither given: a generated identity, and the handler is built.
  auto plain = anytls_def("at2", 4434, {});
  EXPECT_TRUE(build_inbound_handlers(plain, nullptr, nullptr, std::nullopt, *factories));
  EXPECT_EQ(record->built, 1);
}

}  // namespace
}  // namespace vexo::engine::inbound
