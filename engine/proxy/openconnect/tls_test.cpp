#include "engine/proxy/openconnect/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>

#include <fmt/format.h>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/openconnect/corp_profile.hpp"
#include "engine/proxy/openconnect/http.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

namespace lab = test_support::ocserv_lab;
using Kind = SignInError::Kind;

struct AddressCase {
  std::string text;
  std::optional<GatewayAddress> address;
  std::string failure;
};

TEST(GatewayAddressTest, ParsesOrNamesTheFault) {
  const std::vector<AddressCase> cases = {
      {"vpn.example.com", GatewayAddress{"vpn.example.com", "/", 443}, ""},
      {"  HTTPS://VPN.Example.COM:8443/grp/a?x=1&y=%41#frag ",
       GatewayAddress{"vpn.example.com", "/grp/a?x=1&y=%41", 8443}, ""},
      {"vpn.example.com?group=eng", GatewayAddress{"vpn.example.com", "/?group=eng", 443}, ""},
      {"https://[2001:DB8::1]:443/", GatewayAddress{"2001:db8::1", "/", 443}, ""},
      {"[::1]", GatewayAddress{"::1", "/", 443}, ""},
      {"10.0.0.1:65535", GatewayAddress{"10.0.0.1", "/", 65535}, ""},
      {"http://vpn.example.com", std::nullopt, "the gateway must be reached over https, not plain http"},
      {"HtTp://vpn.example.com", std::nullopt, "the gateway must be reached over https, not plain http"},
      {"ftp://vpn.example.com", std::nullopt, "the server address is not an https address"},
      {"https://user@vpn.example.com", std::nullopt, "the server address carries a user name"},
      {"https://[::1", std::nullopt, "the server address has an unclosed bracket"},
      {"https://[vpn.example.com]", std::nullopt, "the bracketed server address is not IPv6"},
      {"https://[::1]x", std::nullopt, "the server address has text after its bracket"},
      {"2001:db8::1", std::nullopt, "an IPv6 server address must be written in brackets"},
      {"https://:443/", std::nullopt, "the server address has no usable host"},
      {"https://vp\x01n/", std::nullopt, "the server address has no usable host"},
      {"https:///path", std::nullopt, "the server address has no usable host"},
      {"vpn.example.com:0", std::nullopt, "the server port is not a number from 1 to 65535"},
      {"vpn.example.com:", std::nullopt, "the server port is not a number from 1 to 65535"},
      {"vpn.example.com:70000", std::nullopt, "the server port is not a number from 1 to 65535"},
      {"vpn.example.com:+44", std::nullopt, "the server port is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_gateway_address(c.text);
    if (c.address) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.address);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), SignInError::protocol(c.failure));
    }
  }
}

TEST(GatewayAddressTest, AuthorityAndUrl) {
  EXPECT_EQ(gateway_authority({"vpn.example.com", "/", 443}), "vpn.example.com");
  EXPECT_EQ(gateway_authority({"vpn.example.com", "/", 8443}), "vpn.example.com:8443");
  EXPECT_EQ(gateway_url({"2001:db8::1", "/grp?x", 8443}), "https://[2001:db8::1]:8443/grp?x");
  EXPECT_EQ(gateway_url({"::1", "/", 443}), "https://[::1]/");
}

TEST(GatewayAddressTest, ResolvesLocations) {
  const GatewayAddress current{"vpn.example.com", "/", 443};
  const std::vector<std::pair<std::string, LocationTarget>> cases = {
      {"/auth?x=1", SamePath{"/auth?x=1"}},
      {" https://VPN.example.com/next ", SamePath{"/next"}},
      {"https://vpn.example.com:443", SamePath{"/"}},
      {"https://vpn.example.com:8443/", OtherGateway{{"vpn.example.com", "/", 8443}}},
      {"//other.example.com/p", OtherGateway{{"other.example.com", "/p", 443}}},
      {"auth", SamePath{"/auth"}},
  };
  for (const auto& [text, target] : cases) {
    SCOPED_TRACE(text);
    const auto resolved = resolve_location(text, current);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, target);
  }
  const auto bad = resolve_location("http://vpn.example.com/", current);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "the gateway must be reached over https, not plain http");
}

std::vector<std::uint8_t> der_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int len = cert ? i2d_X509(cert, &out) : 0;
  std::vector<std::uint8_t> der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

