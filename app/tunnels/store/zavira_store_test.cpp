/*
 * Tests the store and the list model together against a real file in a temporary folder and a
 * secure storage held in memory. Failures are produced at chosen moments: the fake storage refuses
 * one kind of operation, and an immutable folder refuses the list write. Each test issues changes,
 * settles their futures and then compares the file, the stored texts and the shown list. Where a
 * test must prove that nothing was written, it compares the file's exact bytes. Tests that need
 * the immutable folder skip themselves where the flag cannot be set.
 */
#include <gtest/gtest.h>

#include <QFile>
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
#include "app/tunnels/store/store_test_support.hpp"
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

using store_testing::atSeconds;
using store_testing::fileText;
using store_testing::settle_models;
using store_testing::wireGuard;


// A secure storage that fails on demand, one operation kind at a time, and
// runs a hook after each successful write (the moment between the text and
// the list write).
class FlakySecureStorage final : public uikit::SecureStorage {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override {
    // Logged before the failure check, so the log holds refused attempts as well.
    log.push_back("read " + key);
    if (failRead) return std::unexpected("keyring locked");
    const auto it = entries.find(key);
    return it == entries.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write(const std::string& key, const std::string& value) override {
    log.push_back("write " + key);
    if (failWrite) return std::unexpected("keyring locked");
    // Stored before the hook runs, so the hook sees the new text in place while the list still
    // lacks the change.
    entries[key] = value;
    if (afterWrite) afterWrite();
    return {};
  }
  std::expected<void, std::string> remove(const std::string& key) override {
    log.push_back("remove " + key);
    if (failRemove) return std::unexpected("keyring locked");
    // Erasing an absent key succeeds, which lets a removal of an unlisted tunnel pass.
    entries.erase(key);
    return {};
  }

  std::map<std::string, std::string> entries;
  std::vector<std::string> log;
  bool failRead = false, failWrite = false, failRemove = false;
  // Empty by default; a test sets it to act between the text write and the list write of one
  // change.
  std::function<void()> afterWrite;
};

// Gives each test its own folder, fake storage and store. The store is built over the same fake
// object the test holds, so a test can set failures and inspect texts from outside. Changes to the
// folder's flag are undone in TearDown.
class ZaviraStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return fs::path(dir.path().toStdString()) / "tunnels.json"; }
  // Expects a readable list; a test of a damaged one calls the store directly and looks at the
  // failed future instead.
  std::vector<ZaviraEntry> readAll() {
    auto read = store.readAll();
    settle_models(read);
    return read.get();
  }
  // Puts text in the file past the store, which is how a test plants damaged or oddly spaced
  // lists.
  void write(const std::string& text) { std::ofstream(file()) << text; }

  QTemporaryDir dir;
  // The folder refuses new files while immutable (a read still works);
  // false where the flag cannot be set (not root, another file system).
  bool folderImmutable(bool on) { return store_testing::setFolderImmutable(folder(), on); }
  fs::path folder() const { return fs::path(dir.path().toStdString()); }
  void folderFails() {
    if (!folderImmutable(true)) GTEST_SKIP() << "the folder cannot be made immutable (needs root on ext4)";
  }
  void folderBack() { folderImmutable(false); }
  // Lets the next text write succeed and makes the folder refuse files right after it. The change
  // has then read the list and replaced the text, and fails at the list write, the one point where
  // the old text has to be put back.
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
    // Settles the future and hands it back, so a change can be issued and its outcome inspected in
    // one expression.
    settle_models(f);
    return f;
  }
  // Runs even after a failed assertion. The flag must be off before the fixture is destroyed, or
  // the temporary folder could not be deleted.
  void TearDown() override { folderBack(); }

  // Declared before the store, whose initializer passes this pointer on; members are built in the
  // order of declaration.
  std::shared_ptr<FlakySecureStorage> secrets = std::make_shared<FlakySecureStorage>();
  // Counts the calls of the path getter, to show that the store asks for the path once.
  int resolved = 0;
  ZaviraStore store{[this] {
                      ++resolved;
                      return file();
                    },
                    secrets};
};

