// The device identity, the fetch through the core and the answer's
// classification.
#include "app/import/subscription_fetch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/common/values.hpp"
#include "app/import/import_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/tunnels/store/refresh_plan.hpp"

namespace vexo::app::imports {
namespace {

using import_testing::ScriptedSecureStorage;
using import_testing::settled;
namespace id = bridge::id;

// Bytes 0..31, as base64.
const std::string kFixedSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

QByteArray fixedSecret() { return QByteArray::fromBase64(QByteArray::fromStdString(kFixedSecret)); }

TEST(DeviceIdentity, OneIdPerSchemeHostAndPort) {
  // HMAC-SHA-256 under bytes 0..31, first 16 bytes in hex.
  const std::string https443 = "d7af02d8a98a66c90071f606f1c2edd6";
  const std::map<std::string, std::string> cases = {
      {"https://sub.example.com/path?token=1", https443},
      {"  https://SUB.Example.COM:443/other  ", https443},
      {"HTTPS://sub.example.com", https443},
      {"http://sub.example.com/path", "1fe3703eddcb2bbf51a719f8a7935771"},
      {"https://sub.example.com:8443/x", "ee74af1c1d302eb88cdd3e5a610e1b5e"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(deviceIdFor(fixedSecret(), url), expected);
  }
  EXPECT_EQ(deviceIdentityOrigin("ftp://files.example/a"), "ftp://files.example:0");
  for (const char* bad : {"", "not an address", "https://", "/relative/path"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(deviceIdentityOrigin(bad), std::invalid_argument);
  }
}

class DeviceSecretTest : public ::testing::Test {
 protected:
  void SetUp() override { import_testing::ensureApp(); }
  std::shared_ptr<ScriptedSecureStorage> storage = std::make_shared<ScriptedSecureStorage>();
};

TEST_F(DeviceSecretTest, MadeOnlyWhenAbsentOrUnusable) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true},
      {"16 bytes", "AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"not base64", "!!not base64!!", true},
      {"32 bytes", kFixedSecret, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage->entries.clear();
    storage->writes = 0;
    if (c.stored) storage->entries[std::string(kDeviceSecretKey)] = *c.stored;
    SubscriptionIdentity identity(storage);
    const QByteArray secret = settled(identity.deviceSecret());
    EXPECT_EQ(secret.size(), kDeviceSecretBytes);
    EXPECT_EQ(storage->writes, c.replaced ? 1 : 0);
    const std::string kept = storage->entries.at(std::string(kDeviceSecretKey));
    EXPECT_EQ(kept.size(), 44u);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(kept)), secret);
    if (!c.replaced) {
      EXPECT_EQ(settled(identity.deviceIdentityFor("https://sub.example.com/x")).device_id,
                "d7af02d8a98a66c90071f606f1c2edd6");
    }
  }
}

TEST_F(DeviceSecretTest, AFailedReadFailsAndKeepsTheStoredSecret) {
  storage->entries[std::string(kDeviceSecretKey)] = kFixedSecret;
  storage->failReads = "secure storage read: no answer in time";
  SubscriptionIdentity identity(storage);
  const auto asked = identity.deviceIdentityFor("https://sub.example.com/");
  import_testing::settle(asked);
  ASSERT_TRUE(asked.failed());
  EXPECT_THROW(std::rethrow_exception(asked.error()), common::SecretStoreUnavailable);
  EXPECT_EQ(storage->writes, 0);
  EXPECT_EQ(storage->entries.at(std::string(kDeviceSecretKey)), kFixedSecret);
}

TEST_F(DeviceSecretTest, OverlappingFirstUsesAgreeOnOneSecret) {
  // While the first read waits for the store, two more fetches ask.
  SubscriptionIdentity first(storage);
  SubscriptionIdentity second(storage);
  std::vector<bridge::Future<QByteArray>> later;
  storage->onRead = [&] {
    later.push_back(second.deviceSecret());
    later.push_back(first.deviceSecret());
  };
  const QByteArray secret = settled(first.deviceSecret());
  ASSERT_EQ(later.size(), 2u);
  for (const auto& f : later) EXPECT_EQ(settled(f), secret);
  EXPECT_EQ(storage->writes, 1);
  // Afterwards every use reads the store again and finds that secret.
  EXPECT_EQ(settled(second.deviceSecret()), secret);
  EXPECT_EQ(storage->writes, 1);
}

TEST_F(DeviceSecretTest, AnUnparsableAddressFailsBeforeTheStore) {
  SubscriptionIdentity identity(storage);
  const auto asked = identity.deviceIdentityFor("no address");
  import_testing::settle(asked);
  EXPECT_TRUE(asked.failed());
  EXPECT_EQ(storage->reads, 0);
}

TEST(FetchClassification, MapsEveryField) {
  bridge::FetchedSubscription f;
  f.body_kind = bridge::BodyKind::clashYaml;
  f.entries = {{"vless://a#A", "A", "{name: A}", "ep-a"}, {"ss://b", "B", "{name: B}", ""}};
  f.usage = bridge::SubscriptionUsage{10, 20, 30, 1800000000};
  f.title = "Title";
  f.update_interval = 12;
  f.web_page_url = "https://provider.example/";
  f.skipped = {{"bad", "second text", "unsupported", "kcp"}};
  f.telegram_proxies = {{bridge::TelegramProxyKind::socks, "tg.example", 1080, "tg", "tg://socks?server=tg.example"}};
  f.device_limit = bridge::DeviceLimit::limitReached;
  f.device_limit_text = "too many";
  f.routing = bridge::SubscriptionRouting{"R", "rules: []", 42, "fp", "https://geo.example/site.dat", std::nullopt, 2};
  f.notice = "hello";
  f.body_note = bridge::BodyNote::tooComplex;
  f.server_groups = {{"g", "Group", {"vless://a#A", "vless://a#A", "ss://b"}}};

  const SubscriptionFetchResult r = classifyFetchedSubscription(f);
  EXPECT_EQ(r.bodyKind, SubBodyKind::clashYaml);
  EXPECT_EQ(r.servers, (std::vector<FetchedServer>{{"vless://a#A", "A", "{name: A}", "ep-a"},
                                                   {"ss://b", "B", "{name: B}", std::nullopt}}));
  EXPECT_EQ(r.quota, (SubscriptionQuota{10, 20, 30, 1800000000}));
  EXPECT_EQ(r.serverTitle, "Title");
  EXPECT_EQ(r.serverUpdateIntervalHours, 12);
  EXPECT_EQ(r.webPageUrl, "https://provider.example/");
  EXPECT_EQ(r.skipped, (std::vector<SkippedServer>{{"bad", "unsupported", "kcp"}}));
  ASSERT_EQ(r.telegramProxies.size(), 1u);
  EXPECT_EQ(r.telegramProxies[0].proxy, (TelegramProxy{TelegramProxyKind::socks, "tg.example", 1080, "tg"}));
  EXPECT_EQ(r.telegramProxies[0].link, "tg://socks?server=tg.example");
  EXPECT_EQ(r.deviceNote, SubDeviceLimit::limitReached);
  EXPECT_EQ(r.deviceLimitAnnounce, "too many");
  ASSERT_TRUE(r.routingProfile);
  EXPECT_EQ(r.routingProfile->seen(), (SeenRoutingProfile{42, "fp"}));
  EXPECT_EQ(r.routingProfile->droppedFields, 2);
  EXPECT_EQ(r.providerMessage, "hello");
  EXPECT_EQ(r.bodyProblem, SubBodyNote::tooComplex);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].memberItemKeys,
            (std::vector<std::string>{tunnels::itemKeyForLink(std::string_view("vless://a#A")),
                                      tunnels::itemKeyForLink(std::string_view("ss://b"))}));
}

