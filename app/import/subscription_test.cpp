// The subscription record, "subscriptions.json" and its secure-store keys.
#include "app/import/subscription.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/values.hpp"
#include "app/import/import_test_support.hpp"

namespace vexo::app::imports {
namespace {

using Json = nlohmann::ordered_json;
using import_testing::ScriptedSecureStorage;
using import_testing::settled;

Subscription::Changes renamed(std::string name) {
  Subscription::Changes c;
  c.displayName = std::move(name);
  return c;
}

Subscription fromText(const std::string& text) { return Subscription::fromJson(Json::parse(text)); }

const std::string kBase = R"("id":"s1","displayName":"Provider")";

TEST(SubscriptionRecord, ReadRules) {
  struct Case {
    std::string extra;
    std::function<void(const Subscription&)> check;
  };
  const std::vector<Case> cases = {
      {"",
       [](const Subscription& s) {
         EXPECT_EQ(s.mode, SubscriptionMode::uriList);
         EXPECT_FALSE(s.sendDeviceId);
         EXPECT_FALSE(s.routingProfileSeen);
         EXPECT_TRUE(s.telegramProxies.empty());
         EXPECT_TRUE(s.serverGroups.empty());
       }},
      {R"(,"mode":"clashConfig")", [](const Subscription& s) { EXPECT_EQ(s.mode, SubscriptionMode::clashConfig); }},
      {R"(,"mode":"ClashConfig")", [](const Subscription& s) { EXPECT_EQ(s.mode, SubscriptionMode::uriList); }},
      {R"(,"autoRefreshHours":12.9,"serverUpdateIntervalHours":-3.5)",
       [](const Subscription& s) {
         EXPECT_EQ(s.autoRefreshHours, 12);
         EXPECT_EQ(s.serverUpdateIntervalHours, -3);
       }},
      {R"(,"routingAnswered":{"fingerprint":7})", [](const Subscription& s) { EXPECT_FALSE(s.routingAnswered); }},
      {R"(,"routingAnswered":{"fingerprint":"f","lastUpdated":1.5})",
       [](const Subscription& s) {
         EXPECT_EQ(s.routingAnswered, (SeenRoutingProfile{1, "f"}));
       }},
      {R"(,"routingAnswered":{"fingerprint":"f","lastUpdated":null})",
       [](const Subscription& s) {
         EXPECT_EQ(s.routingAnswered, (SeenRoutingProfile{std::nullopt, "f"}));
       }},
      {R"(,"routingAnswered":{"fingerprint":"f","lastUpdated":"1"})",
       [](const Subscription& s) { EXPECT_FALSE(s.routingAnswered); }},
      {R"(,"routingPreviousPreset":5,"routingProfileSeen":"true")",
       [](const Subscription& s) {
         EXPECT_FALSE(s.routingPreviousPreset);
         EXPECT_FALSE(s.routingProfileSeen);
       }},
      {R"(,"routingProfileSeen":true,"sendDeviceId":true)",
       [](const Subscription& s) {
         EXPECT_TRUE(s.routingProfileSeen);
         EXPECT_TRUE(s.sendDeviceId);
       }},
      {R"(,"telegramProxies":[{"kind":"socks","server":"h","port":1080.7,"name":"a"},)"
       R"({"kind":"SOCKS","server":"h","port":443,"name":"b"}])",
       [](const Subscription& s) {
         ASSERT_EQ(s.telegramProxies.size(), 2u);
         EXPECT_EQ(s.telegramProxies[0], (TelegramProxy{TelegramProxyKind::socks, "h", 1080, "a"}));
         EXPECT_EQ(s.telegramProxies[1].kind, TelegramProxyKind::mtproto);
       }},
      {R"(,"skipped":[{"name":"n","code":null}])",
       [](const Subscription& s) {
         EXPECT_EQ(s.skipped, (std::vector<SkippedServer>{{"n", "", ""}}));
       }},
      {R"(,"serverGroups":[{"id":"g","name":"G"}],"lastFetchedAt":"2026-03-04T05:06:07.5+01:00")",
       [](const Subscription& s) {
         EXPECT_EQ(s.serverGroups, (std::vector<ServerGroup>{{"g", "G", {}}}));
         ASSERT_TRUE(s.lastFetchedAt);
         EXPECT_EQ(subscriptionTimeText(*s.lastFetchedAt), "2026-03-04T04:06:07.500Z");
       }},
      {R"(,"quota":{"upload":1.9,"download":2,"total":30})",
       [](const Subscription& s) {
         EXPECT_EQ(s.quota, (SubscriptionQuota{1, 2, 30, std::nullopt}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    c.check(fromText("{" + kBase + c.extra + "}"));
  }
}

TEST(SubscriptionRecord, TheRefreshPeriodPrefersTheUsersChoiceThenTheProviders) {
  struct Case {
    std::optional<std::int64_t> chosen;
    std::optional<std::int64_t> suggested;
    std::optional<std::int64_t> hours;
  };
  for (const Case c : {Case{0, 6, std::nullopt}, Case{8, 6, 8}, Case{std::nullopt, 0, 12}, Case{-3, 24, 24},
                       Case{std::nullopt, std::nullopt, 12}, Case{std::nullopt, 1, 1}}) {
    Subscription s;
    s.autoRefreshHours = c.chosen;
    s.serverUpdateIntervalHours = c.suggested;
    EXPECT_EQ(s.refreshIntervalHours(), c.hours) << c.chosen.value_or(-99) << " " << c.suggested.value_or(-99);
  }
}

TEST(SubscriptionRecord, LongListsAreCut) {
  Json j = Json::parse("{" + kBase + "}");
  for (int i = 0; i < 250; ++i) j["skipped"].push_back(Json{{"name", std::to_string(i)}});
  for (int i = 0; i < 70; ++i) {
    if (i % 2 == 0) {
      j["knownGroupIds"].push_back(std::string("g").append(std::to_string(i)));
    } else {
      j["knownGroupIds"].push_back(i);
    }
  }
  const Subscription s = Subscription::fromJson(j);
  ASSERT_EQ(s.skipped.size(), 200u);
  EXPECT_EQ(s.skipped.back().name, "199");
  ASSERT_EQ(s.knownGroupIds.size(), 32u);
  EXPECT_EQ(s.knownGroupIds.back(), "g62");
}

TEST(SubscriptionRecord, BrokenRequiredFieldsFailTheRead) {
  for (const std::string& text :
       std::vector<std::string>{R"({"displayName":"x"})", R"({"id":1,"displayName":"x"})", R"({"id":"a"})",
                                "{" + kBase + R"(,"quota":{"upload":1,"download":2})" + "}",
                                "{" + kBase + R"(,"telegramProxies":[{"kind":"socks","server":"h","port":1}])" + "}",
                                "{" + kBase + R"(,"serverGroups":[{"id":"g"}])" + "}",
                                "{" + kBase + R"(,"lastFetchedAt":"yesterday")" + "}", R"([1])"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(fromText(text), SubscriptionFormatError);
  }
}

Subscription fullRecord() {
  Subscription s;
  s.id = "id-1";
  s.displayName = "My provider";
  s.mode = SubscriptionMode::clashConfig;
  s.ua = "clash";
  s.autoRefreshHours = 6;
  s.lastFetchedAt = SubscriptionTime{std::chrono::microseconds{1767225600123456}};
  s.lastError = "subwarn:notFound";
  s.quota = SubscriptionQuota{1, 2, 3, 1800000000};
  s.serverTitle = "Title";
  s.serverUpdateIntervalHours = 12;
  s.webPageUrl = "https://example.com/";
  s.sendDeviceId = true;
  s.deviceLimitAnnounce = "limit";
  s.telegramProxies = {{TelegramProxyKind::socks, "tg.example", 1080, "tg"}};
  s.routingAnswered = SeenRoutingProfile{7, "fp"};
  s.routingPreviousPreset = "Default";
  s.routingProfileSeen = true;
  s.providerMessage = "hello";
  s.skipped = {{"n", "c", "d"}};
  s.serverGroups = {{"g1", "Group", {"k1", "k2"}}};
  s.knownGroupIds = {"g1", "g0"};
  return s;
}

TEST(SubscriptionRecord, WritesEveryKeyInOrderAndReadsBack) {
  const Subscription full = fullRecord();
  EXPECT_EQ(Subscription::fromJson(full.toJson()), full);
  const std::vector<std::string> order = {"id",
                                          "displayName",
                                          "mode",
                                          "ua",
                                          "autoRefreshHours",
                                          "lastFetchedAt",
                                          "lastError",
                                          "quota",
                                          "serverTitle",
                                          "serverUpdateIntervalHours",
                                          "webPageUrl",
                                          "sendDeviceId",
                                          "deviceLimitAnnounce",
                                          "telegramProxies",
                                          "routingAnswered",
                                          "routingPreviousPreset",
                                          "routingProfileSeen",
                                          "providerMessage",
                                          "skipped",
                                          "serverGroups",
                                          "knownGroupIds"};
  Subscription bare;
  bare.id = "b";
  bare.displayName = "B";
  for (const Subscription& s : {full, bare}) {
    std::vector<std::string> keys;
    const Json written = s.toJson();
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    EXPECT_EQ(keys, order);
  }
  EXPECT_EQ(Subscription::fromJson(bare.toJson()), bare);
  EXPECT_EQ(full.toJson()["lastFetchedAt"], "2026-01-01T00:00:00.123456Z");
}

TEST(SubscriptionRecord, TimeTexts) {
  EXPECT_EQ(subscriptionTimeText(SubscriptionTime{std::chrono::milliseconds{1767225600123}}),
            "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(subscriptionTimeText(SubscriptionTime{std::chrono::seconds{1767225600}}), "2026-01-01T00:00:00.000Z");
  const std::map<std::string, std::optional<std::int64_t>> cases = {
      {"2026-01-01T00:00:00.000Z", 1767225600000000},
      {"2026-01-01T00:00:00.1234567Z", 1767225600123456},
      {"2026-01-01T02:00:00+02:00", 1767225600000000},
      {"2026-01-01 00:00", 1767225600000000},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, micros] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parseSubscriptionTime(text);
    ASSERT_EQ(parsed.has_value(), micros.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->time_since_epoch().count(), *micros);
    }
  }
}

TEST(SubscriptionRecord, CopyWithKeepsIdentityAndClears) {
  const Subscription full = fullRecord();
  Subscription::Changes c;
  c.displayName = "Renamed";
  c.clearAutoRefreshHours = true;
  c.clearLastError = true;
  c.clearDeviceLimitAnnounce = true;
  c.clearRoutingPreviousPreset = true;
  c.clearProviderMessage = true;
  const Subscription changed = full.copyWith(c);
  EXPECT_EQ(changed.id, full.id);
  EXPECT_EQ(changed.mode, full.mode);
  EXPECT_EQ(changed.displayName, "Renamed");
  EXPECT_FALSE(changed.autoRefreshHours || changed.lastError || changed.deviceLimitAnnounce ||
               changed.routingPreviousPreset || changed.providerMessage);
  EXPECT_EQ(changed.ua, full.ua);
  EXPECT_EQ(full.copyWith({}), full);
}

TEST(SubscriptionsText, NotJsonNamesTheFirstUnreadableCharacter) {
  const std::map<std::string, std::size_t> cases = {{"abc", 0}, {"[1,2", 4}, {"{\"é\":x}", 5}};
  for (const auto& [text, at] : cases) {
    SCOPED_TRACE(text);
    try {
      decodeSubscriptionsText(text);
      ADD_FAILURE() << "decoded";
    } catch (const SubscriptionFormatError& e) {
      EXPECT_EQ(std::string(e.what()), "subscriptions.json is not JSON (at character " + std::to_string(at) + ")");
    }
  }
  EXPECT_TRUE(decodeSubscriptionsText(" \n\t").records.empty());
  EXPECT_TRUE(decodeSubscriptionsText(R"({"version":1})").records.empty());
  const auto torn = decodeSubscriptionsText(R"({"items":[]}{"items":[tru)");
  EXPECT_EQ(torn.leadingDocument, R"({"items":[]})");
  EXPECT_THROW(decodeSubscriptionsText(R"([]{"x")"), SubscriptionFormatError);  // an array root
}

class SubscriptionsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { import_testing::ensureApp(); }
  std::filesystem::path file() const { return dir.path / "subscriptions.json"; }
  SubscriptionsFile make() {
    return SubscriptionsFile([this] { return file(); }, storage, [this](const std::string& l) { log.push_back(l); },
                             [] { return std::chrono::system_clock::time_point{std::chrono::milliseconds{1234}}; });
  }
  static Subscription record(const std::string& id, const std::string& name = "P") {
    Subscription s;
    s.id = id;
    s.displayName = name;
    return s;
  }

  import_testing::TempDir dir;
  std::shared_ptr<ScriptedSecureStorage> storage = std::make_shared<ScriptedSecureStorage>();
  std::vector<std::string> log;
};

TEST_F(SubscriptionsFileTest, NoFileThenTheFirstSaveCreatesIt) {
  auto f = make();
  EXPECT_TRUE(settled(f.readAll()).empty());
  import_testing::writeFile(file(), "  \n");
  EXPECT_TRUE(settled(f.readAll()).empty());
  settled(f.save(record("a")));
  const Json written = Json::parse(import_testing::readFile(file()));
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["items"].size(), 1u);
  EXPECT_EQ(settled(f.readById("a"))->displayName, "P");
  EXPECT_FALSE(settled(f.readById("b")));
}

TEST_F(SubscriptionsFileTest, TornWriteKeepsACopyAndRewritesTheFile) {
  const std::string document = encodeSubscriptionsText({record("a"), record("b")});
  const std::string whole = document + R"({"version":1,"items":[{"id":"c","disp)";
  import_testing::writeFile(file(), whole);
  auto f = make();
  const auto records = settled(f.readAll());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, "b");
  EXPECT_EQ(import_testing::readFile(file()), document);
  EXPECT_EQ(import_testing::readFile(dir.path / "subscriptions.json.torn-1234"), whole);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "subscriptions.json: a torn write left a tail after the last complete document; kept the first " +
                        std::to_string(document.size()) + " of " + std::to_string(whole.size()) + " characters");
}

TEST_F(SubscriptionsFileTest, ACopyThatCannotBeKeptIsLoggedAndTheRepairGoesOn) {
  const std::string document = encodeSubscriptionsText({record("a")});
  import_testing::writeFile(file(), document + "{\"ver");
  std::filesystem::create_directory(dir.path / "subscriptions.json.torn-1234");  // the copy's place is taken
  auto f = make();
  EXPECT_EQ(settled(f.readAll()).size(), 1u);
  EXPECT_EQ(import_testing::readFile(file()), document);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "subscriptions.json: the damaged copy could not be kept: StateFileError");
}