TEST(CertificatePinTest, FallsBackToTheWholeEncodingWhenTheWalkFails) {
  // Not a SEQUENCE, a high tag number, a five-byte length: each the digest of the bytes themselves.
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, {0x02, 0x01, 0x00}, {0x3F, 0x01, 0x00}, {0x30, 0x85, 0, 0, 0, 0, 1, 0}, {0x30, 0x03, 0x30, 0x01}};
  for (const auto& der : inputs) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), digest.data(), &len, EVP_sha256(), nullptr);
    EXPECT_EQ(certificate_pin(der), "pin-sha256:" + encoding::base64_encode(digest));
  }
}

TEST(CustomCaTest, ReadsCertificatesOrNamesTheFault) {
  const std::string key_section = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},
      {"  \n\t", ""},
      {key_section, "the custom CA is not a readable PEM certificate"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "the custom CA is not a readable PEM certificate"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "the custom CA certificate cannot be used as a trust anchor"},
      {"just some words", "the custom CA file holds no certificate"},
  };
  for (const auto& [text, failure] : cases) {
    SCOPED_TRACE(text.value_or("<none>"));
    const auto loaded = load_custom_ca(text, {});
    if (failure.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_NE(loaded->config->verifier().debug_text().find("custom: None"), std::string::npos);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), SignInError::protocol(failure));
    }
  }
}

TEST(CorpProfileTest, DebugFormHidesThePassword) {
  CorpProfile profile;
  profile.id = "c1";
  profile.server_url = "https://vpn.example.com/grp?token=abc123";
  profile.password = "hunter2-secret";
  profile.ca_pem = "-----BEGIN CERTIFICATE-----\nsecretish\n";
  const std::string text = profile.debug_text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("secretish"), std::string::npos);
  EXPECT_NE(text.find("password: <redacted>"), std::string::npos);
  EXPECT_EQ(text.find("abc123"), std::string::npos);
  EXPECT_NE(text.find("server_url: \"https://vpn.example.com/grp\""), std::string::npos) << text;
}

TEST(ExchangeErrorTest, MapsFailuresToTexts) {
  using session::IoErrorKind;
  const std::vector<std::tuple<IoError, bool, SignInError>> cases = {
      {IoError::other("tlsv1 alert access denied"), true,
       SignInError::refused(
           "the gateway ended the connection with TLS alert access_denied after the answers were sent")},
      {IoError::other("tlsv1 alert access denied"), false,
       SignInError::protocol("the gateway refused the connection (TLS alert access_denied)")},
      {IoError(IoErrorKind::InvalidInput, "the request path does not start with /"), false,
       SignInError::protocol("the request cannot be sent: the request path does not start with /")},
      {IoError(IoErrorKind::InvalidData, "the answer is not HTTP"), false,
       SignInError::protocol("the gateway's answer cannot be read: the answer is not HTTP")},
      {IoError(IoErrorKind::ConnectionReset, "connection reset"), false,
       SignInError::unreachable("the connection to the gateway failed: connection reset")},
  };
  for (const auto& [error, sent, expected] : cases) {
    SCOPED_TRACE(error.message());
    EXPECT_EQ(map_exchange_error(error, sent), expected);
  }
}

// ---- against ocserv ----

class GatewayLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = lab::OcservLab::unavailable_reason()) {
      skip_ = *why;
      return;
    }
    lab_ = new lab::OcservLab();
    if (auto started = lab_->start(); !started) {
      failure_ = started.error() + "\n" + lab_->ocserv_log();
    }
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  // Runs `task` on a thread inside the client namespace.
  template <typename T>
  static T in_client(std::function<boost::asio::awaitable<T>()> task) {
    std::optional<T> result;
    std::thread([&] {
      platform::testing::EnterNamespace inside(lab_->client());
      if (!inside.ok()) return;
      result.emplace(test_support::run(task(), std::chrono::seconds(40)));
    }).join();
    if (!result) throw std::runtime_error("cannot enter the client namespace");
    return std::move(*result);
  }

  static SignInResult<std::string> connect(std::optional<std::string> ca, std::vector<std::string> pins,
                                           std::string host = lab::kGatewayAddress) {
    auto tls = load_custom_ca(ca, std::move(pins));
    if (!tls) return std::unexpected(tls.error());
    return in_client<SignInResult<std::string>>(
        [tls = *tls, host]() -> boost::asio::awaitable<SignInResult<std::string>> {
          return open_and_pin(GatewayAddress{host, "/", 443}, tls);
        });
  }

  static boost::asio::awaitable<SignInResult<std::string>> open_and_pin(GatewayAddress address, GatewayTls tls) {
    auto resolver = std::make_shared<dns::SystemResolver>(false);
    auto stream = co_await open_gateway_tls(address, tls.config, tls.probe, resolver, nullptr);
    if (!stream) co_return std::unexpected(stream.error());
    auto pin = peer_certificate_pin((*stream)->ssl());
    co_await (*stream)->shutdown();
    co_return pin.value_or("");
  }

  static inline lab::OcservLab* lab_ = nullptr;
  static inline std::string skip_;
  static inline std::string failure_;
};