// Saves a, b and a again. The second save of a must drop the first entry and append, so the list
// reads b, a, and the text under a's key must be the later "A2".
TEST_F(ZaviraStoreTest, SaveKeepsTheContentInTheSecureStoreOnlyAndReplacesByIdAtTheEnd) {
  EXPECT_TRUE(readAll().empty());  // no file yet
  for (const auto& [entry, content] : std::vector<std::pair<ZaviraEntry, std::string>>{
           {wireGuard("a"), "[Interface]\nPrivateKey = secret-a"}, {wireGuard("b"), "B"}, {wireGuard("a"), "A2"}}) {
    auto saved = store.save(entry, content);
    settle_models(saved);
    ASSERT_FALSE(saved.failed());
  }
  const auto entries = readAll();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(tunnels::entryId(entries[0]), "b");
  EXPECT_EQ(tunnels::entryId(entries[1]), "a");
  // The list file must not contain any part of a configuration text; those belong to the secure
  // storage.
  EXPECT_EQ(fileText(file()).find("secret"), std::string::npos);
  EXPECT_EQ(secrets->entries.at("zavira_content_a"), "A2");
  auto content = store.readContent("a");
  settle_models(content);
  EXPECT_EQ(content.get(), std::optional<std::string>("A2"));
  auto missing = store.readContent("nope");
  settle_models(missing);
  EXPECT_FALSE(missing.get().has_value());
  EXPECT_EQ(resolved, 1);  // the path is asked once, then kept
}

// Both stamps are issued before either has run. If their reads and writes interleaved, the second
// would write back a list read before the first stamp, and that stamp would be lost.
TEST_F(ZaviraStoreTest, TwoQueuedLastConnectedStampsBothReachTheFile) {
  write(tunnels::encodeZaviraEntries({wireGuard("a"), wireGuard("b")}));
  auto first = store.touch("a", atSeconds(1767300000));
  auto second = store.touch("b", atSeconds(1767400000));
  settle_models(second);
  // Only the second future is settled; the first must be complete by then because the queue ran it
  // earlier.
  ASSERT_TRUE(first.ready());
  const auto entries = readAll();
  // Stamping edits entries in place, so a is still first in file order although b was used later.
  // Only the sorted read below puts b in front.
  EXPECT_EQ(tunnels::entryLastUsedAt(entries[0]), atSeconds(1767300000));
  EXPECT_EQ(tunnels::entryLastUsedAt(entries[1]), atSeconds(1767400000));
  auto sorted = store.readSortedEntries();
  settle_models(sorted);
  EXPECT_EQ(tunnels::entryId(sorted.get()[0]), "b");
}

// The file is compared byte for byte, since a rewrite of the same entries would otherwise look
// like no write at all.
TEST_F(ZaviraStoreTest, AStampForAnIdNoLongerListedWritesNothing) {
  // Spaces no writer of ours produces: a rewrite would drop them.
  const std::string before = " " + tunnels::encodeZaviraEntries({wireGuard("a", atSeconds(1767300000))}) + "\n";
  write(before);
  auto stamp = store.touch("gone", atSeconds(1767400000));
  settle_models(stamp);
  EXPECT_FALSE(stamp.failed());
  EXPECT_EQ(fileText(file()), before);
}

// Mixes stamped and unstamped entries: 200 comes before 100, and never1 stays ahead of never2
// because neither has a time to compare.
TEST_F(ZaviraStoreTest, SortingPutsTheLatestConnectedFirstAndTheNeverConnectedLastInFileOrder) {
  write(tunnels::encodeZaviraEntries(
      {wireGuard("never1"), wireGuard("old", atSeconds(100)), wireGuard("never2"), wireGuard("new", atSeconds(200))}));
  auto sorted = store.readSortedEntries();
  settle_models(sorted);
  std::vector<std::string> ids;
  for (const auto& e : sorted.get()) ids.push_back(tunnels::entryId(e));
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "never1", "never2"}));
}

// The save reads the list and then fails at its text. The stamp queued behind it must still run,
// and the list must still hold its single entry.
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

// The text is well-formed JSON, but the entry decoder refuses it. The stamp has to fail at its
// read, because treating the list as empty would replace the user's file.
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

// Covers a file of no bytes and one of mixed white space; both must count as no entries and not as
// damage.
TEST_F(ZaviraStoreTest, ABlankListFileReadsAsTheEmptyList) {
  for (const std::string text : {"", " \n\t \r\n"}) {
    write(text);
    EXPECT_TRUE(readAll().empty()) << '"' << text << '"';
  }
}