TEST_F(SubscriptionsFileTest, ThreeLettersFailAndNothingIsWritten) {
  import_testing::writeFile(file(), "abc");
  auto f = make();
  const auto read = f.readAll();
  const auto saved = f.save(record("a"));
  import_testing::settle(saved);
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(import_testing::errorOf(read), "subscriptions.json is not JSON (at character 0)");
  EXPECT_TRUE(saved.failed());
  EXPECT_EQ(import_testing::readFile(file()), "abc");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST_F(SubscriptionsFileTest, StepsStillQueuedWhenTheFileGoesFailWithoutTouchingIt) {
  import_testing::writeFile(file(), encodeSubscriptionsText({record("a")}));
  auto f = std::unique_ptr<SubscriptionsFile>(new SubscriptionsFile(make()));
  const auto read = f->readById("a");
  const auto saved = f->save(record("b"));
  f.reset();
  import_testing::settle(saved);
  EXPECT_TRUE(read.failed());
  EXPECT_TRUE(saved.failed());
  EXPECT_EQ(settled(make().readAll()).size(), 1u);
}

TEST_F(SubscriptionsFileTest, SaveReplacesTheFirstAndDropsTheOthers) {
  import_testing::writeFile(file(), encodeSubscriptionsText({record("a", "1"), record("b"), record("a", "2")}));
  auto f = make();
  settled(f.save(record("a", "new")));
  const auto records = settled(f.readAll());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].displayName, "new");
  EXPECT_EQ(records[1].id, "b");
}

