// The subscriptions model on the built core against nginx on loopback: a
// refresh stores one saved tunnel per server of the answer, and a 404 is
// kept as the notFound warning with the saved tunnels left as they were.
// The servers named in the bodies are never contacted: a refresh only
// reads them (loopback servers would be dropped as a panel's stubs).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/import/import_test_support.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/import/subscription_lab_test_support.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::imports {
namespace {

// A plain link list. The part after # becomes the tunnel's display name, so the checks below look
// for "North" and "South" in the order of these lines.
const std::string kModelLabLinks =
    "trojan://lab-password@north.example:443#North\n"
    "trojan://lab-password@south.example:443#South\n";

class SubscriptionsModelLab : public ::testing::Test {
 protected:
  // When the lab cannot start, GTEST_SKIP returns from here at once. The pointers below then stay
  // null, which does no harm because a skipped SetUp keeps the test body from running.
  void SetUp() override {
    import_testing::ensureApp();
    if (auto why = lab.start(); !why.empty()) GTEST_SKIP() << why;
    lab.serve("model-list.txt", kModelLabLinks);
    file = std::make_shared<SubscriptionsFile>([this] { return dir.path / "subscriptions.json"; }, secrets);
    store = std::make_unique<tunnels::ZaviraStore>([this] { return dir.path / "tunnels.json"; }, secrets);
    autoEntries = std::make_unique<tunnels::AutoEntries>(*store, lab.api(), tunnels::AutoEntriesHost{},
                                                         tunnels::AutoEntriesOptions{.log = [](const std::string&) {}});
    SubscriptionsModelOptions options;
    options.log = [this](const std::string& line) { logLines.push_back(line); };
    // No fetch function is set in the options, so a refresh takes the real path through lab.api()
    // to nginx instead of a scripted answer.
    model = std::make_unique<SubscriptionsModel>(file, secrets, *store, *autoEntries, lab.api(),
                                                 SubscriptionsModelHost{}, options);
  }

  // Waits for the write to finish, so a refresh started right after this finds both the record and
  // its address.
  void add(const std::string& id, const std::string& url) {
    Subscription s;
    s.id = id;
    s.displayName = id;
    import_testing::settle(file->add(s, url));
  }
  // Display names in the order the store returns them. Automatic entries can carry a subscription
  // id too and are left out, so one name stands for one server of the list.
  std::vector<std::string> savedNames(const std::string& id) {
    const auto entries = import_testing::settled(store->readAll());
    std::vector<std::string> names;
    for (const auto& e : entries)
      if (tunnels::entrySubscriptionId(e) == id && !tunnels::isAutoEntry(e))
        names.push_back(tunnels::entryDisplayName(e));
    return names;
  }

  lab::SubscriptionLab lab;
  import_testing::TempDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  std::shared_ptr<SubscriptionsFile> file;
  // The automatic entries and the model are built on this store by reference. It is declared
  // before them and so is destroyed after them.
  std::unique_ptr<tunnels::ZaviraStore> store;
  std::unique_ptr<tunnels::AutoEntries> autoEntries;
  std::unique_ptr<SubscriptionsModel> model;
  std::vector<std::string> logLines;
};

TEST_F(SubscriptionsModelLab, ARefreshStoresOneTunnelPerServerAndA404IsNotFound) {
  add("lab-sub", lab.https("model-list.txt"));
  EXPECT_TRUE(import_testing::settled(model->refresh("lab-sub")));
  EXPECT_EQ(savedNames("lab-sub"), (std::vector<std::string>{"North", "South"}));
  auto record = import_testing::settled(file->readById("lab-sub"));
  ASSERT_TRUE(record.has_value());
  // If the refresh stored a warning, the failure output also shows the provider's message.
  EXPECT_EQ(record->lastError, std::nullopt) << record->providerMessage.value_or("");
  EXPECT_TRUE(record->lastFetchedAt.has_value());
  EXPECT_TRUE(model->lastOutcome("lab-sub")->succeeded);

  // The provider drops the list: the warning, and the tunnels stay.
  import_testing::settle(file->remove("lab-sub"));
  // This name was never passed to lab.serve, so nginx answers 404. The record is new but has the
  // same id, so the tunnels of the first refresh still count as its own.
  add("lab-sub", lab.https("model-gone.txt"));
  EXPECT_FALSE(import_testing::settled(model->refresh("lab-sub")));
  record = import_testing::settled(file->readById("lab-sub"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->lastError, std::optional<std::string>("subwarn:notFound"));
  EXPECT_EQ(savedNames("lab-sub"), (std::vector<std::string>{"North", "South"}));
  EXPECT_FALSE(model->lastOutcome("lab-sub")->succeeded);
  // The logged failure names no address.
  for (const auto& line : logLines) EXPECT_EQ(line.find("model-gone"), std::string::npos) << line;
}

TEST_F(SubscriptionsModelLab, ThreeSubscriptionsOfOneHostRefreshedTogetherSendOneDeviceId) {
  for (const std::string id : {"one", "two", "three"}) {
    Subscription s;
    s.id = id;
    s.displayName = id;
    s.sendDeviceId = true;
    // The query gives each record its own address while host and file stay the same, so the answer
    // is identical for the three.
    import_testing::settle(file->add(s, lab.https("model-list.txt") + "?user=" + id));
  }
  import_testing::settle(model->refreshAll(std::nullopt));
  const auto lines = lab.waitForAccessLines(3);
  std::set<std::string> ids;
  for (const auto& line : lines) {
    // The access log may hold other requests; only those for the list count here.
    if (line.uri.find("model-list.txt") == std::string::npos) continue;
    EXPECT_EQ(line.deviceOs, "Windows");
    ids.insert(line.hwid);
  }
  // The set folds equal ids into one. A size of 1 means that the requests all sent the same id,
  // and an empty set, with no matching request at all, fails as well.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->size(), 32u);
  EXPECT_NE(*ids.begin(), "-");
  // The three lists hold the same two links, yet each subscription gets its own pair of tunnels:
  // nothing is merged across subscriptions.
  for (const std::string id : {"one", "two", "three"}) EXPECT_EQ(savedNames(id).size(), 2u) << id;
}

}  // namespace
}  // namespace vexo::app::imports
