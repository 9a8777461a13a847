/*
 * Tests the path of a DNS request from message to reply, and the loading of the key and
 * certificates for the TLS listeners. The answer tests call answer_with_resolver directly, while
 * the request tests go through a ResolverExchanger and handle_dns_request, which also deals with
 * ids, header bits and refusals. A ScriptedResolver stands behind both, and its exchange counter
 * tells a forwarded query from one answered locally. The identity tests write PEM files into a
 * scratch folder, load them and then try to build a TLS context from the result.
 */
#include "engine/dns/answer.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/log/log.hpp"
#include "engine/app/dns/server/dns_server_test_support.hpp"
#include "engine/app/dns/server/request_handler.hpp"
#include "engine/app/dns/server/server_identity.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/os_error.hpp"

namespace vexo::engine::dns {
namespace {

using testing::name;
using testing::query;
using testing::ScriptedResolver;

// The caller keeps the ScriptedResolver pointer to read its counters afterwards; `shared` is the
// same object seen as a plain resolver. The coroutine runs to its end inside this call, so the
// references it was given stay valid.
std::expected<DnsMessage, DnsServerError> answer(const std::shared_ptr<ScriptedResolver>& resolver,
                                                 const DnsMessage& question) {
  DnsResolverPtr shared = resolver;
  return test_support::run(answer_with_resolver(shared, question, true));
}

struct AnswerCase {
  const char* label;
  bool fake_ip;
  const char* qname;
  std::uint16_t type;
  std::uint8_t rcode;
  // The one answer's type, or 0 for none.
  std::uint16_t answer_type;
  bool exchanged;  // the resolver's exchange gave the answer
};

TEST(AnswerWithResolver, FakeIpAndSplitDnsRulesInFrontOfExchange) {
  // In fake-ip mode the answer's type need not follow the question: MX and HTTPS queries both get
  // an A record. Only some queries still reach the resolver, such as TXT for a corporate name or
  // AAAA for a filtered one.
  const AnswerCase cases[] = {
      {"normal A: the resolver's answer", false, "www.example", rtype::A, rcode::NOERROR, rtype::A, true},
      {"normal AAAA of a corporate name: empty", false, "host.corp.test", rtype::AAAA, rcode::NOERROR, 0, false},
      {"fake-ip A", true, "www.example", rtype::A, rcode::NOERROR, rtype::A, false},
      {"fake-ip MX: an A record", true, "www.example", rtype::MX, rcode::NOERROR, rtype::A, false},
      {"fake-ip A without address: NXDOMAIN", true, "nx.test", rtype::A, rcode::NXDOMAIN, 0, false},
      {"fake-ip TXT of a corporate name: real", true, "host.corp.test", rtype::TXT, rcode::NOERROR, rtype::TXT, true},
      {"fake-ip HTTPS of a corporate name: fake", true, "host.corp.test", 65, rcode::NOERROR, rtype::A, false},
      {"fake-ip AAAA of a faked name: empty", true, "www.example", rtype::AAAA, rcode::NOERROR, 0, false},
      {"fake-ip AAAA of a filtered name: real", true, "filtered.test", rtype::AAAA, rcode::NOERROR, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new resolver for each case starts the exchange counter at zero, so one case cannot hide
    // what another did.
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->fake_ip = c.fake_ip;
    auto result = answer(resolver, query(c.qname, c.type));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->header.rcode, c.rcode);
    // The last two cases both give NOERROR with no answers. Only this count shows that the faked
    // name was answered locally and the filtered one was sent on.
    EXPECT_EQ(resolver->exchanges.load() > 0, c.exchanged);
    if (c.answer_type == 0) {
      EXPECT_TRUE(result->answers.empty());
      continue;
    }
    ASSERT_EQ(result->answers.size(), 1u);
    EXPECT_EQ(result->answers[0].type, c.answer_type);
    // Answers made without an exchange have a fixed form: a TTL of 60, the fake address, and the
    // aa and ra bits clear.
    if (!c.exchanged) {
      EXPECT_EQ(result->answers[0].ttl, 60u);
      EXPECT_EQ(result->answers[0].a()->to_string(), "198.18.0.7");
      EXPECT_FALSE(result->header.aa);
      EXPECT_FALSE(result->header.ra);
    }
  }
}

TEST(AnswerWithResolver, FailuresCarryTheirTexts) {
  auto resolver = std::make_shared<ScriptedResolver>();
  auto failed = answer(resolver, query("fail.test", rtype::A));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "query failed: upstream timed out");

