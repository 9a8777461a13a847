/*
 * Checks the verifiers through real handshakes with an openssl s_server process, and the name
 * rules by direct calls. The fixture creates a CA, a server certificate and the listening server
 * for each test. Its handshake() then follows the order client code needs: install the verifier,
 * create the SSL, bind the check, connect, unbind, free. The result is a text, empty for an
 * accepted certificate, which the tests compare with tables of cases.
 */
#include "engine/tls/verifier.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log/log.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::tls {
namespace {

namespace test_support = vexo::engine::test_support;

// openssl s_server on loopback with a certificate of the test CA (for
// "localhost" and 127.0.0.1), one handshake per connection.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("tls_verifier");
    auto made = test_support::make_test_certificates(dir_);
    // Without certificates nothing here can run, so the test is skipped; later setup failures
    // count as failures.
    if (!made) GTEST_SKIP() << made.error();
    auto roots = TrustedRoots::from_pem_file(made->ca);
    ASSERT_TRUE(roots) << roots.error();
    trusted_ = *roots;
    // A store with no anchors: any chain check against it fails, so an accepted handshake proves
    // that the chain was not consulted.
    untrusted_ = std::make_shared<const TrustedRoots>(X509_STORE_new());
    pin_ = pin_of(made->cert);
    ca_ = made->ca;
    cert_ = made->cert;
    port_ = test_support::free_loopback_port();
    server_ = std::make_unique<test_support::PeerProcess>("s_server", dir_);
    const auto openssl = test_support::find_program("openssl").value_or("openssl");
    auto listening = server_->start_listening({openssl, "s_server", "-quiet", "-www", "-accept",
                                               "127.0.0.1:" + std::to_string(port_), "-cert", made->cert.string(),
                                               "-key", made->key.string()},
                                              port_);
    ASSERT_TRUE(listening) << listening.error();
  }

  // Computes the expected pin with the function the verifiers use themselves. A file that cannot
  // be read gives a null certificate, then no digest, then an empty pin.
  static std::string pin_of(const std::filesystem::path& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    auto hex = certificate_sha256_hex(cert);
    X509_free(cert);
    return hex.value_or("");
  }

  // One handshake through `verifier` for `server_name`: empty on success,
  // else the refusal (our text, or OpenSSL's).
  std::string handshake(const TlsVerifier& verifier, const std::string& server_name) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Must come before SSL_new, which copies the verify mode from the context.
    install_verifier(ctx, verifier);
    SSL* ssl = SSL_new(ctx);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      out = "connect failed";
    } else {
      SSL_set_fd(ssl, fd);
      // The server name extension carries DNS names only, so addresses and names such as "bad
      // name!" are sent without it.
      if (classify_server_name(server_name) == ServerNameKind::Dns) SSL_set_tlsext_host_name(ssl, server_name.c_str());
      // Bound before SSL_connect, since verify_callback refuses a connection that has no check.
      ConnectionCheck check(ssl, server_name);
      // ERR_get_error below returns the oldest entry, which must belong to this handshake.
      ERR_clear_error();
      if (SSL_connect(ssl) != 1) {
        // A verifier's own text comes first; it is empty when the refusal came from the chain or
        // name check, and OpenSSL's reason is used.
        out = check.failure();
        if (out.empty()) {
          char text[256];
          ERR_error_string_n(ERR_get_error(), text, sizeof text);
          out = text;
          if (out.empty()) out = "handshake failed";
        }
      }
      // Needed while both objects exist: `check` ends with this block, and the SSL is freed after
      // it.
      check.unbind();
    }
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor to its caller, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path ca_;
  std::filesystem::path cert_;
  TrustedRootsPtr trusted_;
  TrustedRootsPtr untrusted_;
  // Lower-case hex SHA-256 of the server's certificate, the form the default verifier compares
  // exactly.
  std::string pin_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::PeerProcess> server_;
};

// Looked for as a part of OpenSSL's message, which has an error code and library name around it.
constexpr std::string_view kVerifyFailed = "certificate verify failed";

// Crosses pin, skip and roots. Skip accepts an unknown issuer and even another name, but not a
// wrong pin; a right pin without skip does not replace the chain check.
TEST_F(VerifierTest, PinsSkipAndStandardVerification) {
  std::string upper = pin_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // As long as a real pin, so the comparison gets past the length test and looks at the
  // characters.
  const std::string wrong(64, '0');
  struct Case {
    const char* what;
    TlsVerifierPtr verifier;
    std::string name;
    std::string want;  // empty: accepted; else a part of the refusal
  };
  const Case cases[] = {
      {"trusted chain", web_pki_verifier(trusted_), "localhost", ""},
      {"trusted chain, address", web_pki_verifier(trusted_), "127.0.0.1", ""},
      {"another name", web_pki_verifier(trusted_), "other.test", std::string(kVerifyFailed)},
      {"another address", web_pki_verifier(trusted_), "127.0.0.2", std::string(kVerifyFailed)},
      {"unknown issuer", web_pki_verifier(untrusted_), "localhost", std::string(kVerifyFailed)},
      {"unknown issuer, skip", make_default_tls_verifier(std::nullopt, true, untrusted_), "other.test", ""},
      {"pinned, skip", make_default_tls_verifier(pin_, true, untrusted_), "localhost", ""},
      {"pinned, without skip", make_default_tls_verifier(pin_, false, untrusted_), "localhost",
       std::string(kVerifyFailed)},
      {"pinned and trusted", make_default_tls_verifier(pin_, false, trusted_), "localhost", ""},
      {"other pin, skip", make_default_tls_verifier(wrong, true, untrusted_), "localhost",
       "cert hash mismatch: found: " + pin_ + "\nexcept: " + wrong},
      {"other pin, trusted", make_default_tls_verifier(wrong, false, trusted_), "localhost", "cert hash mismatch"},
      {"capital pin, default", make_default_tls_verifier(upper, true, untrusted_), "localhost",
       "cert hash mismatch: found: " + pin_ + "\nexcept: " + upper},
      {"capital pin, browser layer", std::make_shared<UtlsPinnedVerifier>(upper, true, untrusted_), "localhost", ""},
      {"browser layer, other pin", std::make_shared<UtlsPinnedVerifier>(wrong, true, untrusted_), "localhost",
       "cert hash mismatch"},
      {"browser layer, pinned, untrusted", std::make_shared<UtlsPinnedVerifier>(pin_, false, untrusted_), "localhost",
       std::string(kVerifyFailed)},
  };
  for (const auto& c : cases) {
    const std::string got = handshake(*c.verifier, c.name);
    // The empty case needs its own branch: find("") succeeds at position 0 in any text, so a
    // refusal would pass unnoticed.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.what << ": " << got;
    }
  }
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts what is already in the store's list; looking at it does not trigger the bundle's lookup.
int anchors_of(const TrustedRoots& roots) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(roots.store())); }

