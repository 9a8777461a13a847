// The region trace client against nginx on loopback over HTTPS with a test
// CA: a 200 gives the text, other statuses, redirects and long bodies give
// none, an untrusted certificate and a closed port fail by kind.

#include "app/routing/region_trace.hpp"

#include <gtest/gtest.h>

#include <QFile>

#include <memory>
#include <string>

#include "app/routing/region_detector.hpp"
#include "app/testing/qt_test_app.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::app::routing {
namespace {

namespace ts = engine::test_support;
using namespace std::chrono_literals;

class RegionTraceNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = std::make_unique<ts::ScratchDir>("region-trace");
    nginx = std::make_unique<ts::Nginx>(scratch->path());
    nginx->add_https_config(
        "location = /moved/cdn-cgi/trace { return 302 /cdn-cgi/trace; }\n"
        "location = /empty/cdn-cgi/trace { return 204; }\n"
        "location = /gone/cdn-cgi/trace { return 404; }\n"
        "location = /agent { return 200 \"ua=$http_user_agent\"; }\n");
    if (auto started = nginx->start(); !started) {
      skipWhy = started.error();
      return;
    }
    std::filesystem::create_directories(nginx->root() / "cdn-cgi");
    std::filesystem::create_directories(nginx->root() / "big" / "cdn-cgi");
    std::filesystem::create_directories(nginx->root() / "exact" / "cdn-cgi");
    nginx->serve("cdn-cgi/trace", "fl=1\nip=203.0.113.9\nloc=DE\n");
    nginx->serve("big/cdn-cgi/trace", "ip=203.0.113.9\n" + std::string(kTraceBodyLimit, 'x'));
    nginx->serve("exact/cdn-cgi/trace", "ip=203.0.113.9\n" + std::string(kTraceBodyLimit - 15, 'x'));
  }
  static void TearDownTestSuite() {
    nginx.reset();  // stops the peer before its folder goes
    scratch.reset();
    skipWhy.reset();
  }
  void SetUp() override {
    testing::ensureQtApp();
    if (skipWhy) GTEST_SKIP() << *skipWhy;
    QFile ca(QString::fromStdString(nginx->ca().string()));
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    setShippedTraceRootPem(ca.readAll());
  }
  void TearDown() override {
    setShippedTraceRootPem(std::nullopt);
    setTraceEndpoint(std::nullopt);
  }

  static bridge::Future<std::optional<std::string>> fetch(const std::string& path) {
    return fetchTraceText(5s, QUrl(QString::fromStdString(nginx->https(path))));
  }
  static void settle(const bridge::Future<std::optional<std::string>>& f) {
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  }

  static inline std::unique_ptr<ts::ScratchDir> scratch;
  static inline std::unique_ptr<ts::Nginx> nginx;
  static inline std::optional<std::string> skipWhy;
};

TEST_F(RegionTraceNginxTest, ATwoHundredGivesTheTextAndItsAddress) {
  // The shipped root stands in for the test CA; the endpoint is a setting.
  setTraceEndpoint(QUrl(QString::fromStdString(nginx->https("cdn-cgi/trace"))));
  auto text = fetchTraceText();
  settle(text);
  ASSERT_FALSE(text.failed());
  ASSERT_TRUE(text.get());
  EXPECT_EQ(parseTraceAddress(text.get()), "203.0.113.9");
  auto exact = fetch("exact/cdn-cgi/trace");
  settle(exact);
  ASSERT_TRUE(exact.get());
  EXPECT_EQ(exact.get()->size(), kTraceBodyLimit);
  auto agent = fetch("agent");
  settle(agent);
  // No User-Agent of ours: Qt's HTTP layer always adds its generic one.
  EXPECT_EQ(agent.get(), "ua=Mozilla/5.0");
}

TEST_F(RegionTraceNginxTest, OtherStatusesRedirectsAndLongBodiesGiveNone) {
  for (const char* path : {"moved/cdn-cgi/trace", "empty/cdn-cgi/trace", "gone/cdn-cgi/trace", "big/cdn-cgi/trace"}) {
    auto text = fetch(path);
    settle(text);
    ASSERT_FALSE(text.failed()) << path;
    EXPECT_EQ(text.get(), std::nullopt) << path;
  }
}

TEST_F(RegionTraceNginxTest, AnUntrustedCertificateIsATlsErrorAndAClosedPortANetworkError) {
  setShippedTraceRootPem(QByteArray());  // only the system's roots: the test CA is not among them
  auto untrusted = fetch("cdn-cgi/trace");
  settle(untrusted);
  ASSERT_TRUE(untrusted.failed());
  EXPECT_EQ(traceFailureKind(untrusted.error()), "tls error");

  const std::uint16_t closed = ts::free_loopback_port();
  auto refused = fetchTraceText(5s, QUrl(QString("https://127.0.0.1:%1/cdn-cgi/trace").arg(closed)));
  settle(refused);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(traceFailureKind(refused.error()), "network error");
}

}  // namespace
}  // namespace vexo::app::routing