TEST_F(GatewayLabTest, ExcludedServerIsReachedOutsideTheTunnelOnly) {
  // The lab's own check: the excluded server answers the client directly,
  // the included one does not (it is reached through the tunnel only).
  const auto excluded = lab_->run_in_client(
      {lab_->program("curl"), "-sS", "-f", "--max-time", "5",
       fmt::format("http://{}:{}/hello.txt", lab::kCorpExcludedServer, lab::kCorpHttpPort)});
  EXPECT_EQ(excluded.out, lab::kCorpBody) << excluded.err;
  const auto included = lab_->run_in_client(
      {lab_->program("curl"), "-sS", "-f", "--max-time", "2",
       fmt::format("http://{}:{}/hello.txt", lab::kCorpServer, lab::kCorpHttpPort)});
  EXPECT_NE(included.exit_code, 0);
}

TEST_F(GatewayLabTest, PinEqualsWhatOpensslComputes) {
  const auto by_openssl = lab_->pin_by_openssl();
  ASSERT_TRUE(by_openssl) << by_openssl.error();
  EXPECT_EQ(certificate_pin(der_of_pem(lab_->server_cert_pem())), *by_openssl);
}

TEST_F(GatewayLabTest, CertificateRules) {
  const auto pin = lab_->pin_by_openssl();
  ASSERT_TRUE(pin) << pin.error();
  // Without the CA: untrusted, and the failure carries the pin shown.
  const auto untrusted = connect(std::nullopt, {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, Kind::UntrustedCertificate) << untrusted.error();
  EXPECT_EQ(untrusted.error().pin, *pin);
  // A pin that differs in letter case is not the pin.
  std::string wrong_case = *pin;
  for (auto& c : wrong_case) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
      break;
    }
  }
  const auto case_differs = connect(std::nullopt, {wrong_case});
  ASSERT_FALSE(case_differs);
  EXPECT_EQ(case_differs.error().kind, Kind::UntrustedCertificate);
  // The CA, or the pin, makes it trusted.
  const auto with_ca = connect(lab_->ca_pem(), {});
  ASSERT_TRUE(with_ca) << with_ca.error();
  EXPECT_EQ(*with_ca, *pin);
  const auto with_pin = connect(std::nullopt, {"pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", *pin});
  ASSERT_TRUE(with_pin) << with_pin.error();
  EXPECT_EQ(*with_pin, *pin);
}

TEST_F(GatewayLabTest, PinSkipsTheNameCheckButTheCaDoesNot) {
  // The certificate names gw.corp.test and 10.213.0.2, not 10.213.0.3.
  auto pin = lab_->pin_by_openssl();
  ASSERT_TRUE(pin) << pin.error();
  const auto name_mismatch = connect(lab_->ca_pem(), {}, lab::kGatewayUnnamedAddress);
  ASSERT_FALSE(name_mismatch);
  EXPECT_EQ(name_mismatch.error().kind, Kind::UntrustedCertificate) << name_mismatch.error();
  const auto pinned = connect(std::nullopt, {*pin}, lab::kGatewayUnnamedAddress);
  EXPECT_TRUE(pinned) << pinned.error();
}