  resolver->fake_ip = true;
  // A message without a question cannot be answered from a name, so it ends as InvalidOpQuery
  // rather than as a failed query.
  auto malformed = answer(resolver, DnsMessage{});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, DnsServerError::Kind::InvalidOpQuery);
  EXPECT_EQ(malformed.error().display(), "invalid OP code: malformed query message");
}

// Sends one request through the handler as if it came over UDP. An empty optional means that the
// client gets no reply at all, which is different from a reply with an error code.
std::optional<DnsMessage> handle(const std::shared_ptr<ScriptedResolver>& resolver, DnsMessage message) {
  auto exchanger = std::make_shared<const ResolverExchanger>(resolver);
  return test_support::run(handle_dns_request(exchanger, DnsServerRequest{std::move(message), DnsTransport::Udp, {}}));
}

TEST(HandleDnsRequest, ResponseTakesTheRequestsIdBitsAndFirstQuestion) {
  auto resolver = std::make_shared<ScriptedResolver>();
  DnsMessage request = query("www.example", rtype::A, 0xbeef);
  request.header.cd = true;
  request.questions.push_back(DnsQuestion{name("other.example"), rtype::A, rclass::IN});
  auto response = handle(resolver, request);
  ASSERT_TRUE(response);
  // The resolver sees id 0, not the client's 0xbeef; the handler puts the client's id back on the
  // response.
  EXPECT_EQ(resolver->last_exchange_id.load(), 0);
  EXPECT_EQ(response->header.id, 0xbeef);
  EXPECT_TRUE(response->header.qr);
  EXPECT_TRUE(response->header.rd);
  EXPECT_TRUE(response->header.cd);
  EXPECT_TRUE(response->header.ra);
  EXPECT_FALSE(response->header.ad);
  ASSERT_EQ(response->questions.size(), 1u);
  EXPECT_EQ(response->questions[0].name, name("www.example"));
  ASSERT_EQ(response->answers.size(), 1u);
  // No EDNS in the request: the answer's OPT record stays behind.
  EXPECT_FALSE(response->edns());
}

TEST(HandleDnsRequest, AnswersOptRecordOnlyForDnssecOk) {
  for (bool dnssec_ok : {false, true}) {
    auto resolver = std::make_shared<ScriptedResolver>();
    DnsMessage request = query("www.example", rtype::A);
    // Both rounds send an OPT record, so EDNS in the request is not enough: the response has one
    // only when the DNSSEC OK bit is set.
    request.additionals.push_back(testing::opt_record(dnssec_ok));
    auto response = handle(resolver, request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->edns().has_value(), dnssec_ok);
  }
}

TEST(HandleDnsRequest, RefusedRequestsGetNothing) {
  auto resolver = std::make_shared<ScriptedResolver>();
  log::CaptureSink logs;
  // The refusals are looked for in the captured log, so debug lines must get through. The level
  // outlives this test and is put back below for the tests that follow.
  log::set_max_level(log::Level::Debug);
  DnsMessage notify = query("www.example", rtype::SOA);
  // Opcode 4 is NOTIFY; the handler takes ordinary queries only and logs the number it refused.
  notify.header.opcode = 4;
  DnsMessage response = query("www.example", rtype::A);
  response.header.qr = true;
  DnsMessage empty = query("www.example", rtype::A);
  empty.questions.clear();
  EXPECT_FALSE(handle(resolver, notify));
  EXPECT_FALSE(handle(resolver, response));
  EXPECT_FALSE(handle(resolver, empty));
  EXPECT_FALSE(handle(resolver, query("fail.test", rtype::A)));
  log::set_max_level(log::Level::Info);
  // Of the four requests only fail.test got as far as the resolver; the other three were turned
  // away before it.
  EXPECT_EQ(resolver->exchanges.load(), 1);
  EXPECT_TRUE(logs.contains("dns request error: invalid OP code: 4"));
  EXPECT_TRUE(logs.contains("dns request error: query failed: no query"));
  EXPECT_TRUE(logs.contains("dns request error: query failed: upstream timed out"));
}