TEST_F(SubscriptionsFileTest, UpdateOfAnAbsentIdWritesNothing) {
  auto f = make();
  EXPECT_FALSE(settled(f.update("x", [](const Subscription& s) { return s; })));
  EXPECT_FALSE(std::filesystem::exists(file()));
  settled(f.save(record("x")));
  const auto changed = settled(f.update("x", [](const Subscription& s) {
    Subscription c = s.copyWith(renamed("changed"));
    c.id = "other";  // the identity stays
    return c;
  }));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->id, "x");
  EXPECT_EQ(settled(f.readById("x"))->displayName, "changed");
}

TEST_F(SubscriptionsFileTest, AddKeepsTheAddressApartAndDeleteRemovesBoth) {
  auto f = make();
  settled(f.add(record("a"), "https://sub.example/token-123"));
  EXPECT_EQ(storage->entries.at("sub_url_a"), "https://sub.example/token-123");
  EXPECT_EQ(import_testing::readFile(file()).find("token-123"), std::string::npos);
  EXPECT_EQ(settled(f.readUrl("a")), "https://sub.example/token-123");
  settled(f.writeTelegramLinks("a", {"tg://proxy?server=x", "tg://socks?server=y"}));
  EXPECT_EQ(settled(f.readTelegramLinks("a")),
            (std::vector<std::string>{"tg://proxy?server=x", "tg://socks?server=y"}));
  settled(f.remove("a"));
  EXPECT_TRUE(storage->entries.empty());
  EXPECT_TRUE(settled(f.readAll()).empty());
  EXPECT_TRUE(settled(f.readTelegramLinks("a")).empty());
}

