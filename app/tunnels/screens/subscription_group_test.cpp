/*
 * Checks the subscription group at three depths: plain functions over facts, actions over a real
 * subscriptions model in a temporary folder, and the whole tunnels page under a router. The action
 * tests replace the fetch and the dialogs with functions that record their calls and answer from
 * fixture fields, so a test sets such a field, runs an action and then reads back the stored
 * record, the notices and the recorded calls. The page tests click real widgets, found by object
 * name, and wait on the event loop, because menus and dialogs arrive as router entries some time
 * after the click. Widgets may be replaced when the page rebuilds, so they are looked up again
 * after a change.
 */
#include "app/shell/ui_log_test_support.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/subscription_group.hpp"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/common/figure_texts.hpp"
#include "app/import/skipped_servers_dialog.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/tunnels/screens/subscription_card_parts.hpp"
#include "app/tunnels/screens/zavira_row.hpp"
#include "app/shell/action_host_test_support.hpp"
#include "app/shell/link_inbox.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/ui_log.hpp"
#include "app/shell/zavira_list_pane.hpp"
#include "app/testing/grab.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/screens/subscription_card.hpp"
#include "app/tunnels/screens/zavira_list_page.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels::screens {
namespace {

namespace fs = std::filesystem;
using imports::Subscription;

// The catalogue is held in a function static, so the returned reference stays valid for the rest
// of the run; a GroupTestPage below even keeps its address.
const texts::AppLocalizations& englishSubscriptionGroup() {
  static auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// Without an item key the entry gets one of its own: id "a" gives "key-a" and the display name
// "Server a". Passing kAutoItemKey instead is what makes it a subscription's automatic entry.
ZaviraEntry serverEntry(const std::string& id, const std::string& sub, std::optional<std::string> itemKey = {}) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = "Server " + id;
  e.subscriptionId = sub;
  e.subscriptionItemKey = itemKey.value_or("key-" + id);
  return e;
}

// One row of the menu table. `setUp` changes facts that are otherwise at their defaults apart from
// the id, and `ids` is the complete menu in its order, not a selection.
struct MenuCase {
  const char* name;
  std::function<void(SubscriptionHeaderFacts&)> setUp;
  std::vector<std::string> ids;
  std::string autoText;
  bool deviceIdEnabled;
  bool deleteEnabled;
};

// The refresh period shown is the user's own hours when set, then the provider's, then 12: no
// hours at all give "every 12 h", a user's 0 gives "off", and a provider's 6 gives "every 6 h".
TEST(SubscriptionGroupTest, TheMenuStatesFollowTheRecordAndTheBusyFlag) {
  const std::vector<MenuCase> cases = {
      {"plain", [](auto&) {}, {"rename", "auto", "deviceId", "delete"}, "Auto-refresh: every 12 h", true, true},
      {"off",
       [](auto& f) { f.subscription.autoRefreshHours = 0; },
       {"rename", "auto", "deviceId", "delete"},
       "Auto-refresh: off",
       true,
       true},
      {"provider's 6 h",
       [](auto& f) { f.subscription.serverUpdateIntervalHours = 6; },
       {"rename", "auto", "deviceId", "delete"},
       "Auto-refresh: every 6 h",
       true,
       true},
      {"routing, renew, skipped",
       [](auto& f) {
         // Three optional items are switched on at once, which also fixes their order: routing,
         // renew and skipped come after deviceId and before delete, so delete stays last.
         f.routingChoice = true;
         f.subscription.webPageUrl = "https://provider.example/account";
         // Two default records are enough, since the menu item shows just their number: "Not
         // loaded: 2".
         f.subscription.skipped.resize(2);
       },
       {"rename", "auto", "deviceId", "routing", "renew", "skipped", "delete"},
       "Auto-refresh: every 12 h",
       true,
       true},
      {"no scheme hides renew",
       [](auto& f) { f.subscription.webPageUrl = "provider.example/account"; },
       {"rename", "auto", "deviceId", "delete"},
       "Auto-refresh: every 12 h",
       true,
       true},
      {"busy",
       [](auto& f) { f.busy = true; },
       {"rename", "auto", "deviceId", "delete"},
       "Auto-refresh: every 12 h",
       false,
       false},
  };
  // The facts are built anew for each case, so a flag such as busy cannot leak into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionHeaderFacts facts;
    facts.subscription.id = "s1";
    c.setUp(facts);
    const auto entries = subscriptionMenuEntries(englishSubscriptionGroup(), facts);
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    // Comparing the whole vector catches a missing, an extra and a misplaced item alike. It also
    // backs the checks below, which are skipped for an item that is not there.
    EXPECT_EQ(ids, c.ids);
    for (const auto& e : entries) {
      if (e.id == "auto") {
        EXPECT_EQ(e.text, QString::fromStdString(c.autoText));
      }
      if (e.id == "deviceId") {
        EXPECT_EQ(e.enabled, c.deviceIdEnabled);
      }
      if (e.id == "delete") {
        EXPECT_EQ(e.enabled, c.deleteEnabled);
      }
      // A running refresh blocks just the device id and delete items; the others, rename and auto
      // among them, must stay usable in the busy case too.
      if (e.id != "deviceId" && e.id != "delete") {
        EXPECT_TRUE(e.enabled) << e.id;
      }
      if (e.id == "skipped") {
        EXPECT_EQ(e.text, QStringLiteral("Not loaded: 2"));
      }
      if (e.id == "routing") {
        // The routing fact carries two things: having a value puts the item in the menu, and the
        // value itself is the tick.
        EXPECT_TRUE(e.checkable && e.checked);
      }
    }
  }
  // The second call uses an id that is not in the map. It must return quietly without running
  // another handler, so the count ends at 1 and not 2.
  int renamed = 0;
  onSubscriptionMenuChoice({{"rename", [&] { ++renamed; }}}, "rename");
  onSubscriptionMenuChoice({{"rename", [&] { ++renamed; }}}, "unknown");
  EXPECT_EQ(renamed, 1);
}

