#include <gtest/gtest.h>

#include <QFile>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <expected>
#include <functional>
#include <map>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/values.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
using tunnels::ClashZaviraEntry;
using tunnels::EntryTime;
using tunnels::WireGuardZaviraEntry;
using tunnels::ZaviraEntry;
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

// A secure storage that fails on demand, one operation kind at a time, and
// runs a hook after each successful write (the moment between the text and
// the list write).
class FlakySecureStorage final : public uikit::SecureStorage {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override {
    log.push_back("read " + key);
    if (failRead) return std::unexpected("keyring locked");
    const auto it = entries.find(key);
    return it == entries.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write(const std::string& key, const std::string& value) override {
    log.push_back("write " + key);
    if (failWrite) return std::unexpected("keyring locked");
    entries[key] = value;
    if (afterWrite) afterWrite();
    return {};
  }
  std::expected<void, std::string> remove(const std::string& key) override {
    log.push_back("remove " + key);
    if (failRemove) return std::unexpected("keyring locked");
    entries.erase(key);
    return {};
  }

  std::map<std::string, std::string> entries;
  std::vector<std::string> log;
  bool failRead = false, failWrite = false, failRemove = false;
  std::function<void()> afterWrite;
};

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
  // The folder refuses new files while immutable (a read still works);
  // false where the flag cannot be set (not root, another file system).
  bool folderImmutable(bool on) {
    const int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path folder() const { return fs::path(dir.path().toStdString()); }
  void folderFails() {
    if (!folderImmutable(true)) GTEST_SKIP() << "the folder cannot be made immutable (needs root on ext4)";
  }
  void folderBack() { folderImmutable(false); }
  void failListWritesAfterNextSecretWrite() {
    secrets->afterWrite = [this] {
      secrets->afterWrite = nullptr;
      ASSERT_TRUE(folderImmutable(true));
    };
  }
  void SetUp() override {
    // Tests that need a failing folder skip where it cannot fail.
    if (!folderImmutable(true)) return;
    folderImmutable(false);
    canFail = true;
  }
  bool canFail = false;
  template <class T>
  bridge::Future<T> settled(bridge::Future<T> f) {
    settle_models(f);
    return f;
  }
  void TearDown() override { folderBack(); }

  std::shared_ptr<FlakySecureStorage> secrets = std::make_shared<FlakySecureStorage>();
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

TEST_F(ZaviraStoreTest, AStampForAnIdNoLongerListedWritesNothing) {
  // Spaces no writer of ours produces: a rewrite would drop them.
  const std::string before = " " + tunnels::encodeZaviraEntries({wireGuard("a", atSeconds(1767300000))}) + "\n";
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
  secrets->failWrite = true;  // the save fails; the stamp needs no secret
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

TEST_F(ZaviraStoreTest, ABlankListFileReadsAsTheEmptyList) {
  for (const std::string text : {"", " \n\t \r\n"}) {
    write(text);
    EXPECT_TRUE(readAll().empty()) << '"' << text << '"';
  }
}

TEST_F(ZaviraStoreTest, ABrokenListFailsEveryChangeBeforeAnyTextIsWrittenAndIsNeverOverwritten) {
  const std::string broken = "[{\"id\":\"a\",\"kind\":\"Wireguard\"}]";
  write(broken);
  secrets->entries["zavira_content_a"] = "A1";
  auto keep = [](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(e); };
  auto updated = store.update("a", keep, std::string("A2"));
  auto many = store.updateMany({{"a", keep}});
  std::vector<bridge::Future<void>> changes{store.save(wireGuard("b"), "B"), store.remove("a"),
                                            store.rename("a", "new", true), store.touch("a", atSeconds(5))};
  for (auto& change : changes) {
    settle_models(change);
    EXPECT_TRUE(change.failed());
  }
  EXPECT_TRUE(updated.failed());
  EXPECT_TRUE(many.failed());
  EXPECT_EQ(fileText(file()), broken);
  EXPECT_EQ(secrets->entries, (std::map<std::string, std::string>{{"zavira_content_a", "A1"}}));
}

TEST_F(ZaviraStoreTest, AFailedListWriteOfASaveOrUpdatePutsThePreviousTextBack) {
  if (!canFail) GTEST_SKIP() << "the folder cannot be made immutable (needs root on ext4)";
  write(tunnels::encodeZaviraEntries({wireGuard("a")}));
  const std::string before = fileText(file());
  secrets->entries["zavira_content_a"] = "A1";

  failListWritesAfterNextSecretWrite();
  auto replaced = settled(store.save(wireGuard("a"), "A2"));
  folderBack();
  EXPECT_TRUE(replaced.failed());
  EXPECT_EQ(secrets->entries.at("zavira_content_a"), "A1");

  failListWritesAfterNextSecretWrite();
  auto added = settled(store.save(wireGuard("b"), "B"));
  folderBack();
  EXPECT_TRUE(added.failed());
  EXPECT_FALSE(secrets->entries.contains("zavira_content_b"));  // the new text deleted

  failListWritesAfterNextSecretWrite();
  auto updated = settled(store.update(
      "a", [](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(e); }, std::string("A3")));
  folderBack();
  EXPECT_TRUE(updated.failed());
  EXPECT_EQ(secrets->entries.at("zavira_content_a"), "A1");
  EXPECT_EQ(fileText(file()), before);

  // A text that cannot be stored fails the change before the list moves.
  secrets->failWrite = true;
  EXPECT_TRUE(settled(store.save(wireGuard("c"), "C")).failed());
  EXPECT_EQ(fileText(file()), before);
}

TEST_F(ZaviraStoreTest, ARemovalWritesTheListFirstAndDeletesTheTextAfter) {
  if (!canFail) GTEST_SKIP() << "the folder cannot be made immutable (needs root on ext4)";
  write(tunnels::encodeZaviraEntries({wireGuard("a"), wireGuard("b")}));
  const std::string before = fileText(file());
  secrets->entries = {{"zavira_content_a", "A"}, {"zavira_content_b", "B"}, {"zavira_content_gone", "G"}};

  // The list cannot be written: the entry keeps its text.
  folderFails();
  auto blocked = settled(store.remove("a"));
  folderBack();
  EXPECT_TRUE(blocked.failed());
  EXPECT_EQ(fileText(file()), before);
  EXPECT_EQ(secrets->entries.at("zavira_content_a"), "A");

  // The list written, the text not deleted: the entry is gone, the error told.
  secrets->failRemove = true;
  auto failedDelete = settled(store.remove("a"));
  EXPECT_TRUE(failedDelete.failed());
  ASSERT_EQ(readAll().size(), 1u);
  EXPECT_EQ(tunnels::entryId(readAll()[0]), "b");
  secrets->failRemove = false;

  // An id that is not listed: the list is written unchanged, the text deleted.
  const std::string listed = fileText(file());
  secrets->log.clear();
  auto absent = settled(store.remove("gone"));
  EXPECT_FALSE(absent.failed());
  EXPECT_EQ(fileText(file()), listed);
  EXPECT_FALSE(secrets->entries.contains("zavira_content_gone"));
  EXPECT_EQ(secrets->log, (std::vector<std::string>{"remove zavira_content_gone"}));
}

TEST_F(ZaviraStoreTest, RenameAndUpdateManyFollowTheirRules) {
  ZaviraEntry named = wireGuard("a");
  std::get<WireGuardZaviraEntry>(named).customName = "mine";
  write(tunnels::encodeZaviraEntries({named, wireGuard("b")}));
  auto customOf = [&](std::size_t i) { return std::get<WireGuardZaviraEntry>(readAll()[i]).customName; };
  auto displayOf = [&](std::size_t i) { return std::get<WireGuardZaviraEntry>(readAll()[i]).displayName; };

  settled(store.rename("a", "server one", false));  // a refresh keeps the custom name
  EXPECT_EQ(displayOf(0), "server one");
  EXPECT_EQ(customOf(0), "mine");
  settled(store.rename("a", "server one", true));  // the display name itself clears it
  EXPECT_EQ(customOf(0), std::nullopt);
  settled(store.rename("b", "other", true));
  EXPECT_EQ(customOf(1), "other");
  EXPECT_EQ(displayOf(1), "wg b");

  const std::string odd = " " + fileText(file()) + " ";
  write(odd);  // bytes no writer of ours gives: a rewrite would show
  auto renamed = settled(store.rename("gone", "x", true));
  EXPECT_FALSE(renamed.failed());
  auto none = settled(store.updateMany({{"gone", [](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(e); }}}));
  EXPECT_TRUE(none.get().empty());
  auto missing = settled(store.update("gone", [](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(e); }));
  EXPECT_EQ(missing.get(), std::nullopt);
  auto declined = settled(store.update("a", [](const ZaviraEntry&) { return std::optional<ZaviraEntry>(); }));
  EXPECT_EQ(declined.get(), std::nullopt);
  EXPECT_EQ(fileText(file()), odd);

  auto many = settled(store.updateMany(
      {{"b", [&](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(tunnels::withLastUsedAt(e, atSeconds(9))); }},
       {"a", [](const ZaviraEntry&) { return std::optional<ZaviraEntry>(); }}}));
  ASSERT_EQ(many.get().size(), 1u);
  EXPECT_EQ(tunnels::entryLastUsedAt(many.get().at("b")), atSeconds(9));
  const auto entries = readAll();
  EXPECT_EQ(tunnels::entryId(entries[1]), "b");  // in place
  EXPECT_EQ(tunnels::entryLastUsedAt(entries[1]), atSeconds(9));
}

TEST_F(ZaviraStoreTest, ChangesRunInTheOrderIssuedWhenOneFailsAndAfterTheChainEmptied) {
  write(tunnels::encodeZaviraEntries({wireGuard("a")}));
  secrets->failWrite = true;
  auto failed = store.save(wireGuard("b"), "B");
  auto renamed = store.rename("a", "first", false);
  auto stamped = store.touch("a", atSeconds(7));
  std::vector<std::string> order;
  for (auto* f : {&failed, &renamed, &stamped}) f->then([&order, f, &failed, &renamed](const auto&) {
      order.push_back(f == &failed ? "save" : f == &renamed ? "rename" : "touch");
    });
  settle_models(stamped);
  EXPECT_EQ(order, (std::vector<std::string>{"save", "rename", "touch"}));
  EXPECT_TRUE(failed.failed());
  EXPECT_FALSE(renamed.failed());
  auto entry = std::get<WireGuardZaviraEntry>(readAll()[0]);
  EXPECT_EQ(entry.displayName, "first");
  EXPECT_EQ(entry.lastUsedAt, atSeconds(7));
  // The failed save read the list, then failed at its text: it wrote nothing
  // and no text of "b" is left.
  EXPECT_FALSE(secrets->entries.contains("zavira_content_b"));

  secrets->failWrite = false;
  auto later = settled(store.save(wireGuard("b"), "B"));
  EXPECT_FALSE(later.failed());
  EXPECT_EQ(readAll().size(), 2u);
}

TEST_F(ZaviraStoreTest, ASecureStoreFailureReachesTheCallerAsTheSecureStoresOwnError) {
  secrets->failRead = true;
  auto content = settled(store.readContent("a"));
  ASSERT_TRUE(content.failed());
  EXPECT_THROW(std::rethrow_exception(content.error()), common::SecretStoreUnavailable);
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