// Issues each kind of change against a refused list. All read the list before they write, so the
// file keeps its bytes and the stored text stays "A1", also for the removal of a.
TEST_F(ZaviraStoreTest, ABrokenListFailsEveryChangeBeforeAnyTextIsWrittenAndIsNeverOverwritten) {
  const std::string broken = "[{\"id\":\"a\",\"kind\":\"Wireguard\"}]";
  write(broken);
  secrets->entries["zavira_content_a"] = "A1";
  // Returns the entry unchanged. It would still count as a change and cause a write if the list
  // could be read.
  auto keep = [](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(e); };
  auto updated = store.update("a", keep, std::string("A2"));
  auto many = store.updateMany({{"a", keep}});
  std::vector<bridge::Future<void>> changes{store.save(wireGuard("b"), "B"), store.remove("a"),
                                            store.rename("a", "new", true), store.touch("a", atSeconds(5))};
  for (auto& change : changes) {
    settle_models(change);
    EXPECT_TRUE(change.failed());
  }
  // These two were queued ahead of the four settled in the loop, so their results are already in.
  EXPECT_TRUE(updated.failed());
  EXPECT_TRUE(many.failed());
  EXPECT_EQ(fileText(file()), broken);
  EXPECT_EQ(secrets->entries, (std::map<std::string, std::string>{{"zavira_content_a", "A1"}}));
}

// Takes the undo through its cases: a replaced text returns to "A1", a newly added text is
// deleted, and an update with a text behaves like a replacing save.
TEST_F(ZaviraStoreTest, AFailedListWriteOfASaveOrUpdatePutsThePreviousTextBack) {
  if (!canFail) GTEST_SKIP() << "the folder cannot be made immutable (needs root on ext4)";
  write(tunnels::encodeZaviraEntries({wireGuard("a")}));
  const std::string before = fileText(file());
  secrets->entries["zavira_content_a"] = "A1";

  failListWritesAfterNextSecretWrite();
  // The text goes from "A1" to "A2", the list write fails, and the text goes back to "A1".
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
  // Compared after three failed changes, so none of them may have altered the list.
  EXPECT_EQ(fileText(file()), before);

  // A text that cannot be stored fails the change before the list moves.
  secrets->failWrite = true;
  EXPECT_TRUE(settled(store.save(wireGuard("c"), "C")).failed());
  EXPECT_EQ(fileText(file()), before);
}

// Walks the removal through a failure at each of its two steps and then through an id that has a
// text but no entry.
TEST_F(ZaviraStoreTest, ARemovalWritesTheListFirstAndDeletesTheTextAfter) {
  if (!canFail) GTEST_SKIP() << "the folder cannot be made immutable (needs root on ext4)";
  write(tunnels::encodeZaviraEntries({wireGuard("a"), wireGuard("b")}));
  const std::string before = fileText(file());
  secrets->entries = {{"zavira_content_a", "A"}, {"zavira_content_b", "B"}, {"zavira_content_gone", "G"}};

  // The list cannot be written: the entry keeps its text.
  folderFails();
  // The list can still be read but not written, so the removal stops before it reaches the text.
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
  // Cleared so that the log below holds the calls of this one removal: a single remove, with no
  // read or write of a text before it.
  secrets->log.clear();
  auto absent = settled(store.remove("gone"));
  EXPECT_FALSE(absent.failed());
  EXPECT_EQ(fileText(file()), listed);
  EXPECT_FALSE(secrets->entries.contains("zavira_content_gone"));
  EXPECT_EQ(secrets->log, (std::vector<std::string>{"remove zavira_content_gone"}));
}