// The cases fix an order of precedence: a connected entry wins over the quota's expiry, and the
// expiry wins over the age of the last refresh. With none of them the server count stands alone.
TEST(SubscriptionGroupTest, TheInfoLineNamesAnyActiveEntryElseTheCountWithExpiryOrAge) {
  using Kind = SubscriptionInfoLine::Kind;
  const auto& l = englishSubscriptionGroup();
  // The time is passed in through the facts, so ages and days left are exact offsets from this
  // number and do not depend on when the test runs.
  constexpr std::int64_t kNow = 1'800'000'000;
  const QLocale locale(QLocale::English, QLocale::UnitedStates);
  // The expected date is the local day of the same instant, as the line uses, so the check holds
  // in whatever time zone the machine has.
  const QString expiryDate = common::yearMonthDayText(
      QDateTime::fromSecsSinceEpoch(kNow + 3 * 86400 + 5).toLocalTime().date(), locale);
  const QString pastDate = common::yearMonthDayText(QDateTime::fromSecsSinceEpoch(kNow - 60).toLocalTime().date(),
                                                    locale);
  // Fields left out of an expected line keep their defaults, and the comparison covers every
  // field. "count only" therefore also demands an empty tooltip, an empty expiry part and no
  // wrapping.
  const struct {
    const char* name;
    std::function<void(SubscriptionHeaderFacts&)> setUp;
    SubscriptionInfoLine line;
  } cases[] = {
      {"count only", [](auto&) {}, {.kind = Kind::plain, .text = "2 servers"}},
      {"a quota without expiry",
       [](auto& f) { f.subscription.quota = imports::SubscriptionQuota{}; },
       {.kind = Kind::plain, .text = "2 servers"}},
      {"the age of the last refresh",
       [](auto& f) { f.subscription.lastFetchedAt = imports::SubscriptionTime(std::chrono::seconds(kNow - 7300)); },
       {.kind = Kind::plain, .text = "2 servers · 2h ago"}},
      {"an expiry hides the age",
       [](auto& f) {
         // 7300 s is two hours and 100 s, which alone would read "2h ago". Here a quota expiry is
         // set as well, and the age must vanish from the line.
         f.subscription.lastFetchedAt = imports::SubscriptionTime(std::chrono::seconds(kNow - 7300));
         // Three days and five seconds count as 3 whole days. That gives "3d left", and since 3 is
         // within the seven-day limit the state is soon.
         f.subscription.quota = imports::SubscriptionQuota{.expireEpochSec = kNow + 3 * 86400 + 5};
       },
       {.kind = Kind::expiry,
        .text = "2 servers · 3d left",
        .expiryText = "3d left",
        .expiry = ExpiryState::soon,
        .tooltip = "Expires " + expiryDate,
        .wraps = true}},
      {"expired",
       [](auto& f) { f.subscription.quota = imports::SubscriptionQuota{.expireEpochSec = kNow - 60}; },
       {.kind = Kind::expiry,
        .text = "2 servers · expired",
        .expiryText = "expired",
        .expiry = ExpiryState::expired,
        .tooltip = "Expired " + pastDate,
        .wraps = true}},
      {"an active plain server",
       [](auto& f) {
         f.holdsActive = true;
         f.connected = true;
         f.activeEntry = serverEntry("a", "s1");
         // The quota has already run out, yet the expected line is still the connected one,
         // without expiry text or tooltip.
         f.subscription.quota = imports::SubscriptionQuota{.expireEpochSec = kNow - 60};
       },
       {.kind = Kind::connected, .text = "● Connected · Server a"}},
      {"the active automatic entry is never cut",
       [](auto& f) {
         f.holdsActive = true;
         f.connected = true;
         // The helper names this entry "Server …", but the line must say "Auto": an automatic
         // entry is recognised by its item key and its stored display name is not used.
         f.activeEntry = serverEntry(autoEntryId("s1"), "s1", std::string(kAutoItemKey));
       },
       {.kind = Kind::connected, .text = "● Connected · Auto", .wraps = true}},
      {"an active server still connecting is not said to be connected",
       [](auto& f) {
         // `connected` stays false here. Holding the active entry is not enough for the connected
         // line, so the text falls back to the count.
         f.holdsActive = true;
         f.activeEntry = serverEntry("a", "s1");
       },
       {.kind = Kind::plain, .text = "2 servers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionHeaderFacts facts;
    facts.subscription.id = "s1";
    // Both entries count towards "2 servers"; the active entry of some cases is passed separately
    // and does not change the number.
    facts.servers = {serverEntry("a", "s1"), serverEntry("b", "s1")};
    facts.nowEpochSec = kNow;
    c.setUp(facts);
    EXPECT_EQ(subscriptionInfoLine(l, facts, locale), c.line)
        << subscriptionInfoLine(l, facts, locale).text.toStdString();
  }
  // The boundary belongs to the expired side: an expiry equal to now is already over. One that is
  // 100 s ahead is under a day and gives the text for today instead of a count of zero days.
  EXPECT_EQ(quotaExpiryText(l, 1'000'000, 1'000'000), QStringLiteral("expired"));
  EXPECT_EQ(quotaExpiryText(l, 1'000'100, 1'000'000), texts::today(l));
}

// The actions over a real subscriptions model on a temporary folder.
class SubscriptionActionsTest : public ::testing::Test {
 protected:
  // Builds the model over the temporary folder and fills the context with functions that read or
  // record fixture fields. They look the fields up when called, so a test can change `consent`,
  // `active` or `openWorks` between two actions.
  SubscriptionActionsTest() {
    testing::ensureQtApp();
    file = std::make_shared<imports::SubscriptionsFile>([this] { return root() / "subscriptions.json"; }, secrets);
    imports::SubscriptionsModelOptions options;
    options.clock = clock;
    options.log = [](const std::string&) {};
    // Takes the place of the network fetch. It notes whether the device id would be sent and
    // answers at once, with `answer` or, while `fetchFails` is set, with an error.
    options.fetch = [this](const Subscription& r, const std::string&, bool) {
      fetchedWithDeviceId.push_back(r.sendDeviceId);
      bridge::Promise<imports::SubscriptionFetchResult> p;
      if (fetchFails) p.set_error(std::make_exception_ptr(std::runtime_error("offline")));
      else p.set_value(answer);
      return p.future();
    };
    model = std::make_unique<imports::SubscriptionsModel>(file, secrets, store, autoEntries, core.api(),
                                                          imports::SubscriptionsModelHost{}, options);
    Subscription s;
    s.id = "s1";
    s.displayName = "Work";
    // The record and its address go straight to the file, behind the model's back, so the load
    // that follows is what makes the model know "s1".
    settle(file->add(s, "https://sub.example/token"));
    settle(model->load());
    context.model = model.get();
    // Notices go to the app-wide messenger, and the tests read them back through the action host.
    context.messenger = &shell::appScaffoldMessengerKey();
    context.copyText = [this](const QString& text) { copied.push_back(text); };
    // The address is recorded before the answer is given, so an attempt that "fails" still shows
    // up in `opened`.
    context.openLink = [this](const std::string& url) {
      opened.push_back(url);
      return openWorks;
    };
    context.activeZaviraId = [this] { return active; };
    context.entries = [this] { return settle(store.readAll()); };
    context.disconnect = [this] {
      // Recording how many entries are stored at this moment makes the order visible: a disconnect
      // after the deletion would report a smaller number.
      events.push_back("disconnect with " + std::to_string(settle(store.readAll()).size()) + " entries");
      bridge::Promise<void> p;
      p.set_value();
      return p.future();
    };
    // Counts each question as well as answering it, because the tests care whether it was asked
    // and not just what came of it.
    context.dialogs.deviceIdConsent = [this](QWidget*) {
      ++asked;
      bridge::Promise<bool> p;
      p.set_value(consent);
      return p.future();
    };
    context.dialogs.confirmDelete = [](QWidget*, QString) {
      bridge::Promise<bool> p;
      p.set_value(true);
      return p.future();
    };
  }

  // Runs the event loop until the future is ready and then hands out its value. The check is an
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  template <class T>
  T settle(bridge::Future<T> f) {
    EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
    if constexpr (std::is_void_v<T>) f.get();
    else return f.get();
  }
  fs::path root() const { return fs::path(dir.path().toStdString()); }
  // Reads the record from the file again on each call. The actions take the record by value, so a
  // test passes a fresh one to have a toggle start from what was last saved. A deleted
  // subscription comes back as a default record.
  Subscription stored() { return settle(file->readById("s1")).value_or(Subscription{}); }
  void saveEntry(const std::string& id, const std::string& sub) {
    settle(store.save(serverEntry(id, sub), "proxies: []\n"));
  }

  // The order of these members matters. The folder comes first so that it is removed last, and the
  // store, automatic entries, file and model follow the things they are built from.
  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  testing::FakeCoreApi core;
  ZaviraStore store{[this] { return root() / "tunnels.json"; }, secrets};
  AutoEntries autoEntries{store, core.api(), AutoEntriesHost{},
                          AutoEntriesOptions{.clock = clock, .log = [](const std::string&) {}}};
  std::shared_ptr<imports::SubscriptionsFile> file;
  std::unique_ptr<imports::SubscriptionsModel> model;
  SubscriptionActionContext context;
  testing::ActionHost host;
  // Bound to the host's widget, so `host` has to be declared before it.
  QWidget& row = *host.element();
  // What the next successful fetch returns; tests fill in servers and skipped ones before they
  // refetch.
  imports::SubscriptionFetchResult answer;
  QStringList copied;
  std::vector<std::string> opened;
  bool openWorks = true;
  std::optional<std::string> active;
  std::vector<std::string> events;
  std::vector<bool> fetchedWithDeviceId;
  int asked = 0;
  bool consent = true;
  bool fetchFails = false;
};

// Walks through no, yes and off on one record. A refused question leaves both the flag and the
// provider untouched, while an accepted one saves the flag before refreshing, as the recorded
// `true` shows.
TEST_F(SubscriptionActionsTest, TheDeviceIdAsksOnlyWhenSwitchedOnAndRefreshesOnlyAfterAYes) {
  consent = false;
  settle(toggleDeviceId(&row, stored(), context));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(stored().sendDeviceId);
  EXPECT_TRUE(fetchedWithDeviceId.empty());

  consent = true;
  settle(toggleDeviceId(&row, stored(), context));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(stored().sendDeviceId);
  EXPECT_EQ(fetchedWithDeviceId, std::vector<bool>{true});

  // The flag is now on in the stored record, so this third call is the switch back to off.
  settle(toggleDeviceId(&row, stored(), context));
  EXPECT_EQ(asked, 2);  // switching off never asks
  EXPECT_FALSE(stored().sendDeviceId);
  EXPECT_EQ(fetchedWithDeviceId.size(), 1u);  // nor refreshes
}

// Two entries belong to two subscriptions. First s1 goes while the tunnel of s2 runs, then s2 goes
// itself, so both the case that must not disconnect and the one that must are covered.
TEST_F(SubscriptionActionsTest, DeletingTheSubscriptionOfTheActiveServerDisconnectsFirst) {
  saveEntry("a", "s1");
  saveEntry("other", "s2");
  active = "other";
  settle(deleteSubscription(&row, stored(), context));
  EXPECT_TRUE(events.empty());  // another subscription's tunnel keeps running
  EXPECT_FALSE(settle(file->readById("s1")).has_value());
  // The entry of s1 went together with its subscription, and what is left is the entry of s2.
  ASSERT_EQ(settle(store.readAll()).size(), 1u);

  // The record of s2 is added only now, after its entry was saved. The two are tied by the
  // subscription id in the entry alone, so the order of saving does not matter.
  Subscription s2;
  s2.id = "s2";
  settle(file->add(s2, "https://sub.example/other"));
  settle(model->load());
  settle(deleteSubscription(&row, s2, context));
  // One entry in the recorded text means "other" was still stored when the disconnect ran. Had the
  // deletion come first, it would read 0.
  EXPECT_EQ(events, std::vector<std::string>{"disconnect with 1 entries"});  // before its tunnels went
  EXPECT_TRUE(settle(store.readAll()).empty());
}

// A stored link is compared with the proxy it is meant for, so a link that leads elsewhere is
// treated as if there were none.
TEST(SubscriptionGroupTest, ATelegramLinkCountsOnlyWithItsKindsHostAndTheProxysServerAndPort) {
  imports::TelegramProxy mtproto{.kind = common::TelegramProxyKind::mtproto, .server = "tg.example", .port = 443};
  imports::TelegramProxy socks{.kind = common::TelegramProxyKind::socks, .server = "tg.example", .port = 1080};
  struct Case {
    // Points at one of the two proxies above, which outlive the table.
    const imports::TelegramProxy* proxy;
    const char* link;
    bool counts;
  };
  // Starting from a good link, the refused ones change one part at a time: another server, port
  // 8443 for 443, the host of the other kind, or https for tg. Extra parameters such as `secret`
  // or `user` do not stop a link from counting.
  const Case cases[] = {
      {&mtproto, "tg://proxy?server=tg.example&port=443&secret=ee00", true},
      {&mtproto, "tg://proxy?server=other.example&port=443&secret=ee00", false},
      {&mtproto, "tg://proxy?server=tg.example&port=8443&secret=ee00", false},
      {&mtproto, "tg://socks?server=tg.example&port=443", false},
      {&mtproto, "https://proxy?server=tg.example&port=443", false},
      {&socks, "tg://socks?server=tg.example&port=1080&user=u", true},
      {&socks, "tg://proxy?server=tg.example&port=1080", false},
      {&socks, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(checkedTelegramProxyLink(*c.proxy, c.link).has_value(), c.counts);
  }
}

// Copying and opening share the same check by index, so a bad link reaches neither the clipboard
// nor the desktop.
TEST_F(SubscriptionActionsTest, ATelegramProxyIsCopiedOrOpenedOnlyWithItsCheckedLink) {
  // The updater gets the current record and returns a changed copy. Just the kinds, servers and
  // ports live in the record; the links are written separately below and matched to them by
  // position.
  settle(model->update("s1", [](const Subscription& r) {
    Subscription next = r;
    next.telegramProxies = {{.kind = common::TelegramProxyKind::mtproto, .server = "tg.example", .port = 443},
                            {.kind = common::TelegramProxyKind::mtproto, .server = "tg2.example", .port = 443}};
    return next;
  }));
  // The second stored link names another server.
  settle(file->writeTelegramLinks("s1", {"tg://proxy?server=tg.example&port=443&secret=ee00",
                                         "tg://proxy?server=evil.example&port=443&secret=ee00"}));
  settle(copyTelegramProxyLink(&row, "s1", 0, context));
  EXPECT_EQ(copied, QStringList{"tg://proxy?server=tg.example&port=443&secret=ee00"});
  EXPECT_EQ(host.shownText(), QStringLiteral("Proxy link copied to clipboard"));
  // Index 1 has a link for the wrong server, 2 lies past the end and -1 before the start. Each of
  // them must leave the clipboard as it was, so the one earlier copy remains the only one.
  for (const std::int64_t index : {1, 2, -1}) settle(copyTelegramProxyLink(&row, "s1", index, context));
  EXPECT_EQ(copied.size(), 1);
  settle(openTelegramProxy(&row, "s1", 1, context));
  EXPECT_TRUE(opened.empty());
  // With opening switched to fail, the good link is still tried once, and the action must finish
  // normally in spite of the false answer.
  openWorks = false;
  settle(openTelegramProxy(&row, "s1", 0, context));
  EXPECT_EQ(opened, std::vector<std::string>{"tg://proxy?server=tg.example&port=443&secret=ee00"});
}

// A refresh that loads everything stays silent, and a notice appears only when servers were left
// out. Names typed in the rename dialog are trimmed, and a blank one counts as no change.
TEST_F(SubscriptionActionsTest, ARefetchTellsOnlyOfServersNotLoadedAndARenameToNothingChangesNothing) {
  answer.servers = {imports::FetchedServer{"vless://a@h1:443", "A", "proxies:\n  - name: A\n", "h1:443"}};
  settle(refetchSubscription(&row, stored(), context));
  EXPECT_EQ(host.shownText(), std::nullopt);
  // Only the number of these matters for the text: three skipped servers give "Not loaded: 3."
  answer.skipped = {{"x", "bad"}, {"y", "bad"}, {"z", "bad"}};
  settle(refetchSubscription(&row, stored(), context));
  EXPECT_EQ(host.shownText(), QStringLiteral("Subscription updated. Not loaded: 3."));

  // Two spaces trim down to nothing, so both inputs reach the same result and the old name "Work"
  // stays.
  for (const char* typed : {"  ", ""}) {
    context.dialogs.rename = [typed](QWidget*, QString) {
      bridge::Promise<std::optional<QString>> p;
      p.set_value(QString::fromLatin1(typed));
      return p.future();
    };
    settle(renameSubscription(&row, stored(), context));
    EXPECT_EQ(stored().displayName, "Work");
  }
  context.dialogs.rename = [](QWidget*, QString) {
    bridge::Promise<std::optional<QString>> p;
    // The spaces around the name are dropped before it is saved: " Home " becomes "Home".
    p.set_value(QStringLiteral(" Home "));
    return p.future();
  };
  settle(renameSubscription(&row, stored(), context));
  EXPECT_EQ(stored().displayName, "Home");
  // The model shows the new name without a reload by the test, so the rename has to go through the
  // model and not just the file.
  EXPECT_EQ(model->visible().at(0).displayName, "Home");
}

// Three refreshes in a row give the three outcomes that are logged: done, not loaded, failed. The
// notice of the second is then clicked, after the widget that asked for it has been destroyed.
TEST_F(SubscriptionActionsTest, ARefreshLogsItsOutcomeAndItsNoticeOpensTheListOverTheRootNavigator) {
  QStringList lines;
  // Only refresh lines are kept, so other messages in the UI log cannot disturb the exact
  // comparison below.
  const int sink = shell::addUiLogSink([&](const QString& line) {
    if (line.startsWith(QStringLiteral("subscription refresh: "))) lines << line;
  });
  shell::RouterConfig config;
  config.routes.push_back(
      shell::RouteDef{QStringLiteral("/"), {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
  config.initialLocation = QStringLiteral("/");
  shell::Router root(config);
  // The notice's button opens its list over the global router's view, so a router has to be
  // registered before the button is clicked.
  shell::setGlobalRouter(&root);
  std::vector<std::pair<QWidget*, std::size_t>> shownLists;
  // Records the widget the list would be shown over and how many servers it would hold, instead of
  // opening a dialog.
  context.showSkipped = [&](QWidget* over, Subscription r) { shownLists.emplace_back(over, r.skipped.size()); };

  answer.servers = {imports::FetchedServer{"vless://a@h1:443", "A", "proxies:\n  - name: A\n", "h1:443"}};
  settle(refetchSubscription(&row, stored(), context));
  answer.skipped = {{"x", "bad"}, {"y", "bad"}, {"z", "bad"}};
  // The page that asked may be rebuilt meanwhile; the notice still comes.
  auto page = std::make_unique<QWidget>(host.element());
  // The page lives until this refresh is done and is destroyed right after, so the notice must not
  // hold on to it for its button.
  settle(refetchSubscription(page.get(), stored(), context));
  page.reset();
  // The failed refresh adds its log line, while the notice found below is still the one from the
  // refresh before.
  fetchFails = true;
  settle(refetchSubscription(&row, stored(), context));
  EXPECT_EQ(lines, (QStringList{"subscription refresh: done", "subscription refresh: not loaded 3",
                                "subscription refresh: failed"}));
  auto* action = host.messenger().currentWidget()->findChild<QPushButton*>(QStringLiteral("snackBarAction"));
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text(), QStringLiteral("Not loaded: 3"));
  action->click();
  ASSERT_EQ(shownLists.size(), 1u);
  // The list goes over the root router's view, not over the page, which no longer exists by now.
  EXPECT_EQ(shownLists[0].first, root.view());
  EXPECT_EQ(shownLists[0].second, 3u);
  // The router and `lines` are locals of this test, so the global pointer is cleared and the sink
  // removed before they go out of scope.
  shell::setGlobalRouter(nullptr);
  shell::removeUiLogSink(sink);
}

// Three runs over the same servers: nothing active, "a" active and connected, and a member test
// that fails.
TEST(SubscriptionServerTest, TheServersAreTestedWithoutTheAutoEntryAndTheRunningGroupFirst) {
  testing::ensureQtApp();
  std::vector<std::vector<std::string>> tested;
  bool failTest = false;
  // The first function notes the names of each member test and succeeds or fails by `failTest`;
  // the second supplies a saved configuration for whichever id is asked.
  MemberDelayTester tester(
      [&](const std::vector<bridge::SubscriptionEntry>& members,
          std::function<void(const bridge::SubscriptionDelay&)>) {
        std::vector<std::string> names;
        for (const auto& m : members) names.push_back(m.name);
        tested.push_back(names);
        bridge::Promise<void> p;
        if (failTest) p.set_error(std::make_exception_ptr(std::runtime_error("engine refused")));
        else p.set_value();
        return p.future();
      },
      [](const std::string&) {
        bridge::Promise<std::optional<std::string>> p;
        p.set_value(std::string("proxies: []\n"));
        return p.future();
      });
  // The third entry is the automatic one. It stands for the group as a whole, so it must not
  // appear among the tested members: the names are "a" and "b".
  const std::vector<ZaviraEntry> servers = {serverEntry("a", "s1"), serverEntry("b", "s1"),
                                            serverEntry(autoEntryId("s1"), "s1", std::string(kAutoItemKey))};
  std::vector<std::string> events;
  GroupTestSources sources;
  sources.tester = &tester;
  sources.isConnectedEntry = [](const ZaviraEntry& e) { return entryId(e) == "a"; };
  std::shared_ptr<int> running = std::make_shared<int>(1);  // stands for the running session
  // The pointer is only there to be non-null and passed on. No ZaviraSession lies behind it, so
  // nothing reached by this test may look inside it.
  sources.runningSession = [running] { return std::reinterpret_pointer_cast<ZaviraSession>(running); };
  sources.testRunningGroup = [&](std::shared_ptr<ZaviraSession>, std::string group) {
    events.push_back("probe " + group);
    bridge::Promise<void> p;
    p.set_value();
    return p.future();
  };
  QStringList notices;
  // Busy changes go into the same list as the probes, so their order relative to each other can be
  // checked.
  GroupTestPage page{.setBusy = [&](bool busy) { events.push_back(busy ? "busy" : "idle"); },
                     .shown = [] { return true; },
                     .notice = [&](const QString& text) { notices << text; },
                     .texts = &englishSubscriptionGroup()};
  auto settleTest = [](bridge::Future<void> f) { ASSERT_TRUE(testing::runUntil([&] { return f.ready(); })); };

  // Without an active server there is no group to probe, so the page is not marked busy and the
  // member test runs alone.
  settleTest(testSubscriptionServers("s1", servers, std::nullopt, sources, page));
  EXPECT_EQ(tested, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_TRUE(events.empty());

  // The busy mark encloses the probe and is taken off afterwards. The member test still follows,
  // making two in all: "a" is a plain server, and its probe does not replace the test of the
  // members.
  settleTest(testSubscriptionServers("s1", servers, servers[0], sources, page));
  EXPECT_EQ(events, (std::vector<std::string>{"busy", "probe PROXY", "idle"}));
  EXPECT_EQ(tested.size(), 2u);

  // A failed member test must end the action normally and show up as one notice, with the reason
  // after the fixed beginning.
  failTest = true;
  settleTest(testSubscriptionServers("s1", servers, std::nullopt, sources, page));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices[0].startsWith(QStringLiteral("Latency test failed: "))) << notices[0].toStdString();
}

// The theme's background under the page, as the app's window has it.
class ThemedGround final : public QWidget {
 protected:
  // The painter is a temporary that ends with the statement, so painting is finished before the
  // event handler returns.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), shell::themeOf(this).colors.background); }
};

// The tunnels page of a subscription with one server, under a router whose
// view holds the page, so that the menu and dialogs show over it.
class SubscriptionPageScreen {
 public:
  // The initialisers follow the declaration order below: the rig first, since its store, clock,
  // secrets and core serve the others. The model's callback reloads the rig's list, which is how a
  // deleted subscription's servers leave the page.
  explicit SubscriptionPageScreen(const fs::path& dir)
      : rig(dir),
        file(std::make_shared<imports::SubscriptionsFile>([dir] { return dir / "subscriptions.json"; }, rig.secrets)),
        autoEntries(rig.store, rig.core.api(), AutoEntriesHost{},
                    AutoEntriesOptions{.clock = rig.clock, .log = [](const std::string&) {}}),
        model(file, rig.secrets, rig.store, autoEntries, rig.core.api(),
              imports::SubscriptionsModelHost{.zavirasChanged = [this] { return rig.list.reload(); }},
              imports::SubscriptionsModelOptions{.clock = rig.clock, .log = [](const std::string&) {}}) {
    Subscription s;
    s.id = "s1";
    // The markup in the name is deliberate test data: a label that read it as rich text would lose
    // the tags, which the name and log checks would notice.
    s.displayName = "Work <b>VPN</b>";
    s.sendDeviceId = true;
    s.webPageUrl = "https://provider.example/account";
    s.quota = imports::SubscriptionQuota{};
    // The extra 600 s keep the whole days at 12 while the test runs. With exactly twelve days, the
    // first second to pass would turn "12d left" into "11d left".
    s.quota->expireEpochSec = QDateTime::currentSecsSinceEpoch() + 12 * 86400 + 600;
    control_testing::settle_models(file->add(s, "https://sub.example/token"));
    control_testing::settle_models(model.load());
    // The subscription id on the entry is what puts it in the card of "s1" and makes the count "1
    // server".
    auto server = std::get<WireGuardZaviraEntry>(store_testing::wireGuard("srv"));
    server.displayName = "Tokyo 1";
    server.subscriptionId = "s1";
    control_testing::settle_models(rig.list.save(server, "[Interface]"));
    // The deleters do nothing because the screen owns these objects as members; the scope merely
    // hands them out. It is declared after them and so goes first.
    scope.provide(std::shared_ptr<ZaviraListModel>(&rig.list, [](auto*) {}));
    scope.provide(std::shared_ptr<ActiveZaviraController>(&rig.controller, [](auto*) {}));
    scope.provide(std::shared_ptr<imports::SubscriptionsModel>(&model, [](auto*) {}));
  }

  // A new router each time: its view goes with the root it was put in.
  QWidget* build() {
    routerHolder = std::make_unique<shell::Router>(routes());
    auto* root = new ThemedGround;
    // The scope, the texts and the router are attached before the page's route is entered, since
    // the page takes its models and dialogs from them. The caller owns the returned root.
    shell::attachScope(root, &scope);
    shell::provideLocalizedTexts(root,
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    shell::setPageRouter(root, routerHolder.get());
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(routerHolder->view());
    routerHolder->go(QStringLiteral("/tunnels"));
    root->resize(480, 640);
    return root;
  }

  shell::RouterConfig routes() {
    shell::RouterConfig config;
    config.routes.push_back(shell::RouteDef{QStringLiteral("/tunnels"),
                                            {},
                                            {},
                                            [](const shell::RouteState&) {
                                              auto* page = new ThemedGround;
                                              auto* column = new QVBoxLayout(page);
                                              column->setContentsMargins(0, 0, 0, 0);
                                              column->addWidget(new ZaviraListPage({}));
                                              return static_cast<QWidget*>(page);
                                            },
                                            {}});
    config.initialLocation = QStringLiteral("/tunnels");
    return config;
  }

  // Lets pending events run, rebuilds the page and then finds the header by the subscription's id.
  // Because each call rebuilds, a header from an earlier call should not be used after a new one;
  // null means that there is no page or no card.
  QWidget* headerOf(QWidget* root) {
    testing::runPending();
    auto* page = root->findChild<ZaviraListPage*>();
    if (page == nullptr) return nullptr;
    page->rebuild();
    return page->findChild<SubscriptionHeaderRow*>(QStringLiteral("subscription-header-s1"));
  }

  // Declared first so that it is destroyed last: the file, the automatic entries and the model are
  // built on parts of it.
  control_testing::ControllerRig rig;
  std::shared_ptr<imports::SubscriptionsFile> file;
  AutoEntries autoEntries;
  imports::SubscriptionsModel model;
  shell::ProviderScope scope;
  std::unique_ptr<shell::Router> routerHolder;
};

class SubscriptionPageTest : public ::testing::Test {
 protected:
  // The application object has to exist before the screen is built. The folder is declared before
  // the screen, so the files outlive the models that use them.
  void SetUp() override {
    testing::ensureQtApp();
    screen = std::make_unique<SubscriptionPageScreen>(fs::path(dir.path().toStdString()));
  }
  QTemporaryDir dir;
  std::unique_ptr<SubscriptionPageScreen> screen;
};

// Follows a deletion from the menu button to the store: the menu, the confirmation, then the
// record, its servers and its stored address are gone.
TEST_F(SubscriptionPageTest, TheCardSlotHoldsTheHeaderAndItsMenuDeletesThroughTheConfirmation) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  QWidget* header = screen->headerOf(root.get());
  ASSERT_NE(header, nullptr);
  // The name is drawn as written, never read as markup.
  EXPECT_EQ(header->findChild<ClampedText*>(QStringLiteral("title"))->text(), QStringLiteral("Work <b>VPN</b>"));
  auto* info = header->findChild<QLabel*>(QStringLiteral("subscription-info"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->property("infoText").toString(), QStringLiteral("1 server · 12d left"));
  EXPECT_TRUE(info->toolTip().startsWith(QStringLiteral("Expires "))) << info->toolTip().toStdString();

  header->findChild<QToolButton*>(QStringLiteral("subscription-menu-s1"))->click();
  // The menu is a router entry of its own, so being able to pop tells that it is open; the last
  // entry is the one on top.
  ASSERT_TRUE(testing::runUntil([&] { return screen->routerHolder->canPop(); }));
  QWidget* menu = screen->routerHolder->entries().back().widget;
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->objectName(), QStringLiteral("subscription-menu"));
  // The tick comes from the record's sendDeviceId, and the renew item is there because its page
  // address has a scheme.
  EXPECT_TRUE(menu->findChild<QPushButton*>(QStringLiteral("subscription-menu-deviceId"))->property("ticked").toBool());
  EXPECT_NE(menu->findChild<QPushButton*>(QStringLiteral("subscription-menu-renew")), nullptr);
  menu->findChild<QPushButton*>(QStringLiteral("subscription-menu-delete"))->click();
  // Waits for the confirm button itself. Being able to pop would not be enough, since the closing
  // menu could satisfy it, and between the two the top entry may have no widget.
  ASSERT_TRUE(testing::runUntil([&] {
    const auto entries = screen->routerHolder->entries();
    return !entries.empty() && entries.back().widget != nullptr &&
           entries.back().widget->findChild<QPushButton*>(QStringLiteral("subscription-delete-confirm")) != nullptr;
  }));
  screen->routerHolder->entries()
      .back()
      .widget->findChild<QPushButton*>(QStringLiteral("subscription-delete-confirm"))
      ->click();
  // Done once the subscription is no longer pending.
  ASSERT_TRUE(testing::runUntil([&] { return !screen->model.isPending("s1") && screen->model.visible().empty(); }));
  // The entry has left the list model as well, although the test never reloaded it; the model's
  // callback did.
  EXPECT_EQ(screen->rig.list.entryById("srv"), nullptr);
  auto url = screen->file->readUrl("s1");
  ASSERT_TRUE(testing::runUntil([&] { return url.ready(); }));
  EXPECT_FALSE(url.get().has_value());
}

// Takes pictures of the page with its menu open; the check covers the files written, not their
// content.
TEST_F(SubscriptionPageTest, ScreenshotsOfTheGroupWithItsMenu) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 1> sizes = {QSize(480, 640)};
  const QStringList written = testing::grabScreens(
      QStringLiteral("subscription-group-menu"),
      [&] {
        QWidget* root = screen->build();
        // Opened once the grab has put its look on and shown the root.
        QTimer::singleShot(0, root, [this, root] {
          // The lookup in headerOf is already by this type, so the cast is sound and a null stays
          // null. The future is dropped because the menu is meant to stay open for the picture.
          if (auto* header = static_cast<SubscriptionHeaderRow*>(screen->headerOf(root))) (void)header->openMenu();
        });
        return root;
      },
      looks, sizes);
  // One size in two looks makes two pictures.
  EXPECT_EQ(written.size(), 2);
  for (const QString& path : written) EXPECT_TRUE(fs::exists(path.toStdString())) << path.toStdString();
}

// Unfolding and the menu's "not loaded" item are tried on one card, in that order.
TEST_F(SubscriptionPageTest, TheCardUnfoldsItsServersAndTheNotLoadedItemOpensTheOneList) {
  control_testing::settle_models(screen->model.update("s1", [](const Subscription& r) {
    Subscription next = r;
    // One skipped server with its reason and detail. The dialog turns the pair into "type hysteria
    // is not supported", and the count gives the title "Not loaded: 1".
    next.skipped = {{"de-1", "unsupported_type", "hysteria"}};
    return next;
  }));
  control_testing::settle_models(screen->model.load());
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  ASSERT_NE(screen->headerOf(root.get()), nullptr);
  auto* page = root->findChild<ZaviraListPage*>();
  // A folded card does not create its server list at all, so its absence is the sign of being
  // folded.
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("subscription-server-list")), nullptr);
  page->findChild<QToolButton*>(QStringLiteral("subscription-expand-s1"))->click();
  ASSERT_TRUE(testing::runUntil(
      [&] { return page->findChild<QWidget*>(QStringLiteral("subscription-server-list")) != nullptr; }));
  EXPECT_TRUE(page->expandedSubscriptions().contains("s1"));
  auto* list = page->findChild<QWidget*>(QStringLiteral("subscription-server-list"));
  ASSERT_EQ(list->findChildren<ZaviraRow*>().size(), 1);
  EXPECT_EQ(entryId(list->findChildren<ZaviraRow*>().front()->entry()), "srv");

  // The header is fetched again because unfolding may have rebuilt the card.
  screen->headerOf(root.get())->findChild<QToolButton*>(QStringLiteral("subscription-menu-s1"))->click();
  ASSERT_TRUE(testing::runUntil([&] { return screen->routerHolder->canPop(); }));
  screen->routerHolder->entries()
      .back()
      .widget->findChild<QPushButton*>(QStringLiteral("subscription-menu-skipped"))
      ->click();
  // The dialog is recognised by name, since the menu that opened it is a router entry too.
  ASSERT_TRUE(testing::runUntil([&] {
    const auto entries = screen->routerHolder->entries();
    return !entries.empty() && entries.back().widget != nullptr &&
           entries.back().widget->objectName() == QStringLiteral("skipped-servers-dialog");
  }));
  QWidget* dialog = screen->routerHolder->entries().back().widget;
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("skipped-servers-title"))->text(),
            QStringLiteral("Not loaded: 1"));
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("skipped-reason-0"))->text(),
            QStringLiteral("type hysteria is not supported"));
}