TEST_F(GatewayLabTest, RefusedPortIsUnreachable) {
  auto tls = load_custom_ca(lab_->ca_pem(), {});
  ASSERT_TRUE(tls);
  const auto opened = in_client<SignInResult<std::string>>([tls = *tls]() {
    return open_and_pin(GatewayAddress{lab::kGatewayAddress, "/", 444}, tls);
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::Unreachable);
  EXPECT_TRUE(opened.error().text.starts_with("cannot connect: ")) << opened.error();
}

TEST_F(GatewayLabTest, SignInExchangeGetsTheFormAndKeepsTheConnection) {
  auto tls = load_custom_ca(lab_->ca_pem(), {});
  ASSERT_TRUE(tls);
  const std::string init =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"init\"><version who=\"vpn\">v5"
      "</version><group-access>https://10.213.0.2/</group-access></config-auth>";
  struct Seen {
    std::vector<GatewayAnswer> answers;
    std::optional<SignInError> failure;
    bool kept = false;
    std::optional<std::string> pin;
  };
  const auto seen = in_client<Seen>([tls = *tls, init]() -> boost::asio::awaitable<Seen> {
    Seen out;
    GatewayExchange exchange;
    exchange.address = GatewayAddress{lab::kGatewayAddress, "/", 443};
    exchange.tls = tls;
    exchange.user_agent = std::string(kDefaultUserAgent);
    exchange.resolver = std::make_shared<dns::SystemResolver>(false);
    for (int i = 0; i < 2; ++i) {
      std::vector<std::uint8_t> body(init.begin(), init.end());
      auto answer = co_await sign_in_request_loop(exchange, "/", body, false);
      if (!answer) {
        out.failure = answer.error();
        co_return out;
      }
      apply_cookie_headers(exchange.jar, answer->headers);
      out.answers.push_back(std::move(*answer));
    }
    out.kept = exchange.connection != nullptr;
    out.pin = exchange.gateway_pin;
    co_return out;
  });
  ASSERT_FALSE(seen.failure) << *seen.failure;
  ASSERT_EQ(seen.answers.size(), 2u);
  for (const auto& answer : seen.answers) {
    EXPECT_EQ(answer.status, 200);
    const std::string body(answer.body.begin(), answer.body.end());
    EXPECT_NE(body.find("<form method=\"post\" action=\"/auth\">"), std::string::npos) << body;
    EXPECT_TRUE(answer.keep_alive);
  }
  EXPECT_TRUE(seen.kept);
  EXPECT_EQ(seen.pin, lab_->pin_by_openssl().value_or("?"));
}

std::string auth_reply(std::string_view field, std::string_view value) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"auth-reply\"><version "
      "who=\"vpn\">v5</version><device-id>linux-64</device-id><auth><{0}>{1}</{0}></auth></config-auth>",
      field, value);
}