// Covers what each rename mode does to the two names, which calls must leave the file alone, and
// what updateMany reports when one transform accepts and another declines.
TEST_F(ZaviraStoreTest, RenameAndUpdateManyFollowTheirRules) {
  ZaviraEntry named = wireGuard("a");
  std::get<WireGuardZaviraEntry>(named).customName = "mine";
  write(tunnels::encodeZaviraEntries({named, wireGuard("b")}));
  // These helpers read the file afresh on each call, so the checks see what was stored and not a
  // copy in memory.
  auto customOf = [&](std::size_t i) { return std::get<WireGuardZaviraEntry>(readAll()[i]).customName; };
  auto displayOf = [&](std::size_t i) { return std::get<WireGuardZaviraEntry>(readAll()[i]).displayName; };

  settled(store.rename("a", "server one", false));  // a refresh keeps the custom name
  EXPECT_EQ(displayOf(0), "server one");
  EXPECT_EQ(customOf(0), "mine");
  // The name equals the display name set just before, so the custom name "mine" is cleared and not
  // replaced by a second copy of the same words.
  settled(store.rename("a", "server one", true));  // the display name itself clears it
  EXPECT_EQ(customOf(0), std::nullopt);
  settled(store.rename("b", "other", true));
  EXPECT_EQ(customOf(1), "other");
  EXPECT_EQ(displayOf(1), "wg b");

  const std::string odd = " " + fileText(file()) + " ";
  write(odd);  // bytes no writer of ours gives: a rewrite would show
  // Four calls follow that must not write: three for an id that is not listed, and one whose
  // transform declines for a listed id.
  auto renamed = settled(store.rename("gone", "x", true));
  EXPECT_FALSE(renamed.failed());
  auto none = settled(store.updateMany({{"gone", [](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(e); }}}));
  EXPECT_TRUE(none.get().empty());
  auto missing = settled(store.update("gone", [](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(e); }));
  EXPECT_FALSE(missing.get().has_value());
  auto declined = settled(store.update("a", [](const ZaviraEntry&) { return std::optional<ZaviraEntry>(); }));
  EXPECT_EQ(declined.get(), std::nullopt);
  EXPECT_EQ(fileText(file()), odd);

  // The transform of a declines and that of b stamps, so the result holds b alone, and b keeps its
  // second place in the list.
  auto many = settled(store.updateMany(
      {{"b",
        [&](const ZaviraEntry& e) { return std::optional<ZaviraEntry>(tunnels::withLastUsedAt(e, atSeconds(9))); }},
       {"a", [](const ZaviraEntry&) { return std::optional<ZaviraEntry>(); }}}));
  ASSERT_EQ(many.get().size(), 1u);
  EXPECT_EQ(tunnels::entryLastUsedAt(many.get().at("b")), atSeconds(9));
  const auto entries = readAll();
  EXPECT_EQ(tunnels::entryId(entries[1]), "b");  // in place
  EXPECT_EQ(tunnels::entryLastUsedAt(entries[1]), atSeconds(9));
}

// Queues a save that fails, a rename and a stamp without waiting in between. Completion must
// follow the order of issue, and both later changes must reach the file.
TEST_F(ZaviraStoreTest, ChangesRunInTheOrderIssuedWhenOneFailsAndAfterTheChainEmptied) {
  write(tunnels::encodeZaviraEntries({wireGuard("a")}));
  secrets->failWrite = true;
  auto failed = store.save(wireGuard("b"), "B");
  auto renamed = store.rename("a", "first", false);
  auto stamped = store.touch("a", atSeconds(7));
  std::vector<std::string> order;
  // The callbacks record which future completed; comparing addresses tells the three apart.
  for (auto* f : {&failed, &renamed, &stamped})
    f->then([&order, f, &failed, &renamed](const auto&) {
      order.push_back(f == &failed ? "save" : f == &renamed ? "rename" : "touch");
    });
  settle_models(stamped);
  EXPECT_EQ(order, (std::vector<std::string>{"save", "rename", "touch"}));
  EXPECT_TRUE(failed.failed());
  EXPECT_FALSE(renamed.failed());
  auto entry = std::get<WireGuardZaviraEntry>(readAll()[0]);
  // Name and stamp are both present, so the stamp read the list after the rename had written it.
  EXPECT_EQ(entry.displayName, "first");
  EXPECT_EQ(entry.lastUsedAt, atSeconds(7));
  // The failed save read the list, then failed at its text: it wrote nothing
  // and no text of "b" is left.
  EXPECT_FALSE(secrets->entries.contains("zavira_content_b"));

  secrets->failWrite = false;
  // Issued once the queue has run empty, to show that it takes up work again and that the earlier
  // failure left nothing behind.
  auto later = settled(store.save(wireGuard("b"), "B"));
  EXPECT_FALSE(later.failed());
  EXPECT_EQ(readAll().size(), 2u);
}