// The list pane gives each card a slot of a certain height. It must equal the card's own height
// both folded and unfolded, or part of the card would be cut off.
TEST_F(SubscriptionPageTest, TheSlotTakesTheCardsHeightAndTheControlsPlacesAreLogged) {
  shell::UiTestLogSwitch testLog(true);
  QStringList lines;
  const int sink = shell::addUiLogSink([&](const QString& line) { lines << line; });
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  ASSERT_NE(screen->headerOf(root.get()), nullptr);
  auto* page = root->findChild<ZaviraListPage*>();
  auto* pane = page->listPane();
  // Finds the card on each call, so the height is that of the current card even after a rebuild.
  const auto cardHeight = [&] { return page->findChild<SubscriptionCard*>()->height(); };
  testing::runPending();
  const int collapsed = pane->itemHeight("subscription:s1");
  EXPECT_EQ(collapsed, cardHeight());
  // The " at " closes the name, so the match covers the full control and name while the
  // coordinates stay free.
  const auto placeOf = [&](const QString& what) {
    for (const QString& line : lines)
      if (line.startsWith(what + QStringLiteral(" at "))) return true;
    return false;
  };
  for (const char* control : {"header", "test", "refresh", "menu", "expand"})
    EXPECT_TRUE(placeOf(QStringLiteral("subscription card: %1 Work <b>VPN</b>").arg(QLatin1String(control))))
        << control;

  page->findChild<QToolButton*>(QStringLiteral("subscription-expand-s1"))->click();
  ASSERT_TRUE(testing::runUntil([&] { return page->findChild<QWidget*>(QStringLiteral("subscription-server-list")); }));
  testing::runPending();
  // Unfolded, the slot grows with the card: nothing of the list is cut.
  EXPECT_GT(pane->itemHeight("subscription:s1"), collapsed);
  EXPECT_EQ(pane->itemHeight("subscription:s1"), cardHeight());

  screen->headerOf(root.get())->findChild<QToolButton*>(QStringLiteral("subscription-menu-s1"))->click();
  ASSERT_TRUE(testing::runUntil([&] { return screen->routerHolder->canPop(); }));
  testing::runPending();
  // Routing and skipped are not expected here: no routing source was provided and the record has
  // no skipped servers.
  for (const char* item : {"rename", "auto", "deviceId", "renew", "delete"})
    EXPECT_TRUE(placeOf(QStringLiteral("subscription menu: %1").arg(QLatin1String(item)))) << item;
  shell::removeUiLogSink(sink);
}