TEST_F(SubscriptionsFileTest, EmptyTelegramLinksRemoveTheKey) {
  auto f = make();
  settled(f.writeTelegramLinks("a", {"tg://x"}));
  EXPECT_TRUE(storage->entries.contains("sub_tg_a"));
  settled(f.writeTelegramLinks("a", {}));
  EXPECT_FALSE(storage->entries.contains("sub_tg_a"));
}

TEST_F(SubscriptionsFileTest, AFailedAddLeavesNoAddressBehind) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"unreadable file", [&] { import_testing::writeFile(file(), "abc"); }},
      {"unwritable folder",
       [&] {
         std::filesystem::remove(file());
         std::filesystem::create_directory(file());  // the file's place is a folder
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto f = make();
    const auto added = f.add(record("new"), "https://sub.example/secret");
    import_testing::settle(added);
    EXPECT_TRUE(added.failed());
    EXPECT_FALSE(storage->entries.contains("sub_url_new"));
    std::filesystem::remove_all(file());
  }
  // An address stored before under that id is put back.
  storage->entries["sub_url_old"] = "https://sub.example/before";
  import_testing::writeFile(file(), "abc");
  auto f = make();
  const auto added = f.add(record("old"), "https://sub.example/after");
  import_testing::settle(added);
  EXPECT_TRUE(added.failed());
  EXPECT_EQ(storage->entries.at("sub_url_old"), "https://sub.example/before");
}