// The error must arrive inside the future and keep its own type, so a caller can tell an
// unavailable storage from a damaged list.
TEST_F(ZaviraStoreTest, ASecureStoreFailureReachesTheCallerAsTheSecureStoresOwnError) {
  secrets->failRead = true;
  auto content = settled(store.readContent("a"));
  ASSERT_TRUE(content.failed());
  EXPECT_THROW(std::rethrow_exception(content.error()), common::SecretStoreUnavailable);
  // The earlier text cannot be read back for a restore: nothing is written.
  auto saved = settled(store.save(wireGuard("a"), "A"));
  EXPECT_TRUE(saved.failed());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(secrets->entries.empty());
}

// Follows the notification count through loads and marks: 1 after the first load, 2 after a mark,
// 3 after its clearing, 4 after a changed list. Steps that change nothing leave the count where it
// was.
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
  // The file lists a first, but b is the one with a last use, so the model shows b first.
  EXPECT_EQ(tunnels::entryId(list.entries()[0]), "b");
  EXPECT_EQ(notifications, 1);

  list.markFailed("a", std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(list.failures().at("a").at, clock->now());
  EXPECT_EQ(notifications, 2);
  list.clearFailed("nope");
  EXPECT_EQ(notifications, 2);  // nothing removed, nobody told
  list.clearFailed("a");
  EXPECT_EQ(notifications, 3);
  EXPECT_TRUE(list.failures().empty());

  // The same list again tells nobody; a changed one does.
  settle_models(list.reload());
  // The second read gives the same entries, so their encoded forms match and no signal is sent.
  EXPECT_EQ(notifications, 3);
  // The stamp of 20 on a beats the 10 on b, so the order turns round as well as the content.
  write(tunnels::encodeZaviraEntries({wireGuard("a", atSeconds(20)), wireGuard("b", atSeconds(10))}));
  settle_models(list.reload());
  EXPECT_EQ(notifications, 4);
  EXPECT_EQ(tunnels::entryId(list.entries()[0]), "a");

  write("not json");
  auto failed = list.reload();
  settle_models(failed);
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(list.entries().size(), 2u);  // what was shown stays
  // The failed reload threw at its read, before the shown list was replaced or a signal sent.
  EXPECT_EQ(notifications, 4);
}

// Checks both sides of the 300 s limit: still shown after 299 s, hidden one second later. The
// limit itself is already too old.
TEST_F(ZaviraStoreTest, AFailureMarkIsShownForFiveMinutes) {
  auto clock = std::make_shared<ManualClock>();
  ZaviraListModel list(store, clock);
  list.markFailed("a");
  EXPECT_EQ(list.failures().at("a").error, nullptr);
  clock->advance(std::chrono::seconds(299));
  EXPECT_TRUE(list.shownFailure("a").has_value());
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(list.shownFailure("a").has_value());
  EXPECT_TRUE(list.failures().contains("a"));  // kept, only no longer shown
  EXPECT_FALSE(list.shownFailure("b").has_value());
}

// Drives save, rename and remove through the model and checks the list it shows after each,
// without a reload of the test's own.
TEST_F(ZaviraStoreTest, TheListsOwnChangesGoThroughTheStoreAndReload) {
  ZaviraListModel list(store, std::make_shared<ManualClock>());
  int notifications = 0;
  QObject::connect(&list, &ZaviraListModel::changed, [&] { ++notifications; });
  settle_models(list.save(wireGuard("a"), "[Interface]"));
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(secrets->entries.at("zavira_content_a"), "[Interface]");
  EXPECT_EQ(notifications, 1);

  // One step of the rename sequence: the name given and the custom name expected afterwards. The
  // steps build on each other, so "Office" in the blank rows is the value left by the first.
  struct Rename {
    std::string name;
    std::optional<std::string> custom;
  };
  for (const auto& [name, custom] : std::vector<Rename>{{"  Office \t", "Office"},
                                                        {"   ", "Office"},  // blank: ignored
                                                        {"", "Office"},
                                                        {"wg a", std::nullopt}}) {  // the display name
    SCOPED_TRACE(name);
    auto renamed = list.rename("a", name);
    settle_models(renamed);
    EXPECT_FALSE(renamed.failed());
    EXPECT_EQ(std::get<WireGuardZaviraEntry>(list.entries()[0]).customName, custom);
  }
  // One from the save, one from "Office" and one from clearing the custom name.
  EXPECT_EQ(notifications, 3);  // the two blank names changed nothing

  settle_models(list.remove("a"));
  EXPECT_TRUE(list.entries().empty());
  EXPECT_FALSE(secrets->entries.contains("zavira_content_a"));
  EXPECT_EQ(list.entryById("a"), nullptr);

  secrets->failWrite = true;
  // The save fails at its text, so the caller gets the error and the shown list stays empty.
  auto failed = list.save(wireGuard("b"), "B");
  settle_models(failed);
  EXPECT_TRUE(failed.failed());
  EXPECT_TRUE(list.entries().empty());
}