// An active tunnel normally stands in the way of a latency test, but one that belongs to this card
// can carry it, so the button must stay usable.
TEST_F(SubscriptionPageTest, ARunningServerOfTheCardIsNamedAndItsTunnelLetsTheTestRun) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  ASSERT_NE(screen->headerOf(root.get()), nullptr);
  auto* page = root->findChild<ZaviraListPage*>();
  // Looked up on each call because connecting can rebuild the card and its buttons.
  const auto testButton = [&] { return page->findChild<QToolButton*>(QStringLiteral("subscription-test-s1")); };
  EXPECT_EQ(testButton()->toolTip(), QStringLiteral("Test latency"));  // nothing connected
  screen->rig.connectSaved("srv");
  // The line names the server only once the tunnel is up, so waiting for the text also waits out
  // the connecting phase.
  ASSERT_TRUE(testing::runUntil([&] {
    auto* info = page->findChild<QWidget*>(QStringLiteral("subscription-info"));
    return info != nullptr && info->property("infoText").toString() == QStringLiteral("● Connected · Tokyo 1");
  }));
  // The running tunnel carries the test: no "Disconnect to test latency".
  EXPECT_EQ(testButton()->toolTip(), QStringLiteral("Test latency"));
  EXPECT_TRUE(testButton()->isEnabled());
  EXPECT_TRUE(page->findChild<SubscriptionCard*>()->active());
}

