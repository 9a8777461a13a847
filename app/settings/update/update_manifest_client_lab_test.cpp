// The manifest client against nginx on loopback over HTTPS with a test CA
// (trusted as the shipped root), both sources at IP-literal and "localhost"
// hosts, and the built vexo_engine's mixed port as the tunnel's local proxy:
// the manifest host there is a name only the engine's name server (dnsmasq
// on loopback) knows, so the direct request fails and the proxied one
// reaches nginx.
#include <gtest/gtest.h>

#include <QFile>

#include <cstring>
#include <filesystem>
#include <memory>

#include "app/routing/region_trace.hpp"
#include "app/settings/update/update_sources.hpp"
#include "app/testing/qt_test_app.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::app::settings {
namespace {

namespace ts = engine::test_support;
namespace fs = std::filesystem;

// The same name must appear in the certificate, in dnsmasq's address rule and in labHostQuery(),
// which spells its labels out by hand, so a new name has to be changed in both places.
constexpr char kLabHost[] = "updates.lab.test";
// An A query for the lab host, dnsmasq's readiness probe.
std::vector<std::uint8_t> labHostQuery() {
  // The twelve-byte DNS header: query id 0x1234, the recursion-desired flag, one question and no
  // other records.
  std::vector<std::uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"updates", "lab", "test"}) {
    // A DNS name is a run of labels, a length byte before the characters and no terminator:
    // "updates" goes in as 7 and its seven letters.
    q.push_back(static_cast<std::uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  // The zero byte ends the name; type 1 (A) and class 1 (IN) follow as two-byte big-endian
  // numbers.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// It has a schema but no builds or releases, and a fetch still succeeds with it: these tests cover
// the delivery of the text, not its reading by UpdateManifest::parse.
constexpr char kManifest[] = R"({"schema":1,"note":"lab"})";

// The tests share one scratch directory, certificate and nginx, made once for the suite. A setup
// step that fails leaves its reason in why_, and SetUp() then skips the tests instead of failing
// them.
class ManifestClientLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(ts::make_scratch_dir("update-manifest-lab"));
    auto made = ts::make_test_certificates(*dir_);
    if (!made) {
      why_ = made.error();
      return;
    }
    // The certificate names the lab host too, for the proxied request.
    auto certificates = ts::reissue_test_certificate(*made, *dir_, "lab.pem",
                                                     std::string("DNS:localhost,DNS:") + kLabHost + ",IP:127.0.0.1");
    if (!certificates) {
      why_ = certificates.error();
      return;
    }
    nginx_ = new ts::Nginx(*dir_, *certificates);
    // $server_port keeps the absolute redirects on nginx's own port. /chain/N takes N redirects to
    // reach the manifest: /chain/5 goes over 4, 3, 2 and 1 to /final/v1.json, which makes five.
    nginx_->add_https_config(
        "  absolute_redirect off;\n"
        "  location = /proj/releases/latest/download/v1.json { return 302 https://localhost:$server_port/hop; }\n"
        "  location = /hop { return 301 https://127.0.0.1:$server_port/final/v1.json; }\n"
        "  location = /site-redirect/update/v1.json { return 302 /final/v1.json; }\n"
        "  location = /outside { return 302 https://127.0.0.2:$server_port/final/v1.json; }\n"
        "  location = /downgrade { return 302 http://127.0.0.1:$server_port/final/v1.json; }\n"
        "  location = /chain/6 { return 302 /chain/5; }\n"
        "  location = /chain/5 { return 302 /chain/4; }\n"
        "  location = /chain/4 { return 302 /chain/3; }\n"
        "  location = /chain/3 { return 302 /chain/2; }\n"
        "  location = /chain/2 { return 302 /chain/1; }\n"
        "  location = /chain/1 { return 302 /final/v1.json; }\n");
    if (auto started = nginx_->start(); !started) {
      why_ = started.error();
      return;
    }
    fs::create_directories(nginx_->root() / "final");
    fs::create_directories(nginx_->root() / "site/update");
    nginx_->serve("final/v1.json", kManifest);
    nginx_->serve("site/update/v1.json", kManifest);
    nginx_->serve("page.html", "<html><body>Service unavailable</body></html>");
    // This file and the next stand on the two sides of the size limit: exactly kManifestByteLimit
    // bytes, then one byte more.
    nginx_->serve("exact.json", std::string(static_cast<std::size_t>(kManifestByteLimit), 'a'));
    nginx_->serve("over.json", std::string(static_cast<std::size_t>(kManifestByteLimit) + 1, 'a'));
    // 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF next; 0x28 is "(",
    // so the text is not UTF-8 although its brackets and quotes are in order.
    nginx_->serve("bad-utf8.json", "{\"schema\":1,\"x\":\"\xC3\x28\"}");
    QFile ca(QString::fromStdString(nginx_->ca().string()));
    ca.open(QIODevice::ReadOnly);
    // This replaces the trusted root for the whole process, so TearDownTestSuite() has to reset
    // it.
    routing::setShippedTraceRootPem(ca.readAll());
  }

  static void TearDownTestSuite() {
    routing::setShippedTraceRootPem(std::nullopt);
    // nginx goes before the directory that holds its files. After an early return from setup
    // either pointer may still be null, which delete accepts and the check below covers.
    delete nginx_;
    nginx_ = nullptr;
    std::error_code ignored;
    if (dir_ != nullptr) fs::remove_all(*dir_, ignored);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    testing::ensureQtApp();
  }

  // The port is nginx's whatever the host, so a name such as kLabHost still leads to this server
  // once something resolves it to 127.0.0.1.
  static QUrl at(const std::string& path, const std::string& host = "127.0.0.1") {
    return QUrl(QString::fromStdString("https://" + host + ":" + std::to_string(nginx_->https_port()) + path));
  }
  // A loopback port nobody listens on.
  static QUrl refused() {
    return QUrl(QString::fromStdString("https://127.0.0.1:" + std::to_string(ts::free_loopback_port()) + "/v1.json"));
  }

  // The redirect host list keeps its default here, and such a source follows no redirect, not even
  // one within its own host.
  static UpdateSource site(const QUrl& link) {
    UpdateSource s;
    s.manifestLink = link;
    s.productSite = true;
    return s;
  }
  static UpdateSource release(const QUrl& link) {
    UpdateSource s;
    s.manifestLink = link;
    s.allowedRedirectHosts = {"127.0.0.1", "localhost"};
    return s;
  }

  // Runs the Qt event loop until the future is ready. After a timeout the expectation has already
  // failed, and a network failure is returned so that get() is not called on an unfinished future.
  static ManifestFetchResult settle(bridge::Future<ManifestFetchResult> f) {
    EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
    return f.ready() ? f.get() : ManifestFetchResult(FetchFailure::network);
  }
  // Folds both outcomes into one string, so a failed comparison prints the name of the failure
  // that came instead.
  static std::string failure(const ManifestFetchResult& r) {
    const auto* f = std::get_if<FetchFailure>(&r);
    return f == nullptr ? "success" : fetchFailureName(*f);
  }

  static inline fs::path* dir_ = nullptr;
  static inline ts::Nginx* nginx_ = nullptr;
  static inline std::string why_;
};