// With IPv6 off the handler answers AAAA itself: the exchange count stays 0, and the reply is a
// success with aa set and no records instead of a refusal, so the client need not wait or retry.
TEST(HandleDnsRequest, AaaaWithIpv6OffIsAnsweredEmptyAndAuthoritative) {
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->set_ipv6(false);
  auto response = handle(resolver, query("www.example", rtype::AAAA, 77));
  ASSERT_TRUE(response);
  EXPECT_EQ(resolver->exchanges.load(), 0);
  EXPECT_EQ(response->header.id, 77);
  EXPECT_TRUE(response->header.aa);
  EXPECT_EQ(response->header.rcode, rcode::NOERROR);
  EXPECT_EQ(response->questions.size(), 1u);
  EXPECT_TRUE(response->answers.empty());
}

// ---------------------------------------------------------------- identity

using proxy::transport::testing::KeyPtr;
using proxy::transport::testing::TestPki;

// Writes the key in its type-specific PEM form, which is SEC1 for an EC key and PKCS#1 for an RSA
// key. The BIO owns the bytes that `data` points to, so they are copied into `out` before it is
// freed.
std::string traditional_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

TEST(ServerIdentity, KeysOfEveryPemKindBecomeAUsableIdentity) {
  test_support::ScratchDir dir("dns-identity");
  TestPki pki;
  KeyPtr rsa(EVP_RSA_gen(2048));
  // The CA certificate is in the chain twice on purpose. The loader must keep the blocks as they
  // come, so chain_der has three entries and not two.
  const std::string chain = proxy::transport::testing::cert_pem(pki.server.get()) +
                            proxy::transport::testing::cert_pem(pki.ca.get()) +
                            proxy::transport::testing::cert_pem(pki.ca.get());
  dir.write("chain.pem", chain);
  // `matches` says whether the key belongs to the chain's server certificate. The RSA key is newly
  // made and belongs to none of them. The first two texts also put junk or a certificate in front
  // of the key, which the loader has to skip.
  struct Case {
    const char* file;
    std::string text;
    bool matches;
  } cases[] = {
      {"pkcs8.pem", "junk before\n" + proxy::transport::testing::key_pem(pki.server_key.get()), true},
      {"sec1.pem", proxy::transport::testing::cert_pem(pki.ca.get()) + traditional_pem(pki.server_key.get()), true},
      {"pkcs1.pem", traditional_pem(rsa.get()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    dir.write(c.file, c.text);
    config::DnsTlsListenOptions options;
    options.ca_key = c.file;
    options.ca_cert = "chain.pem";
    auto identity = load_dns_server_identity(options, dir.path());
    // Loading succeeds for the RSA key too, because key and certificate are not compared here; the
    // mismatch appears only when the TLS context is made.
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->chain_der.size(), 3u);
    auto ctx = make_server_tls_context(*identity, kAlpnDot);
    EXPECT_EQ(ctx.has_value(), c.matches);
  }
}

TEST(ServerIdentity, RefusalsNameTheirReason) {
  test_support::ScratchDir dir("dns-identity");
  TestPki pki;
  dir.write("key.der", proxy::transport::testing::key_pem(pki.server_key.get()));
  dir.write("cert.pem", proxy::transport::testing::cert_pem(pki.server.get()));
  dir.write("empty.pem", "nothing here\n");

  auto missing = load_private_key_file(dir / "absent.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to read private key file " + (dir / "absent.pem").string() + ": " +
                                 vexo::platform::os_error_text(ENOENT));
  // The file is readable and holds a valid PEM block, but of the wrong kind, so the error is about
  // the content and not about reading.
  EXPECT_EQ(load_private_key_file(dir / "cert.pem").error(), "no private key found");
  EXPECT_EQ(load_certificate_file(dir / "empty.pem").error(), "no certificate found");
  EXPECT_TRUE(load_certificate_file(dir / "absent.der").error().starts_with("failed to read certificate file "));

  config::DnsTlsListenOptions options;
  options.ca_cert = "cert.pem";
  // With only ca-cert set, the error must name the option that is absent, so that the user can
  // find it in the configuration.
  EXPECT_NE(load_dns_server_identity(options, dir.path()).error().find("\"ca-key\""), std::string::npos);

  // PEM text in a ".der" file is taken as DER, and the TLS library refuses it.
  options.ca_key = "key.der";
  auto identity = load_dns_server_identity(options, dir.path());
  // The format is chosen by the file's ending and the bytes are not parsed at this point, so
  // loading still succeeds.
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_FALSE(make_server_tls_context(*identity, kAlpnDot).has_value());
}

}  // namespace
}  // namespace vexo::engine::dns