// The page must notice two kinds of change: a query that hides servers, and a record in which
// nothing but the provider's message differs.
TEST_F(SubscriptionPageTest, TheSearchNarrowsTheCardAndAChangedProviderMessageRebuildsIt) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  ASSERT_NE(screen->headerOf(root.get()), nullptr);
  auto* page = root->findChild<ZaviraListPage*>();
  const auto info = [&] {
    page->rebuild();
    auto* w = page->findChild<QWidget*>(QStringLiteral("subscription-info"));
    return w != nullptr ? w->property("infoText").toString() : QString();
  };
  EXPECT_EQ(info(), QStringLiteral("1 server · 12d left"));
  // "osaka" does not match "Tokyo 1", so the count falls to 0, but the card itself stays with its
  // expiry.
  page->setQuery(QStringLiteral("osaka"));
  EXPECT_EQ(info(), QStringLiteral("0 servers · 12d left"));
  page->setQuery(QString());

  // Stores a message, reloads the model and returns the card's warning text. The error code is the
  // same in both calls, so a card that compared only the code would still show "Pay by Friday" the
  // second time.
  const auto say = [&](const char* message) {
    control_testing::settle_models(screen->model.update("s1", [message](const Subscription& r) {
      Subscription next = r;
      next.lastError = "subwarn:providerMessage";
      next.providerMessage = message;
      return next;
    }));
    control_testing::settle_models(screen->model.load());
    testing::runPending();
    page->rebuild();
    auto* line = page->findChild<WarningLine*>(QStringLiteral("subscription-error-line"));
    return line != nullptr ? line->textView()->text() : QString();
  };
  EXPECT_EQ(say("Pay by Friday"), QStringLiteral("The provider says: Pay by Friday"));
  EXPECT_EQ(say("Paid, thanks"), QStringLiteral("The provider says: Paid, thanks"));
}