TEST_F(ManifestClientLab, EachSourceGivesItsManifest) {
  const UpdateSource product = site(at("/site/update/v1.json"));
  const UpdateSource code = release(at("/proj/releases/latest/download/v1.json"));

  // Both sources would answer, so the productSite flag proves that the first in the list is taken.
  const auto first = settle(UpdateManifestClient({product, code}).fetch());
  ASSERT_EQ(failure(first), "success");
  EXPECT_EQ(std::get<ManifestFetched>(first).text, kManifest);
  EXPECT_TRUE(std::get<ManifestFetched>(first).source.productSite);

  // The product site unreachable: the release, behind two allowed
  // redirects (to "localhost", then back to 127.0.0.1), answers.
  const auto second = settle(UpdateManifestClient({site(refused()), code}).fetch());
  ASSERT_EQ(failure(second), "success");
  EXPECT_EQ(std::get<ManifestFetched>(second).text, kManifest);
  EXPECT_FALSE(std::get<ManifestFetched>(second).source.productSite);

  // The product site follows no redirect: the next source is asked.
  const auto third = settle(UpdateManifestClient({site(at("/site-redirect/update/v1.json")), code}).fetch());
  ASSERT_EQ(failure(third), "success");
  EXPECT_FALSE(std::get<ManifestFetched>(third).source.productSite);
}

