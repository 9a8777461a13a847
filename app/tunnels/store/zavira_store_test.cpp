#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using tunnels::ClashZaviraEntry;
using tunnels::EntryTime;
using tunnels::WireGuardZaviraEntry;
using tunnels::ZaviraEntry;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;

template <class T>
void settle_models(const bridge::Future<T>& f) {
  ASSERT_TRUE(runUntil([&] { return f.ready(); }));
}

EntryTime atSeconds(std::int64_t seconds) { return EntryTime{std::chrono::seconds{seconds}}; }

ZaviraEntry wireGuard(const std::string& entryId, std::optional<EntryTime> lastUsed = std::nullopt) {
  WireGuardZaviraEntry e;
  e.id = entryId;
  e.displayName = "wg " + entryId;
  e.createdAt = atSeconds(1767225600);
  e.lastUsedAt = lastUsed;
  return e;
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZaviraStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return fs::path(dir.path().toStdString()) / "tunnels.json"; }
  std::vector<ZaviraEntry> readAll() {
    auto read = store.readAll();
    settle_models(read);
    return read.get();
  }
  void write(const std::string& text) { std::ofstream(file()) << text; }

  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  int resolved = 0;
  ZaviraStore store{[this] {
                      ++resolved;
                      return file();
                    },
                    secrets};
};

TEST_F(ZaviraStoreTest, SaveKeepsTheContentInTheSecureStoreOnlyAndReplacesByIdAtTheEnd) {
  EXPECT_TRUE(readAll().empty());  // no file yet
  for (const auto& [entry, content] : std::vector<std::pair<ZaviraEntry, std::string>>{
           {wireGuard("a"), "[Interface]\nPrivateKey = secret-a"},
           {wireGuard("b"), "B"},
           {wireGuard("a"), "A2"}}) {
    auto saved = store.save(entry, content);
    settle_models(saved);
    ASSERT_FALSE(saved.failed());
  }
  const auto entries = readAll();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(tunnels::entryId(entries[0]), "b");
  EXPECT_EQ(tunnels::entryId(entries[1]), "a");
  EXPECT_EQ(fileText(file()).find("secret"), std::string::npos);
  EXPECT_EQ(secrets->entries.at("zavira_content_a"), "A2");
  auto content = store.readContent("a");
  settle_models(content);
  EXPECT_EQ(content.get(), std::optional<std::string>("A2"));
  auto missing = store.readContent("nope");
  settle_models(missing);
  EXPECT_EQ(missing.get(), std::nullopt);
  EXPECT_EQ(resolved, 1);  // the path is asked once, then kept
}

TEST_F(ZaviraStoreTest, TwoQueuedLastConnectedStampsBothReachTheFile) {
  write(tunnels::encodeZaviraEntries({wireGuard("a"), wireGuard("b")}));
  auto first = store.touch("a", atSeconds(1767300000));
  auto second = store.touch("b", atSeconds(1767400000));
  settle_models(second);
  ASSERT_TRUE(first.ready());
  const auto entries = readAll();
  EXPECT_EQ(tunnels::entryLastUsedAt(entries[0]), atSeconds(1767300000));
  EXPECT_EQ(tunnels::entryLastUsedAt(entries[1]), atSeconds(1767400000));
  auto sorted = store.readSortedEntries();
  settle_models(sorted);
  EXPECT_EQ(tunnels::entryId(sorted.get()[0]), "b");
}

TEST_F(ZaviraStoreTest, AStampForAnIdNoLongerListedWritesTheListBackUnchanged) {
  const std::string before = tunnels::encodeZaviraEntries({wireGuard("a", atSeconds(1767300000))});
  write(before);
  auto stamp = store.touch("gone", atSeconds(1767400000));
  settle_models(stamp);
  EXPECT_FALSE(stamp.failed());
  EXPECT_EQ(fileText(file()), before);
}

TEST_F(ZaviraStoreTest, SortingPutsTheLatestConnectedFirstAndTheNeverConnectedLastInFileOrder) {
  write(tunnels::encodeZaviraEntries({wireGuard("never1"), wireGuard("old", atSeconds(100)), wireGuard("never2"),
                                     wireGuard("new", atSeconds(200))}));
  auto sorted = store.readSortedEntries();
  settle_models(sorted);
  std::vector<std::string> ids;
  for (const auto& e : sorted.get()) ids.push_back(tunnels::entryId(e));
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "never1", "never2"}));
}

TEST_F(ZaviraStoreTest, AFailedChangeReachesItsCallerAndDoesNotBlockTheNext) {
  write(tunnels::encodeZaviraEntries({wireGuard("a")}));
  secrets->fail = true;  // the save fails; the stamp needs no secret
  auto failed = store.save(wireGuard("b"), "B");
  auto next = store.touch("a", atSeconds(5));
  settle_models(next);
  ASSERT_TRUE(failed.ready());
  EXPECT_TRUE(failed.failed());
  EXPECT_FALSE(next.failed());
  EXPECT_EQ(readAll().size(), 1u);
}

TEST_F(ZaviraStoreTest, ADamagedListFailsTheReadAndIsNotOverwrittenByAStamp) {
  write("[{\"id\":\"a\",\"kind\":\"Wireguard\"}]");
  auto read = store.readAll();
  settle_models(read);
  EXPECT_TRUE(read.failed());
  auto stamp = store.touch("a", atSeconds(5));
  settle_models(stamp);
  EXPECT_TRUE(stamp.failed());
  EXPECT_EQ(fileText(file()), "[{\"id\":\"a\",\"kind\":\"Wireguard\"}]");
}

TEST_F(ZaviraStoreTest, TheListModelReloadsRecordsFailuresAndNotifies) {
  write(tunnels::encodeZaviraEntries({wireGuard("a"), wireGuard("b", atSeconds(10))}));
  auto clock = std::make_shared<ManualClock>();
  ZaviraListModel list(store, clock);
  int notifications = 0;
  QObject::connect(&list, &ZaviraListModel::changed, [&] { ++notifications; });
  EXPECT_FALSE(list.loaded());
  EXPECT_TRUE(list.entries().empty());
  auto reload = list.reload();
  settle_models(reload);
  EXPECT_TRUE(list.loaded());
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(tunnels::entryId(list.entries()[0]), "b");
  EXPECT_EQ(notifications, 1);

  list.markFailed("a", std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(list.failures().at("a").at, clock->now());
  EXPECT_EQ(notifications, 2);
  list.clearFailure("nope");
  EXPECT_EQ(notifications, 2);  // nothing removed, nobody told
  list.clearFailure("a");
  EXPECT_EQ(notifications, 3);
  EXPECT_TRUE(list.failures().empty());

  write("not json");
  auto failed = list.reload();
  settle_models(failed);
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(list.entries().size(), 2u);  // what was shown stays
}

}  // namespace
}  // namespace vexo::app::tunnels