// The lab end to end with hand-written documents: the sign-in gives the
// "webvpn" cookie, and the tunnel request's answer head carries what the
// gateway's configuration says.
TEST_F(GatewayLabTest, SignInAndTunnelHeadCarryTheLabsConfiguration) {
  auto tls = load_custom_ca(lab_->ca_pem(), {});
  ASSERT_TRUE(tls);
  struct Seen {
    std::vector<std::string> bodies;
    std::optional<std::string> cookie;
    std::optional<ZaviraAnswerHead> head;
    std::string failure;
  };
  const auto seen = in_client<Seen>([tls = *tls]() -> boost::asio::awaitable<Seen> {
    Seen out;
    GatewayExchange exchange;
    exchange.address = GatewayAddress{lab::kGatewayAddress, "/", 443};
    exchange.tls = tls;
    exchange.user_agent = std::string(kDefaultUserAgent);
    exchange.resolver = std::make_shared<dns::SystemResolver>(false);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"/",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"init\"><version "
         "who=\"vpn\">v5</version><group-access>https://10.213.0.2/</group-access></config-auth>"},
        {"/auth", auth_reply("username", lab::kUser)},
        {"/auth", auth_reply("password", lab::kPassword)},
    };
    for (const auto& [path, text] : steps) {
      std::vector<std::uint8_t> body(text.begin(), text.end());
      auto answer = co_await sign_in_request_loop(exchange, path, body, false);
      if (!answer) {
        out.failure = answer.error().text;
        co_return out;
      }
      apply_cookie_headers(exchange.jar, answer->headers);
      out.bodies.emplace_back(answer->body.begin(), answer->body.end());
    }
    out.cookie = exchange.jar.get("webvpn");
    if (!out.cookie) co_return out;
    auto opened = co_await open_gateway_tls(exchange.address, tls.config, tls.probe, exchange.resolver, nullptr);
    if (!opened) {
      out.failure = opened.error().text;
      co_return out;
    }
    const std::string connect = fmt::format(
        "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nCookie: webvpn={}\r\n"
        "X-CSTP-Version: 1\r\nX-CSTP-Hostname: localhost\r\nX-CSTP-MTU: 1400\r\nX-CSTP-Address-Type: IPv4\r\n\r\n",
        lab::kGatewayAddress, kDefaultUserAgent, *out.cookie);
    auto written = co_await (*opened)->write(
        std::span(reinterpret_cast<const std::uint8_t*>(connect.data()), connect.size()));
    if (!written) {
      out.failure = written.error().message();
      co_return out;
    }
    auto head = co_await read_zavira_answer_head(**opened);
    if (!head) {
      out.failure = head.error().message();
      co_return out;
    }
    out.head = std::move(*head);
    co_return out;
  });
  ASSERT_TRUE(seen.failure.empty()) << seen.failure << "\n" << lab_->ocserv_log();
  ASSERT_EQ(seen.bodies.size(), 3u);
  EXPECT_NE(seen.bodies[1].find("name=\"password\""), std::string::npos) << seen.bodies[1];
  EXPECT_NE(seen.bodies[2].find(lab::kBanner), std::string::npos) << seen.bodies[2];
  ASSERT_TRUE(seen.cookie) << seen.bodies[2];
  ASSERT_TRUE(seen.head);
  const auto& head = seen.head->head;
  EXPECT_EQ(head.status, 200);
  const auto all = [&](std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : head.headers) {
      if (encoding::ascii_iequals(n, name)) values.push_back(v);
    }
    return values;
  };
  using Values = std::vector<std::string>;
  EXPECT_EQ(all("X-CSTP-Address"), Values{lab::kUserAddress});
  EXPECT_EQ(all("X-CSTP-Netmask"), Values{lab::kPoolNetmask});
  EXPECT_EQ(all("X-CSTP-DNS"), Values{lab::kDns});
  EXPECT_EQ(all("X-CSTP-Split-Include"), Values{lab::kSplitInclude});
  EXPECT_EQ(all("X-CSTP-Split-Exclude"), Values{lab::kSplitExclude});
  EXPECT_EQ(all("X-CSTP-Default-Domain"), Values{lab::kDefaultDomain});
  EXPECT_EQ(all("X-CSTP-Split-DNS"), (Values{lab::kSplitDns[0], lab::kSplitDns[1]}));
  EXPECT_FALSE(all("X-CSTP-Base-MTU").empty());
}

TEST(GatewayTargetsTest, AttemptScheduleOfOneAddress) {
  using std::chrono::seconds;
  using Step = AttemptStep::Kind;
  const std::chrono::steady_clock::time_point t0{};
  const auto end = t0 + attempt_slice(2);
  EXPECT_EQ(attempt_slice(2), std::chrono::milliseconds(7500));
  EXPECT_EQ(attempt_slice(1), std::chrono::milliseconds(15000));
  EXPECT_EQ(attempt_slice(0), std::chrono::milliseconds(15000));
  struct Case {
    std::string name;
    std::chrono::steady_clock::duration now;
    int started, pending;
    std::chrono::steady_clock::duration last_start;
    AttemptStep expected;
  };
  const std::vector<Case> cases = {
      {"the first at once", seconds(0), 0, 0, seconds(0), {Step::Start, t0}},
      {"one pending: wait 3 s", seconds(1), 1, 1, seconds(0), {Step::WaitUntil, t0 + seconds(3)}},
      {"3 s later: the second", seconds(3), 1, 1, seconds(0), {Step::Start, t0 + seconds(3)}},
      {"refused at once: the next at once", seconds(0), 1, 0, seconds(0), {Step::Start, t0}},
      {"two pending: the third 3 s after the second", seconds(5), 2, 2, seconds(3), {Step::WaitUntil, t0 + seconds(6)}},
      {"no wait past the slice", seconds(7), 2, 2, seconds(6), {Step::WaitUntil, end}},
      {"three pending: wait for the slice", seconds(7), 3, 3, seconds(6), {Step::WaitUntil, end}},
      {"three failed", seconds(0), 3, 0, seconds(0), {Step::AllFailed, t0}},
      {"the slice is over", std::chrono::milliseconds(7500), 3, 2, seconds(6), {Step::SliceOver, end}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_attempt_step(t0 + c.now, end, c.started, c.pending, t0 + c.last_start), c.expected);
  }
}