TEST_F(ManifestClientLab, OneRequestsOutcomes) {
  // get() is handed its source directly, so the client needs no list, and one request is seen
  // without the fallback to a next source.
  const UpdateManifestClient client({});
  // Five redirects are followed and a sixth is a network failure, as are a redirect to an unlisted
  // host and one from https to http. A 404 and a body that is not UTF-8 both count as server
  // failures.
  const std::pair<std::string, std::string> cases[] = {
      {"/exact.json", "success"}, {"/over.json", "tooLarge"}, {"/chain/5", "success"},     {"/chain/6", "network"},
      {"/outside", "network"},    {"/downgrade", "network"},  {"/missing.json", "server"}, {"/bad-utf8.json", "server"},
  };
  for (const auto& [path, outcome] : cases) {
    const auto r = settle(client.get(release(at(path)), "DIRECT"));
    EXPECT_EQ(failure(r), outcome) << path;
    // std::get throws on the other alternative, so the size is read only after a success.
    if (path == "/exact.json" && outcome == failure(r)) {
      EXPECT_EQ(std::get<ManifestFetched>(r).text.size(), static_cast<std::size_t>(kManifestByteLimit));
    }
  }
}

TEST_F(ManifestClientLab, ServerFailureStopsAndAPageIsKeptWhenNothingBetterComes) {
  const UpdateSource code = release(at("/proj/releases/latest/download/v1.json"));
  // The second source would succeed, yet the 404 of the first ends the fetch; a refused
  // connection, in contrast, moves on to the next source.
  EXPECT_EQ(failure(settle(UpdateManifestClient({site(at("/missing.json")), code}).fetch())), "server");

  // An HTML page is no manifest, but with the second source refused it is all there is, and the
  // caller gets its text as a success.
  const auto page = settle(UpdateManifestClient({site(at("/page.html")), release(refused())}).fetch());
  ASSERT_EQ(failure(page), "success");
  EXPECT_NE(std::get<ManifestFetched>(page).text.find("Service unavailable"), std::string::npos);
  EXPECT_TRUE(std::get<ManifestFetched>(page).source.productSite);

  // A page first, a manifest next: the manifest wins.
  const auto better = settle(UpdateManifestClient({site(at("/page.html")), code}).fetch());
  ASSERT_EQ(failure(better), "success");
  EXPECT_EQ(std::get<ManifestFetched>(better).text, kManifest);
}

TEST_F(ManifestClientLab, FailedDirectRequestGoesThroughTheTunnelsPort) {
  const fs::path engine(VEXO_ENGINE_BINARY);
  if (!fs::exists(engine)) GTEST_SKIP() << "vexo_engine is not built";
  const ts::DnsmasqPeer dns({std::string("--address=/") + kLabHost + "/127.0.0.1"}, labHostQuery());
  if (dns.port() == 0) GTEST_SKIP() << dns.why();
  const std::uint16_t port = ts::free_loopback_port();
  const fs::path yaml = *dir_ / "engine.yaml";
  // MATCH,DIRECT makes the engine connect by itself, after resolving the name through the one name
  // server listed, dnsmasq.
  ts::write_text(yaml, "mixed-port: " + std::to_string(port) +
                           "\nallow-lan: false\nbind-address: 127.0.0.1\nmode: rule\nlog-level: info\n"
                           "dns:\n  enable: true\n  nameserver:\n    - udp://127.0.0.1:" +
                           std::to_string(dns.port()) + "\nrules:\n  - MATCH,DIRECT\n");
  ts::PeerProcess process("vexo_engine", *dir_);
  auto listening = process.start_listening({engine.string(), yaml.string()}, port);
  ASSERT_TRUE(listening) << listening.error();

  const UpdateSource named = site(at("/site/update/v1.json", kLabHost));
  // Without a tunnel the name does not resolve.
  EXPECT_EQ(failure(settle(UpdateManifestClient({named}).fetch())), "network");
  // A port function that returns nothing means there is no tunnel, and the outcome is the same as
  // with no function at all.
  EXPECT_EQ(failure(settle(UpdateManifestClient({named}, [] { return std::optional<int>(); }).fetch())), "network");

  // The direct request fails as before; now the engine's port is known, and the request is
  // repeated through it. On failure the engine's error output is shown.
  const auto proxied = settle(UpdateManifestClient({named}, [port] { return std::optional<int>(port); }).fetch());
  ASSERT_EQ(failure(proxied), "success") << ts::read_text(*dir_ / "vexo_engine.err");
  EXPECT_EQ(std::get<ManifestFetched>(proxied).text, kManifest);
}

}  // namespace
}  // namespace vexo::app::settings
