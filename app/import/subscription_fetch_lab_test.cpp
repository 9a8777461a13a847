// Subscription fetches through the built core against nginx on loopback:
// the bodies, the HTTP failures, HTTPS with the test CA, and the headers
// the fetch sends with and without the device identity.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <set>
#include <string>
#include <vector>

#include "app/import/import_test_support.hpp"
#include "app/import/subscription_fetch.hpp"
#include "app/import/subscription_lab_test_support.hpp"

namespace vexo::app::imports {
namespace {

using import_testing::ScriptedSecureStorage;

// Documentation addresses: the fetch never connects to the servers, and a
// provider's loopback entries are read as notices, not servers.
const std::string kLinkList =
    "trojan://lab-password@192.0.2.11:443?sni=localhost#First\n"
    "trojan://lab-password@192.0.2.12:443?sni=localhost#Second\n";
const std::string kClashBody =
    "proxies:\n"
    "  - {name: Alpha, type: ss, server: 192.0.2.13, port: 8388, cipher: aes-256-gcm, password: lab-password}\n"
    "  - {name: Beta, type: ss, server: 192.0.2.14, port: 8388, cipher: aes-256-gcm, password: lab-password}\n";

class SubscriptionFetchLab : public ::testing::Test {
 protected:
  void SetUp() override {
    import_testing::ensureApp();
    if (auto why = lab.start(); !why.empty()) GTEST_SKIP() << why;
    lab.serve("list.txt", kLinkList);
    lab.serve("clash.yaml", kClashBody);
  }

  static Subscription subscription(const std::string& id, bool sendDeviceId) {
    Subscription s;
    s.id = id;
    s.displayName = id;
    s.sendDeviceId = sendDeviceId;
    return s;
  }

  lab::SubscriptionLab lab;
  std::shared_ptr<ScriptedSecureStorage> storage = std::make_shared<ScriptedSecureStorage>();
};

TEST_F(SubscriptionFetchLab, LinkListAndClashBodiesOverHttpAndHttps) {
  struct Case {
    std::string url;
    SubBodyKind kind;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {lab.http("list.txt"), SubBodyKind::uriList, {"First", "Second"}},
      {lab.https("list.txt"), SubBodyKind::uriList, {"First", "Second"}},
      {lab.https("clash.yaml"), SubBodyKind::clashYaml, {"Alpha", "Beta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto fetched = fetchAndClassify(lab.api(), c.url, std::nullopt, std::nullopt);
    import_testing::settle(fetched);
    ASSERT_FALSE(fetched.failed()) << shell::errorText(fetched.error());
    EXPECT_EQ(fetched.get().bodyKind, c.kind);
    std::vector<std::string> names;
    for (const auto& s : fetched.get().servers) {
      names.push_back(s.name);
      EXPECT_FALSE(s.content.empty());
    }
    EXPECT_EQ(names, c.names);
    for (const auto& k : fetched.get().skipped)
      ADD_FAILURE() << "skipped " << k.name << ": " << k.code << " " << k.detail;
  }
}

TEST_F(SubscriptionFetchLab, NotFoundCarriesItsStatusAndBusyIsAnotherFailure) {
  const auto missing = fetchAndClassify(lab.api(), lab.https("missing.txt"), std::nullopt, std::nullopt);
  const auto busy = fetchAndClassify(lab.api(), lab.http("busy"), std::nullopt, std::nullopt);
  import_testing::settle(missing);
  import_testing::settle(busy);
  ASSERT_TRUE(missing.failed());
  ASSERT_TRUE(busy.failed());
  const auto statusOf = [](const std::exception_ptr& e) -> std::optional<std::uint16_t> {
    try {
      std::rethrow_exception(e);
    } catch (const bridge::WgErrorException& w) {
      if (const auto* s = std::get_if<bridge::WgError::SubscriptionHttpStatus>(&w.error().value)) return s->field0;
    } catch (...) {
    }
    return std::nullopt;
  };
  EXPECT_EQ(statusOf(missing.error()), 404);
  EXPECT_NE(statusOf(busy.error()), std::optional<std::uint16_t>(404));
  const auto lines = lab.waitForAccessLines(2);
  std::multiset<std::string> statuses;
  for (const auto& l : lines) statuses.insert(l.status);
  EXPECT_TRUE(statuses.contains("404"));
  EXPECT_TRUE(statuses.contains("503"));
}

TEST_F(SubscriptionFetchLab, TheDeviceIdentityIsSentOnlyWhenSwitchedOn) {
  SubscriptionIdentity identity(storage);
  const std::string url = lab.https("list.txt");
  const auto plain = fetchSubscriptionWithIdentity(lab.api(), identity, subscription("s", false), url);
  import_testing::settle(plain);
  ASSERT_FALSE(plain.failed()) << shell::errorText(plain.error());
  auto lines = lab.waitForAccessLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].userAgent, "v2rayNG/1.9.5");
  EXPECT_EQ(lines[0].hwid, "-");
  EXPECT_EQ(lines[0].deviceOs, "-");
  EXPECT_FALSE(storage->entries.contains(std::string(kDeviceSecretKey)));

  const auto withId = fetchSubscriptionWithIdentity(lab.api(), identity, subscription("s", true), url);
  import_testing::settle(withId);
  ASSERT_FALSE(withId.failed()) << shell::errorText(withId.error());
  lines = lab.waitForAccessLines(2);
  ASSERT_EQ(lines.size(), 2u);
  const QByteArray secret = QByteArray::fromBase64(
      QByteArray::fromStdString(storage->entries.at(std::string(kDeviceSecretKey))));
  EXPECT_EQ(lines[1].hwid, deviceIdFor(secret, url));
  EXPECT_EQ(lines[1].hwid.size(), 32u);
  EXPECT_EQ(lines[1].deviceOs, "Windows");
  EXPECT_EQ(lines[1].userAgent, "v2rayNG/1.9.5");
}

// The platform store answers on a later turn of the loop, so while one read
// waits the other fetches' starts run.
class WaitingSecureStorage final : public uikit::SecureStorage {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    return inner.read(key);
  }
  std::expected<void, std::string> write(const std::string& key, const std::string& value) override {
    return inner.write(key, value);
  }
  std::expected<void, std::string> remove(const std::string& key) override { return inner.remove(key); }
  ScriptedSecureStorage inner;
};

TEST_F(SubscriptionFetchLab, ThreeFirstFetchesOfOneHostSendOneId) {
  auto waiting = std::make_shared<WaitingSecureStorage>();
  SubscriptionIdentity identity(waiting);
  std::vector<bridge::Future<SubscriptionFetchResult>> fetches;
  for (const char* path : {"list.txt?a", "list.txt?b", "clash.yaml"}) {
    QTimer::singleShot(0, [&, path] {
      fetches.push_back(fetchSubscriptionWithIdentity(lab.api(), identity, subscription(path, true), lab.https(path)));
    });
  }
  ASSERT_TRUE(testing::runUntil([&] {
    return fetches.size() == 3 && std::all_of(fetches.begin(), fetches.end(), [](const auto& f) { return f.ready(); });
  }));
  for (const auto& f : fetches) EXPECT_FALSE(f.failed()) << shell::errorText(f.error());
  EXPECT_EQ(waiting->inner.writes, 1);
  const auto lines = lab.waitForAccessLines(3);
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> ids;
  for (const auto& l : lines) ids.insert(l.hwid);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_NE(*ids.begin(), "-");
}

}  // namespace
}  // namespace vexo::app::imports