TEST(GatewayTargetsTest, Ipv4FirstAndNoAdjacentDuplicates) {
  using boost::asio::ip::make_address;
  const auto targets = order_gateway_targets({make_address("2001:db8::1"), make_address("192.0.2.1"),
                                              make_address("192.0.2.1"), make_address("2001:db8::2"),
                                              make_address("192.0.2.2")},
                                             8443);
  const std::vector<session::SocketAddr> expected = {{make_address("192.0.2.1"), 8443},
                                                     {make_address("192.0.2.2"), 8443},
                                                     {make_address("2001:db8::1"), 8443},
                                                     {make_address("2001:db8::2"), 8443}};
  EXPECT_EQ(targets, expected);
}

// A resolver whose exchange answers from a table (or fails) and whose
// resolve answers one address.
class TableResolver final : public dns::ResolverTestBase {
 public:
  TableResolver(std::vector<std::string> a, std::vector<std::string> aaaa, bool exchange_fails,
                std::optional<std::string> resolved)
      : a_(std::move(a)), aaaa_(std::move(aaaa)), fails_(exchange_fails), resolved_(std::move(resolved)) {}
  boost::asio::awaitable<dns::ExchangeResult> exchange(dns::DnsWire query) override {
    if (fails_) co_return std::unexpected(std::string("refused"));
    auto message = dns::decode_dns_message(query);
    if (!message) co_return std::unexpected(std::string("bad query"));
    message->header.qr = true;
    const auto& question = message->questions.at(0);
    for (const auto& text : question.type == dns::rtype::A ? a_ : aaaa_) {
      const auto ip = boost::asio::ip::make_address(text);
      message->answers.push_back(ip.is_v4() ? dns::DnsRecord::make_a(question.name, 60, ip.to_v4())
                                            : dns::DnsRecord::make_aaaa(question.name, 60, ip.to_v6()));
    }
    auto wire = dns::encode_dns_message(*message);
    if (!wire) co_return std::unexpected(std::string("cannot encode"));
    co_return *wire;
  }
  boost::asio::awaitable<dns::ResolveResult> resolve(std::string, bool) override {
    if (!resolved_) co_return std::unexpected(std::string("no such name"));
    co_return boost::asio::ip::make_address(*resolved_);
  }
  boost::asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool enhanced) override {
    co_return co_await resolve(std::move(host), enhanced);
  }

 private:
  std::vector<std::string> a_, aaaa_;
  bool fails_;
  std::optional<std::string> resolved_;
};

TEST(ResolveGatewayNameTest, AThenAaaaElseTheResolversOwnLookup) {
  struct Case {
    std::string host;
    std::vector<std::string> a, aaaa;
    bool fails;
    std::optional<std::string> resolved;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", {"192.0.2.9"}, {}, false, std::nullopt, {"10.1.2.3"}},
      {"vpn.example.com",
       {"192.0.2.1", "192.0.2.2"},
       {"2001:db8::1"},
       false,
       "192.0.2.7",
       {"192.0.2.1", "192.0.2.2", "2001:db8::1"}},
      {"vpn.example.com", {"192.0.2.1", "192.0.2.1"}, {}, false, std::nullopt, {"192.0.2.1"}},
      {"vpn.example.com", {}, {}, true, "192.0.2.7", {"192.0.2.7"}},
      {"vpn.example.com", {}, {}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.fails ? " (exchange fails)" : ""));
    auto resolver = std::make_shared<TableResolver>(c.a, c.aaaa, c.fails, c.resolved);
    const auto found = test_support::run(resolve_gateway_name(c.host, resolver));
    std::vector<std::string> texts;
    for (const auto& ip : found) texts.push_back(ip.to_string());
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(DebugFormTest, VerifierAndExchangeShowNoSecrets) {
  auto tls = load_custom_ca(std::nullopt, {"pin-sha256:abc="});
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->config->verifier().debug_text(),
            "CorpVerifier { pins: [pin-sha256:abc=], system: SystemStore, custom: None, provider: OpenSSL, "
            "probe: PinProbe(None) }");
  GatewayExchange exchange;
  exchange.address = GatewayAddress{"vpn.example.com", "/", 443};
  exchange.jar.set("webvpn", "SECRET-SESSION-TOKEN");
  const std::string text = exchange.debug_text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("CookieJar { names: [webvpn] }"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