TEST_F(SubscriptionsFileTest, SecureStoreFailuresReachTheCaller) {
  auto f = make();
  storage->failWrites = "secure storage write: no answer in time";
  const auto added = f.add(record("a"), "https://x.example/");
  import_testing::settle(added);
  ASSERT_TRUE(added.failed());
  EXPECT_FALSE(std::filesystem::exists(file()));
  storage->failWrites.reset();
  storage->failReads = "secure storage read: no answer in time";
  const auto url = f.readUrl("a");
  import_testing::settle(url);
  EXPECT_TRUE(url.failed());
}

TEST_F(SubscriptionsFileTest, LockedOperationsRunInOrderAndAFailureDoesNotBlock) {
  auto f = make();
  const auto first = f.save(record("a", "1"));
  const auto broken = f.update("a", [](const Subscription&) -> Subscription { throw std::runtime_error("boom"); });
  const auto second = f.update("a", [](const Subscription& s) { return s.copyWith(renamed(s.displayName + "2")); });
  const auto after = f.readById("a");
  import_testing::settle(after);
  EXPECT_FALSE(first.failed());
  EXPECT_TRUE(broken.failed());
  EXPECT_EQ(second.get()->displayName, "12");
  EXPECT_EQ(after.get()->displayName, "12");
}

}  // namespace
}  // namespace vexo::app::imports