// Routing is offered only when the provider scope holds a source for it; the item's tick comes
// from `state` and a click ends in `toggle`.
TEST_F(SubscriptionPageTest, TheRoutingItemShowsTheProvidedStateAndRunsItsToggle) {
  std::vector<std::string> toggled;
  auto routing = std::make_shared<SubscriptionRoutingSource>();
  routing->state = [](const Subscription&) { return std::optional<bool>(true); };
  routing->toggle = [&](Subscription s) {
    toggled.push_back(s.id);
    bridge::Promise<SubscriptionRoutingResult> p;
    p.set_value(SubscriptionRoutingResult{.outcome = SubscriptionRoutingOutcome::applied});
    return p.future();
  };
  // Provided before the page is built, so the first header already has the item.
  screen->scope.provide(routing);
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  QWidget* header = screen->headerOf(root.get());
  ASSERT_NE(header, nullptr);
  header->findChild<QToolButton*>(QStringLiteral("subscription-menu-s1"))->click();
  ASSERT_TRUE(testing::runUntil([&] { return screen->routerHolder->canPop(); }));
  auto* item = screen->routerHolder->entries().back().widget->findChild<QPushButton*>(
      QStringLiteral("subscription-menu-routing"));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->property("ticked").toBool());
  item->click();
  // The handler runs once the menu has closed, so the toggle is waited for and not expected
  // straight after the click.
  ASSERT_TRUE(testing::runUntil([&] { return !toggled.empty(); }));
  EXPECT_EQ(toggled, std::vector<std::string>{"s1"});
}