TEST(FetchClassification, EmptyAnswer) {
  const SubscriptionFetchResult r = classifyFetchedSubscription({});
  EXPECT_EQ(r, SubscriptionFetchResult{});
}

// The arguments of the last fetch: address, user agent, device id (none
// when no identity was sent).
std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> lastFetch(
    const testing::FakeCoreApi& core, std::int32_t fn) {
  const auto bytes = core.lastArgBytes(fn);
  bridge::Decoder d(bytes);
  auto url = bridge::read_value<std::string>(d);
  auto ua = bridge::read_value<std::optional<std::string>>(d);
  std::optional<std::string> device;
  if (bridge::read_value<bool>(d)) {
    device = bridge::read_value<std::string>(d);
    EXPECT_EQ(bridge::read_value<std::string>(d), "Windows");
  }
  return {url, ua, device};
}

TEST(SubscriptionFetch, SendsTheIdentityOnlyWhenAsked) {
  import_testing::ensureApp();
  testing::FakeCoreApi core;
  bridge::FetchedSubscription answer;
  answer.title = "T";
  core.answer(id::fetch_subscription, answer);
  core.answer(id::fetch_subscription_past_zavira, answer);
  auto storage = std::make_shared<ScriptedSecureStorage>();
  storage->entries[std::string(kDeviceSecretKey)] = kFixedSecret;
  SubscriptionIdentity identity(storage);

  Subscription s;
  s.id = "s";
  s.displayName = "S";
  s.ua = "clash.meta";
  const std::string url = "https://sub.example.com/t/abc";
  EXPECT_EQ(settled(fetchSubscriptionWithIdentity(core.api(), identity, s, url)).serverTitle, "T");
  EXPECT_EQ(lastFetch(core, id::fetch_subscription),
            std::make_tuple(url, std::optional<std::string>("clash.meta"), std::optional<std::string>()));
  EXPECT_EQ(storage->reads, 0);

  s.sendDeviceId = true;
  s.ua.reset();
  settled(fetchSubscriptionWithIdentity(core.api(), identity, s, url, /*pastZavira=*/true));
  EXPECT_EQ(core.calls(id::fetch_subscription), 1);
  EXPECT_EQ(core.calls(id::fetch_subscription_past_zavira), 1);
  EXPECT_EQ(lastFetch(core, id::fetch_subscription_past_zavira),
            std::make_tuple(url, std::optional<std::string>(),
                            std::optional<std::string>("d7af02d8a98a66c90071f606f1c2edd6")));
}

TEST(SubscriptionFetch, TheCoresFailurePassesUnchanged) {
  import_testing::ensureApp();
  testing::FakeCoreApi core;
  core.fail(id::fetch_subscription, bridge::WgError{bridge::WgError::SubscriptionHttpStatus{404}});
  auto fetched = fetchAndClassify(core.api(), "https://sub.example.com/x", std::nullopt, std::nullopt);
  import_testing::settle(fetched);
  ASSERT_TRUE(fetched.failed());
  try {
    std::rethrow_exception(fetched.error());
  } catch (const bridge::WgErrorException& e) {
    EXPECT_EQ(e.error(), (bridge::WgError{bridge::WgError::SubscriptionHttpStatus{404}}));
  }
}

}  // namespace
}  // namespace vexo::app::imports