// Fills each optional field of a source so that the copy shows which are carried over: the
// previews and the text are, while the custom name, last use and subscription fields are not.
TEST_F(ZaviraStoreTest, ADuplicateIsAFreshEntryWithTheTextAndTheSourcesPreviews) {
  auto clock = std::make_shared<ManualClock>();
  ZaviraListModel list(store, clock);
  ClashZaviraEntry clash;
  clash.id = "c";
  clash.displayName = "clash c";
  clash.customName = "Mine";
  clash.createdAt = atSeconds(1767225600);
  clash.lastUsedAt = atSeconds(1767225700);
  clash.previewProxyNames = std::vector<std::string>{"p1", "p2"};
  clash.previewRuleCount = 12;
  clash.subscriptionId = "s1";
  clash.subscriptionItemKey = "item";
  settle_models(list.save(clash, "proxies: [p1, p2]"));
  WireGuardZaviraEntry wg = std::get<WireGuardZaviraEntry>(wireGuard("w"));
  wg.previewEndpoint = "198.51.100.7:51820";
  settle_models(list.save(wg, "[Interface]"));

  auto copying = list.duplicate("c");
  settle_models(copying);
  ASSERT_TRUE(copying.get());
  const auto& copy = std::get<ClashZaviraEntry>(*copying.get());
  EXPECT_NE(copy.id, "c");
  // The source's custom name "Mine" wins over its display name, and the result becomes the copy's
  // display name, not a custom one.
  EXPECT_EQ(copy.displayName, "Mine (copy)");
  EXPECT_EQ(copy.customName, std::nullopt);
  EXPECT_EQ(copy.lastUsedAt, std::nullopt);
  EXPECT_EQ(copy.subscriptionId, std::nullopt);
  EXPECT_EQ(copy.subscriptionItemKey, std::nullopt);
  EXPECT_EQ(copy.previewProxyNames, clash.previewProxyNames);
  EXPECT_EQ(copy.previewRuleCount, 12);
  // The model cuts the clock's time to microseconds before storing it, so the expected value needs
  // the same cast.
  EXPECT_EQ(copy.createdAt, std::chrono::time_point_cast<std::chrono::microseconds>(clock->now()));
  EXPECT_EQ(secrets->entries.at("zavira_content_" + copy.id), "proxies: [p1, p2]");
  EXPECT_NE(list.entryById(copy.id), nullptr);

  auto wgCopying = list.duplicate("w");
  settle_models(wgCopying);
  ASSERT_TRUE(wgCopying.get());
  EXPECT_EQ(std::get<WireGuardZaviraEntry>(*wgCopying.get()).previewEndpoint, "198.51.100.7:51820");

  // No stored text: nothing is copied; an id not listed fails.
  secrets->entries.erase("zavira_content_w");
  auto missing = list.duplicate("w");
  settle_models(missing);
  EXPECT_FALSE(missing.get().has_value());
  // Two saved entries and their two copies; the attempt without a text added none.
  EXPECT_EQ(list.entries().size(), 4u);
  auto unknown = list.duplicate("nope");
  settle_models(unknown);
  EXPECT_TRUE(unknown.failed());

  // A removal drops the tunnel's failure mark too.
  list.markFailed("w");
  // The text of w is already gone here, and the removal still succeeds and clears the mark.
  settle_models(list.remove("w"));
  EXPECT_FALSE(list.failures().contains("w"));
}

}  // namespace
}  // namespace vexo::app::tunnels