// Uses the real router dialogs and leaves their futures open to see what does and does not answer
// them.
TEST_F(SubscriptionPageTest, TheRenameFieldHasTheKeysAndEnterSavesNothingTheDeviceTextScrolls) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  QWidget* header = screen->headerOf(root.get());
  ASSERT_NE(header, nullptr);
  const SubscriptionActionDialogs dialogs = routerSubscriptionDialogs();
  auto renaming = dialogs.rename(header, QStringLiteral("Work"));
  ASSERT_TRUE(testing::runUntil([&] { return screen->routerHolder->canPop(); }));
  auto* field = screen->routerHolder->entries().back().widget->findChild<QLineEdit*>(
      QStringLiteral("subscription-rename-field"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->window()->focusWidget(), field);
  // Sends the signal that Enter would cause. The events are then run, so an answer that came a
  // little later would be seen as well.
  emit field->returnPressed();
  testing::runPending();
  EXPECT_FALSE(renaming.ready());  // only Save answers
  screen->routerHolder->entries()
      .back()
      .widget->findChild<QPushButton*>(QStringLiteral("subscription-rename-save"))
      ->click();
  ASSERT_TRUE(testing::runUntil([&] { return renaming.ready(); }));
  // Nothing was typed, so Save answers with the name the field was opened with.
  EXPECT_EQ(renaming.get(), std::optional<QString>(QStringLiteral("Work")));

  (void)dialogs.deviceIdConsent(header);
  ASSERT_TRUE(testing::runUntil([&] { return screen->routerHolder->canPop(); }));
  // The explanation sits in a scroll area, so it can be read to its end in a small window too.
  auto* scroll = screen->routerHolder->entries().back().widget->findChild<QScrollArea*>(
      QStringLiteral("subscription-device-id-scroll"));
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->widget()->objectName(), QStringLiteral("subscription-device-id-text"));
}