// Follows one store from creation through its first chain checks, counting its anchors before and
// after.
TEST_F(VerifierTest, BundleReadByTheFirstChainCheck) {
  const auto write = [&](const char* name, const std::string& text) {
    const auto file = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  };
  struct Case {
    const char* what;
    std::filesystem::path bundle;
    bool accepted;
    int anchors;  // in the store once the chain was checked
  };
  // In two.pem the CA comes second, so a count of 2 shows that the whole file was read, not just
  // its first certificate. A missing or malformed bundle leaves 0 anchors and refuses the server.
  const Case cases[] = {
      {"the CA alone", ca_, true, 1},
      {"the CA after another certificate", write("two.pem", read_text(cert_) + read_text(ca_)), true, 2},
      {"no such bundle", dir_ / "absent.pem", false, 0},
      {"not PEM", write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n"), false, 0},
  };
  for (const auto& c : cases) {
    const TrustedRootsPtr roots = TrustedRoots::from_pem_file_on_first_use(c.bundle);
    EXPECT_EQ(anchors_of(*roots), 0) << c.what << ": read before any chain check";
    const auto verifier = web_pki_verifier(roots);
    // The second handshake finds the anchor already in the store.
    for (int round = 0; round < 2; ++round) {
      const std::string got = handshake(*verifier, "localhost");
      EXPECT_EQ(got.empty(), c.accepted) << c.what << ", round " << round << ": " << got;
    }
    // Still the same count after two handshakes: the second did not load the bundle again.
    EXPECT_EQ(anchors_of(*roots), c.anchors) << c.what;
    // Refused in every case, for the name where the CA was loaded and for lack of an anchor where
    // it was not.
    EXPECT_EQ(handshake(*verifier, "other.test").empty(), false) << c.what << ": another name";
  }
}

// Only a name that cannot be checked escapes the name check, and only once its chain is trusted.
TEST_F(VerifierTest, HostnameLessVerifier) {
  const std::string warning = "skipping TLS cert name verification for server name: ";
  struct Case {
    const char* what;
    TrustedRootsPtr roots;
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"a name the check cannot take", trusted_, "bad name!", true},
      {"valid for the name", trusted_, "localhost", true},
      {"valid only for another host", trusted_, "other.test", false},
      {"unknown issuer, name unchecked", untrusted_, "bad name!", false},
  };
  for (const auto& c : cases) {
    // One sink per case, so that a warning from an earlier case is not counted.
    log::CaptureSink logs;
    NoHostnameTlsVerifier verifier(c.roots);
    const std::string got = handshake(verifier, c.name);
    EXPECT_EQ(got.empty(), c.accepted) << c.what << ": " << got;
    // The warning comes after the chain check, so "bad name!" with an unknown issuer is refused
    // without one.
    const bool warned = c.accepted && classify_server_name(c.name) == ServerNameKind::Unsupported;
    // Compares both ways: a warning where none is due fails as well.
    EXPECT_EQ(logs.contains(warning + c.name), warned) << c.what;
  }
}

TEST(ServerName, Kinds) {
  struct Case {
    const char* name;
    ServerNameKind want;
  };
  // The refused names each break one rule: empty, a leading '-', an empty label between two dots,
  // a space and '!', and bytes outside ASCII.
  const Case cases[] = {
      {"example.com", ServerNameKind::Dns},
      {"a_b.example.", ServerNameKind::Dns},
      {"127.0.0.1", ServerNameKind::Ip},
      {"[::1]", ServerNameKind::Ip},
      {"::1", ServerNameKind::Ip},
      {"", ServerNameKind::Unsupported},
      {"-a.example", ServerNameKind::Unsupported},
      {"a..b", ServerNameKind::Unsupported},
      {"bad name!", ServerNameKind::Unsupported},
      {"\xc3\xa9.example", ServerNameKind::Unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_server_name(c.name), c.want) << c.name;
  // The two sides of the label limit: 64 characters are too many, 63 still pass.
  EXPECT_FALSE(is_dns_name(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(is_dns_name(std::string(63, 'a') + ".example"));
}

}  // namespace
}  // namespace vexo::engine::tls