TEST_F(SubscriptionPageTest, ScreenshotsOfThePagesDialogs) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(480, 800), QSize(1280, 720)};
  const SubscriptionActionDialogs dialogs = routerSubscriptionDialogs();
  // Each entry opens one dialog over the given widget and drops its future, as the picture needs
  // the dialog open and no answer.
  const std::vector<std::pair<QString, std::function<void(QWidget*)>>> shows = {
      {QStringLiteral("subscription-dialog-rename"),
       [&](QWidget* at) { (void)dialogs.rename(at, QStringLiteral("Work VPN")); }},
      {QStringLiteral("subscription-dialog-delete"),
       [&](QWidget* at) { (void)dialogs.confirmDelete(at, QStringLiteral("Work VPN")); }},
      {QStringLiteral("subscription-dialog-device-id"), [&](QWidget* at) { (void)dialogs.deviceIdConsent(at); }},
      {QStringLiteral("subscription-dialog-not-loaded"),
       [&](QWidget* at) {
         (void)imports::showSkippedServersDialog(at, QStringLiteral("Work VPN"),
                                                 {{"de-1", "unsupported_transport", "xhttp"}, {"fr-2", "parse", ""}});
       }},
  };
  for (const auto& [name, show] : shows) {
    const QStringList written = testing::grabScreens(
        name,
        [&, show = show] {
          QWidget* root = screen->build();
          // The timer fires after the outer function has returned, so it holds its own copy of
          // `show`. With root as its context it is cancelled if the root is destroyed first.
          QTimer::singleShot(0, root, [this, root, show] {
            if (QWidget* header = screen->headerOf(root)) show(header);
          });
          return root;
        },
        looks, sizes);
    // Two looks in two sizes make four pictures for each dialog.
    EXPECT_EQ(written.size(), 4) << name.toStdString();
  }
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
