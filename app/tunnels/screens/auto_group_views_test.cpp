/*
 * Checks first the free functions that choose texts, icons, colours and figures, mostly by tables
 * of cases, and then the widgets that lay those answers out. The recovery tests drive a notice
 * through ScriptedRecovery: a test writes the script's fields, the notice reads them through
 * callbacks, and what the notice does comes back as an ordered list of calls. Widget tests share a
 * page that carries the text catalogue, because the views take their texts from the page above
 * them. A flow change or a new parent reaches a view on a later loop turn, so those tests turn the
 * event loop before they look. The last test draws the views together into image files.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

#include <QTemporaryDir>
#include <filesystem>

namespace vexo::app::tunnels::screens {
namespace {

using namespace std::chrono_literals;

// The static holds what testCatalogue() gave at the first call, so the tests can pass a plain
// reference around without keeping a handle of their own.
const texts::AppLocalizations& autoViewsEnglish() {
  static const auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// QDateTime(day, time) reads its arguments as local time. A case built for 11:05 is therefore
// expected to print "11:05" in whatever time zone the tests run, which a fixed UTC number would
// not give.
AutoTime autoViewsLocalTime(QDate day, QTime time) {
  return AutoTime(std::chrono::milliseconds(QDateTime(day, time).toMSecsSinceEpoch()));
}

// The default id is also the key the scripts use: states["auto-s1"] sets this entry's flow state,
// and the expected calls end in the same id, as in "update auto-s1". Change them together.
ZaviraEntry autoEntry(const std::string& id = "auto-s1") {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = "Auto";
  e.subscriptionId = "s1";
  e.subscriptionItemKey = "vexo-auto";
  e.autoGroup = AutoGroupInfo{AutoGroupKind::all, std::nullopt, 0, {"Oslo", "Riga"}};
  return e;
}

using B = RecoveryButton;

TEST(RecoveryNoticeLook, EachFlowStateHasItsTextIconAndButtons) {
  struct Case {
    AutoFlowState state;
    bool marked;
    bool page;
    std::optional<RecoveryIcon> icon;  // none: no notice
    QString text;
    std::vector<RecoveryButton> buttons;
  };
  // Exhausted has three rows because there the two flags change the answer. With marks the one
  // button is allowAllServers, even though a page exists; without marks it is updateSubscription,
  // followed by operatorsPage when there is a page. The idle row sets both flags to show that
  // neither of them brings up a notice.
  const Case cases[] = {
      {AutoFlowState::idle, true, true, std::nullopt, {}, {}},
      {AutoFlowState::refreshing, false, true, RecoveryIcon::progress, "Updating the subscription…", {}},
      {AutoFlowState::noInternet,
       false,
       false,
       RecoveryIcon::wifiOff,
       "This network has no internet. The servers will be checked once it is back.",
       {B::updateSubscription}},
      {AutoFlowState::whitelist,
       true,
       true,
       RecoveryIcon::globeOff,
       "It looks like only allowed sites open on this network (a whitelist). Servers abroad are unreachable.",
       {B::updateSubscription}},
      {AutoFlowState::exhausted,
       true,
       true,
       RecoveryIcon::errorOutline,
       "The marked servers are unreachable",
       {B::allowAllServers}},
      {AutoFlowState::exhausted,
       false,
       true,
       RecoveryIcon::errorOutline,
       "All of the subscription's servers are unreachable on this network",
       {B::updateSubscription, B::operatorsPage}},
      {AutoFlowState::exhausted,
       false,
       false,
       RecoveryIcon::errorOutline,
       "All of the subscription's servers are unreachable on this network",
       {B::updateSubscription}},
  };
  for (const auto& c : cases) {
    // The trace prints the state's number alone, so the three exhausted rows look alike in a
    // failure message; the text or the buttons printed with it tell them apart.
    SCOPED_TRACE(static_cast<int>(c.state));
    const auto look = recoveryNoticeLook(autoViewsEnglish(), c.state, c.marked, c.page);
    // Has to be an ASSERT: if a look came back for the row without an icon, going on would
    // dereference an empty optional below.
    ASSERT_EQ(look.has_value(), c.icon.has_value());
    if (!look) continue;
    EXPECT_EQ(look->icon, *c.icon);
    EXPECT_EQ(look->text, c.text);
    // Compares vectors, so the order of the buttons counts as well as their presence.
    EXPECT_EQ(look->buttons, c.buttons);
  }
  EXPECT_EQ(recoveryButtonText(autoViewsEnglish(), B::updateSubscription), "Update subscription");
  EXPECT_EQ(recoveryButtonText(autoViewsEnglish(), B::allowAllServers), "Allow all servers");
  EXPECT_EQ(recoveryButtonText(autoViewsEnglish(), B::operatorsPage), "Operator's page");
}

// Only an http or https page is offered: a provider's "javascript:" or
// "file:" text is no page.
TEST(RecoveryNoticeLook, OperatorPageOnlyForWebAddresses) {
  EXPECT_TRUE(webPageOf(std::string("https://op.example/account")));
  EXPECT_TRUE(webPageOf(std::string("http://op.example")));
  for (const char* bad : {"", "op.example", "javascript:alert(1)", "file:///etc/passwd", "ftp://op.example"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(webPageOf(std::string(bad)));
  }
  EXPECT_FALSE(webPageOf(std::nullopt));
}

// The member switched to goes in twice, as "PROXY-Oslo" and as "Oslo". The expected sentences hold
// the bare form, so showing the wrong one of the two would fail the test. `to` is copied rather
// than moved because it is used twice.
MemberSwitchEvent switchOf(AutoTime at, std::optional<std::string> from, std::string to, AutoSwitchReason reason,
                           std::optional<AutoPauseCause> cause = std::nullopt) {
  return MemberSwitchEvent{at, std::move(from), "PROXY-" + to, to, reason, cause, "auto-s1"};
}

TEST(SwitchReasonText, ByReasonAndCause) {
  const QDate day(2026, 3, 14);
  const AutoTime now = autoViewsLocalTime(day, QTime(12, 0));
  const AutoTime at = autoViewsLocalTime(day, QTime(11, 5));
  const QLocale locale(QLocale::English);
  // Both times lie on the same day, so the range text is the clock time alone. It is asserted
  // before the table since every expected sentence starts with it: a change in the time format
  // stops here with one clear failure instead of one for each row.
  const QString since = timeRangeText(at, now, locale);
  ASSERT_EQ(since, "11:05");
  struct Case {
    MemberSwitchEvent event;
    QString text;
  };
  // Paused is the one reason whose sentence depends on the cause: handshake, freeze and no cause
  // each have their own. The cause has no say once the member left is absent, as the freeze row
  // without "Riga" shows.
  const Case cases[] = {
      {switchOf(at, std::nullopt, "Oslo", AutoSwitchReason::connect), "Since 11:05 on Oslo: chosen at connect"},
      {switchOf(at, "Riga", "Oslo", AutoSwitchReason::connect), "Since 11:05 on Oslo: chosen at connect"},
      // Without a member left, whatever the reason.
      {switchOf(at, std::nullopt, "Oslo", AutoSwitchReason::slow), "Since 11:05 on Oslo: chosen at connect"},
      {switchOf(at, std::nullopt, "Oslo", AutoSwitchReason::paused, AutoPauseCause::freeze),
       "Since 11:05 on Oslo: chosen at connect"},
      {switchOf(at, "Riga", "Oslo", AutoSwitchReason::paused, AutoPauseCause::handshake),
       "Since 11:05 on Oslo: Riga stopped answering, the handshake failed twice"},
      {switchOf(at, "Riga", "Oslo", AutoSwitchReason::paused, AutoPauseCause::freeze),
       "Since 11:05 on Oslo: connections through Riga stalled after the handshake"},
      {switchOf(at, "Riga", "Oslo", AutoSwitchReason::paused), "Since 11:05 on Oslo: Riga stopped answering"},
      {switchOf(at, "Riga", "Oslo", AutoSwitchReason::slow), "Since 11:05 on Oslo: Riga turned slow"},
      {switchOf(at, "Riga", "Oslo", AutoSwitchReason::suspect), "Since 11:05 on Oslo: Riga has not proved it works"},
      {switchOf(at, "Riga", "Oslo", AutoSwitchReason::marked), "Since 11:05 on Oslo: you changed the marks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(switchReasonText(autoViewsEnglish(), c.event, now, locale), c.text);
  }
}

TEST(AutoEntryStatus, FirstMatchWins) {
  const QDate day(2026, 3, 14);
  const AutoTime now = autoViewsLocalTime(day, QTime(12, 0));
  const QLocale locale(QLocale::English);
  struct Case {
    const char* name;
    AutoEntryStatusInputs in;
    AutoEntryStatus out;
  };
  // Fixes the server count at 7 and the present at 12:00, so a row names just what decides its
  // status. A "7 servers" result means that none of the earlier matches applied.
  auto in = [&](std::optional<QString> failure, bool active, EntryPhase phase, std::optional<std::string> server,
                std::optional<AutoTime> switched) {
    return AutoEntryStatusInputs{std::move(failure), active, phase, 7, std::move(server), switched, now};
  };
  // Rows also carry data that a later match would use, which is what proves the order: the failure
  // row is connected to Oslo and still shows the error. The inactive row is in the connecting
  // phase and still shows the count, so the phase matters for an active entry alone. The last
  // string of a result is the line with the server cut out: "now Oslo · switched 10:30" leaves
  // "now  · switched 10:30", with both spaces around the name kept.
  const Case cases[] = {
      {"failure first",
       in("TUN error", true, EntryPhase::connected, "Oslo", std::nullopt),
       {"TUN error", StatusTone::error, std::nullopt, "TUN error"}},
      {"connecting",
       in(std::nullopt, true, EntryPhase::connecting, "Oslo", std::nullopt),
       {"connecting…", StatusTone::warning, std::nullopt, "connecting…"}},
      {"disconnecting",
       in(std::nullopt, true, EntryPhase::disconnecting, std::nullopt, std::nullopt),
       {"disconnecting…", StatusTone::warning, std::nullopt, "disconnecting…"}},
      {"not active",
       in(std::nullopt, false, EntryPhase::connecting, "Oslo", std::nullopt),
       {"7 servers", StatusTone::muted, std::nullopt, "7 servers"}},
      // Active and connected, but the group reports no current member.
      {"no current member",
       in(std::nullopt, true, EntryPhase::connected, std::nullopt, std::nullopt),
       {"7 servers", StatusTone::muted, std::nullopt, "7 servers"}},
      {"current, never switched",
       in(std::nullopt, true, EntryPhase::connected, "Oslo", std::nullopt),
       {"now Oslo", StatusTone::accent, QString("Oslo"), "now "}},
      {"current and switched",
       in(std::nullopt, true, EntryPhase::connected, "Oslo", autoViewsLocalTime(day, QTime(10, 30))),
       {"now Oslo · switched 10:30", StatusTone::accent, QString("Oslo"), "now  · switched 10:30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autoEntryStatus(autoViewsEnglish(), c.in, locale), c.out);
  }
  // A count of one takes the singular form, which the fixed 7 of the helper cannot show.
  AutoEntryStatusInputs one = in(std::nullopt, false, EntryPhase::other, std::nullopt, std::nullopt);
  one.serverCount = 1;
  EXPECT_EQ(autoEntryStatus(autoViewsEnglish(), one, locale).text, "1 server");
}

TEST(AutoEntryStatus, FailureTextWhileTheMarkIsUnderThreeHundredSeconds) {
  // Declared before the store so that it is destroyed after it; the folder is still there for as
  // long as the store may use its path.
  QTemporaryDir dir;
  ZaviraStore store{[&] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; },
                    std::make_shared<uikit::FakeSecureStorage>()};
  // The list shares this clock, so advancing it ages the mark without any real waiting.
  auto clock = std::make_shared<testing::ManualClock>();
  ZaviraListModel list(store, clock);
  EXPECT_EQ(autoEntryFailureText(autoViewsEnglish(), list, "auto-s1"), std::nullopt);
  // The exception's own message is not what the user reads: "boom" comes out as the general
  // "connection error".
  list.markFailed("auto-s1", std::make_exception_ptr(std::runtime_error("boom")));
  // The two steps test the edge from both sides: at 299 s the text is still there, and at exactly
  // 300 s it is gone.
  clock->advance(299s);
  EXPECT_EQ(autoEntryFailureText(autoViewsEnglish(), list, "auto-s1"), QString("connection error"));
  clock->advance(1s);
  EXPECT_EQ(autoEntryFailureText(autoViewsEnglish(), list, "auto-s1"), std::nullopt);
}

TEST(AutoEntryStatus, FiguresByConnection) {
  const QLocale locale(QLocale::English);
  // Ping and speed are passed here on purpose: an entry that is not connected must ignore them and
  // show its last use, or a dash when there is none.
  EXPECT_EQ(autoEntryFigures(autoViewsEnglish(), false, 40, 1, std::nullopt, locale), std::vector<QString>{"—"});
  EXPECT_EQ(autoEntryFigures(autoViewsEnglish(), false, 40, 1, QString("5m ago"), locale),
            std::vector<QString>{"5m ago"});
  // 12'000'000 bits per second read as "12 Mbps". The expected vector stands in parentheses
  // because the macro would otherwise split it at the comma inside the braces.
  EXPECT_EQ(autoEntryFigures(autoViewsEnglish(), true, 42, 12'000'000, std::nullopt, locale),
            (std::vector<QString>{"42 ms", "12 Mbps"}));
  // Connected but not yet measured gives no figures at all; the dash belongs to entries that are
  // not connected.
  EXPECT_TRUE(autoEntryFigures(autoViewsEnglish(), true, std::nullopt, std::nullopt, std::nullopt, locale).empty());
}

TEST(AutoStateColors, ByState) {
  // There is no fixture in this test to start the application, so it does that itself before it
  // builds a theme.
  testing::ensureQtApp();
  const auto theme = shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {});
  const shell::AppColors& c = theme.colors;
  using S = AutoServerState;
  // Expected colours are taken from the theme by role, so a new shade in the theme does not break
  // the test. The loop runs over this table and not over the enum: a new state is checked only
  // after it gets a row here.
  const std::pair<S, QColor> table[] = {
      {S::working, c.accentPalette.accent}, {S::ready, c.textSecondary},          {S::slow, c.textSecondary},
      {S::paused, c.status.warning},        {S::awaitingCheck, c.status.warning}, {S::probation, c.status.warning},
      {S::notAnswering, c.status.danger},   {S::noAddress, c.status.danger},
  };
  for (const auto& [state, color] : table) {
    SCOPED_TRACE(static_cast<int>(state));
    EXPECT_EQ(autoServerStateColor(c, state), color);
  }
}

// ---- widgets ----

struct ScriptedRecovery {
  // By entry key; a key that is not in the map reads as idle, as if the flow knew nothing of the
  // entry.
  std::map<std::string, AutoFlowState> states;
  bool marked = false;
  std::optional<std::string> page;
  // What the notice asked for, in order, as a verb and its argument, such as "idle auto-s1". Tests
  // compare the whole list, so an extra call fails them too.
  std::vector<std::string> calls;
  bool openSucceeds = true;
  // The promise behind the latest allow-all call, empty until the first. Each call replaces it, so
  // a test must fulfil it after the press it belongs to.
  std::optional<bridge::Promise<void>> allowAll;
  std::vector<std::function<void()>> listeners;

  // The callbacks hold `this`: the script must not be copied or moved after this call, and it must
  // live for as long as a notice may still call them.
  RecoverySources sources() {
    RecoverySources s;
    s.state = [this](const std::string& key) {
      auto it = states.find(key);
      return it == states.end() ? AutoFlowState::idle : it->second;
    };
    s.marked = [this](const ZaviraEntry&) { return marked; };
    s.operatorPage = [this](const ZaviraEntry&) { return page; };
    s.updateSubscription = [this](const ZaviraEntry& e) { calls.push_back("update " + entryId(e)); };
    // Returns a future that is still pending, which leaves the test free to change the state or
    // delete the notice before the marks change is done.
    s.allowAllServers = [this](const ZaviraEntry& e) {
      calls.push_back("allow-all " + entryId(e));
      allowAll.emplace();
      return allowAll->future();
    };
    // Writes the state back besides recording the call, so that a later rebuild of the notice sees
    // the entry idle.
    s.setIdle = [this](const std::string& key) {
      calls.push_back("idle " + key);
      states[key] = AutoFlowState::idle;
    };
    s.openLink = [this](const std::string& url) {
      calls.push_back("open " + url);
      return openSucceeds;
    };
    // The owner is ignored, so a function stays on the list after its widget is gone; do not call
    // changed() once a notice has been deleted.
    s.listen = [this](QObject*, std::function<void()> fn) { listeners.push_back(std::move(fn)); };
    return s;
  }
  // Calls the listeners directly. That the notice still waits for the loop turn is its own doing,
  // not the script's.
  void changed() {
    for (auto& fn : listeners) fn();
  }
};

// The members are built in declaration order, the application and then the page, before the
// constructor body runs. The page goes first at the end and takes the widgets added to it along.
class AutoViewsWidgetTest : public ::testing::Test {
 protected:
  AutoViewsWidgetTest() {
    // Comes before any view is added: a view made with this page as parent can then fill itself in
    // its constructor, and tests may look for its labels and buttons without turning the event
    // loop.
    shell::provideLocalizedTexts(&page, ::vexo::app::testing::testCatalogue());
    new QVBoxLayout(&page);
    page.resize(480, 600);
  }
  // Needs the layout set in the constructor. Adding also makes the page the parent of a widget
  // that was built without one; the typed pointer is returned for use, while the page owns the
  // widget.
  template <class W>
  W* add(W* w) {
    page.layout()->addWidget(w);
    return w;
  }
  // Before the page: a widget needs the application, and this test may run
  // first in its binary.
  QApplication& app = testing::ensureQtApp();
  QWidget page;
};

TEST_F(AutoViewsWidgetTest, RecoveryNoticeTakesNoSpaceWhenTheFlowDoesNotKnowTheEntry) {
  ScriptedRecovery script;
  auto* notice = add(new RecoveryNotice(autoEntry(), script.sources(), &page));
  // A child of a window that is not shown is never visible, so without this the visibility checks
  // below would say nothing about the notice.
  page.show();
  EXPECT_FALSE(notice->look().has_value());
  EXPECT_FALSE(notice->isVisible());
  EXPECT_EQ(notice->findChildren<QPushButton*>().size(), 0);

  // The flow's change shows the notice on the next loop turn, once.
  script.states["auto-s1"] = AutoFlowState::noInternet;
  script.changed();
  // The second change falls in the same loop turn, before the rebuild queued by the first has run.
  script.changed();
  EXPECT_FALSE(notice->isVisible());
  QCoreApplication::processEvents();
  ASSERT_TRUE(notice->look().has_value());
  EXPECT_TRUE(notice->isVisible());
  // Looked up after the rebuild, because a notice without a look has no label or button to find.
  auto* text = notice->findChild<QLabel*>("auto-recovery-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  auto* update = notice->findChild<QPushButton*>("auto-recovery-update");
  ASSERT_NE(update, nullptr);
  QTest::mouseClick(update, Qt::LeftButton);
  EXPECT_EQ(script.calls, std::vector<std::string>{"update auto-s1"});
}

TEST_F(AutoViewsWidgetTest, AllowAllServersTurnsMarksOffThenIdlesAStillExhaustedEntry) {
  ScriptedRecovery script;
  script.states["auto-s1"] = AutoFlowState::exhausted;
  script.marked = true;
  auto* notice = add(new RecoveryNotice(autoEntry(), script.sources(), &page));
  // Found without showing the page or running the loop, since the notice was filled when it was
  // constructed.
  auto* allow = notice->findChild<QPushButton*>("auto-recovery-allow-all");
  ASSERT_NE(allow, nullptr);
  QTest::mouseClick(allow, Qt::LeftButton);
  // Nothing is set idle before the marks change is done.
  EXPECT_EQ(script.calls, std::vector<std::string>{"allow-all auto-s1"});
  // Completes the marks change. The notice acts on it through the event loop, so the idle call can
  // be expected only after the pending events have run.
  script.allowAll->set_value();
  testing::runPending();
  EXPECT_EQ(script.calls, (std::vector<std::string>{"allow-all auto-s1", "idle auto-s1"}));

  // An entry that left the exhausted state meanwhile keeps its state.
  script.calls.clear();
  script.states["auto-s1"] = AutoFlowState::exhausted;
  // Writing to the script's states calls no listener, so the notice has to be told to read them
  // again; refresh() does that at once.
  notice->refresh();
  notice->press(RecoveryButton::allowAllServers);
  // The flow moves on while the change is pending. The notice must read the state again when the
  // future completes: setting idle from what it knew at the press would wipe out the running
  // refresh.
  script.states["auto-s1"] = AutoFlowState::refreshing;
  script.allowAll->set_value();
  testing::runPending();
  EXPECT_EQ(script.calls, std::vector<std::string>{"allow-all auto-s1"});

  // A notice gone before the change ends does nothing after it.
  script.calls.clear();
  script.states["auto-s1"] = AutoFlowState::exhausted;
  notice->refresh();
  notice->press(RecoveryButton::allowAllServers);
  // The promise belongs to the script and outlives the notice, so fulfilling it below runs
  // whatever follow-up is left without its widget. The call list must stay at the one entry made
  // by the press.
  delete notice;
  script.allowAll->set_value();
  testing::runPending();
  EXPECT_EQ(script.calls, std::vector<std::string>{"allow-all auto-s1"});
}

TEST_F(AutoViewsWidgetTest, OperatorPageOpensOrTellsItCouldNot) {
  auto clock = std::make_shared<testing::ManualClock>();
  shell::ScaffoldMessenger messenger(&page, clock);
  // The notice is not handed a messenger; it reaches the one attached to this shared key.
  shell::appScaffoldMessengerKey().attach(&messenger);
  ScriptedRecovery script;
  script.states["auto-s1"] = AutoFlowState::exhausted;
  script.page = "https://op.example/account";
  auto* notice = add(new RecoveryNotice(autoEntry(), script.sources(), &page));
  auto* open = notice->findChild<QPushButton*>("auto-recovery-operator-page");
  ASSERT_NE(open, nullptr);
  QTest::mouseClick(open, Qt::LeftButton);
  EXPECT_EQ(script.calls, std::vector<std::string>{"open https://op.example/account"});
  // A page that opened needs no message, so nothing may be on show yet; otherwise the check after
  // the failed attempt would prove nothing.
  EXPECT_EQ(messenger.currentWidget(), nullptr);

  script.openSucceeds = false;
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_NE(messenger.currentWidget(), nullptr);
  const auto labels = messenger.currentWidget()->findChildren<QLabel*>();
  // Searches all labels of the snack bar for the text, so the test does not depend on how the bar
  // is laid out.
  const bool told = std::any_of(labels.begin(), labels.end(),
                                [](QLabel* l) { return l->text() == "Couldn't open the account page"; });
  EXPECT_TRUE(told);
  // The key is shared beyond this test while the messenger is a local object, so it has to be
  // detached before it goes away.
  shell::appScaffoldMessengerKey().detach(&messenger);

  // A page that is no web address is not offered.
  script.page = "javascript:alert(1)";
  notice->refresh();
  EXPECT_EQ(notice->findChild<QPushButton*>("auto-recovery-operator-page"), nullptr);
}

TEST_F(AutoViewsWidgetTest, MemberRowShowsPlainTitlesAndItsSwitch) {
  int toggled = 0;
  MemberRowTileData data;
  data.row.name = "PROXY-a";
  // A title that looks like markup: a label that guessed the format would draw a bold "Oslo" and
  // drop the tags. It has to show the characters as they came.
  data.row.title = "<b>Oslo</b>";
  data.row.state = AutoServerState::working;
  data.row.marked = true;
  data.delayMs = 42;
  data.details = MemberDetails{"vless", "oslo.example:443", "🇳🇴", "Norway", std::nullopt};
  data.speedText = "12 Mbps";
  data.withSwitch = true;
  data.onToggle = [&] { ++toggled; };
  // The tile takes its data by value, so changing `data` afterwards for the next tiles leaves this
  // one as it is.
  auto* row = add(new MemberRowTile(data, &page));
  auto* title = row->findChild<QLabel*>("auto-member-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), "<b>Oslo</b>");
  ASSERT_NE(row->markSwitch(), nullptr);
  EXPECT_TRUE(row->markSwitch()->isChecked());
  EXPECT_TRUE(row->markSwitch()->isEnabled());
  // A real click on the switch, which must reach onToggle once; building the tile with the switch
  // already on must not count as a toggle.
  row->markSwitch()->click();
  EXPECT_EQ(toggled, 1);
  EXPECT_EQ(row->findChild<QLabel*>("latency-badge")->text(), "42 ms");

  // Without a toggle the switch is disabled; without withSwitch there is none.
  data.onToggle = nullptr;
  auto* off = add(new MemberRowTile(data, &page));
  EXPECT_FALSE(off->markSwitch()->isEnabled());
  data.withSwitch = false;
  data.note = QStringLiteral("measured 11:05");
  auto* bare = add(new MemberRowTile(data, &page));
  EXPECT_EQ(bare->markSwitch(), nullptr);
  ASSERT_NE(bare->findChild<QLabel*>("auto-member-note"), nullptr);
}

TEST_F(AutoViewsWidgetTest, BalancerCardTestButtonProgressAndMembers) {
  int tests = 0, expands = 0, opens = 0;
  BalancerGroupCardData data;
  data.title = "Fast";
  data.members = {{"a", "Oslo", "vless"}, {"b", "Riga", "trojan"}};
  data.delays = {{"a", LatencyResult{80, std::nullopt, "a"}}};
  data.selected = "a";
  data.onExpand = [&] { ++expands; };
  data.onOpen = [&] { ++opens; };

  // Without onTest there is neither a button nor a progress mark. The card is collapsed too, so it
  // has no member rows, yet its count line still says 2.
  auto* noTest = add(new BalancerGroupCard(data, &page));
  EXPECT_EQ(noTest->testButton(), nullptr);
  EXPECT_EQ(noTest->progressMark(), nullptr);
  EXPECT_EQ(noTest->memberRowCount(), 0);
  EXPECT_EQ(noTest->findChild<QLabel*>("balancer-group-count")->text(), "2 servers · auto");
  EXPECT_EQ(noTest->expandButton()->toolTip(), "Expand");

  data.onTest = [&] { ++tests; };
  auto* idle = add(new BalancerGroupCard(data, &page));
  ASSERT_NE(idle->testButton(), nullptr);
  EXPECT_EQ(idle->testButton()->toolTip(), "Test latency");
  idle->testButton()->click();
  EXPECT_EQ(tests, 1);
  idle->expandButton()->click();
  EXPECT_EQ(expands, 1);

  // onTest is still set here: a running test takes the button away by itself and puts the progress
  // mark in its place, so a second test cannot be started from the card.
  data.testing = true;
  data.expanded = true;
  auto* testing = add(new BalancerGroupCard(data, &page));
  EXPECT_EQ(testing->testButton(), nullptr);
  EXPECT_NE(testing->progressMark(), nullptr);
  EXPECT_EQ(testing->expandButton()->toolTip(), "Collapse");
  EXPECT_EQ(testing->memberRowCount(), 2);
  auto members = testing->findChildren<QPushButton*>("balancer-group-member");
  ASSERT_EQ(members.size(), 2);
  // A member row opens the group as a whole: onOpen takes no argument, so the second row does the
  // same as the card would.
  members[1]->click();
  EXPECT_EQ(opens, 1);
  data.members = {{"a", "Oslo", ""}};
  data.expanded = false;
  EXPECT_EQ(add(new BalancerGroupCard(data, &page))->findChild<QLabel*>("balancer-group-count")->text(),
            "1 server · auto");
}

// Made before it is placed (no catalogue, no theme yet), a card lays itself
// out again once it is under the page.
TEST_F(AutoViewsWidgetTest, ACardMadeBeforeItIsPlacedGetsItsTextsOnceUnderThePage) {
  BalancerGroupCardData data;
  data.title = "Fast";
  data.members = {{"a", "Oslo", ""}, {"b", "Riga", ""}, {"c", "Kyiv", ""}};
  // Made without a parent, the card finds no catalogue and leaves its labels out instead of
  // failing.
  auto* card = new BalancerGroupCard(data);
  EXPECT_EQ(card->findChild<QLabel*>("balancer-group-count"), nullptr);
  // The layout gives the card its parent, and that change queues the rebuild which the next line
  // lets run.
  add(card);
  QCoreApplication::processEvents();
  auto* count = card->findChild<QLabel*>("balancer-group-count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->text(), "3 servers · auto");
  EXPECT_EQ(card->findChild<QLabel*>("balancer-group-title")->textFormat(), Qt::PlainText);
}

TEST_F(AutoViewsWidgetTest, StatusNoticesOnlyForAutomaticEntries) {
  ScriptedRecovery script;
  WireGuardZaviraEntry plain;
  plain.id = "wg-1";
  plain.displayName = "Home";
  // Null even though a parent is passed, so a caller has to check the result before it places the
  // widget.
  EXPECT_EQ(makeAutoStatusNotices(plain, script.sources(), std::nullopt, AutoTime{}, &page), nullptr);

  const AutoTime now = autoViewsLocalTime(QDate(2026, 3, 14), QTime(12, 0));
  QWidget* without = makeAutoStatusNotices(autoEntry(), script.sources(), std::nullopt, now, &page);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(without->findChild<SwitchReasonLine*>(), nullptr);
  // The notice widget is there although the script has no state for the entry; it stays hidden by
  // itself and can appear when the flow changes.
  EXPECT_NE(without->findChild<RecoveryNotice*>(), nullptr);
  QWidget* with = makeAutoStatusNotices(
      autoEntry(), script.sources(),
      switchOf(autoViewsLocalTime(QDate(2026, 3, 14), QTime(11, 5)), "Riga", "Oslo", AutoSwitchReason::slow), now,
      &page);
  auto* reason = with->findChild<SwitchReasonLine*>();
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->text(), "Since 11:05 on Oslo: Riga turned slow");
}

// Without the flow in the scope there is no notice; without the group model
// nothing is marked and allowing all servers is done at once.
TEST_F(AutoViewsWidgetTest, ScopeSourcesWithoutTheModels) {
  shell::ProviderScope scope;
  // The sources are built from the page's scope, so the empty scope must be attached before they
  // are asked for.
  shell::attachScope(&page, &scope);
  std::vector<std::string> opened;
  RecoverySources s = recoverySourcesFromScope(
      &page, [](const ZaviraEntry&) { return std::optional<std::string>("https://op.example"); },
      [&](const std::string& url) {
        opened.push_back(url);
        return true;
      });
  EXPECT_EQ(s.state("auto-s1"), AutoFlowState::idle);
  EXPECT_FALSE(s.marked(autoEntry()));
  // With no marks to change there is nothing to wait for: the future is already complete, and a
  // caller that waits on it goes straight on.
  EXPECT_TRUE(s.allowAllServers(autoEntry()).ready());
  // Neither this call nor the next has a flow to act on; both must simply return.
  s.setIdle("auto-s1");
  s.updateSubscription(autoEntry());
  auto* notice = add(new RecoveryNotice(autoEntry(), s, &page));
  // The operator page is a valid address here, but a page alone brings up no notice while the
  // state is idle.
  EXPECT_FALSE(notice->look().has_value());
  EXPECT_TRUE(opened.empty());
  // The page belongs to the fixture and outlives this local scope, so the link is cut before the
  // scope is destroyed.
  shell::attachScope(&page, nullptr);
}

TEST_F(AutoViewsWidgetTest, SwitchSnackRunsItsAction) {
  int ran = 0;
  auto* snack = add(new SwitchSnackContent(
      "Switched to Oslo", "Undo", [&] { ++ran; }, &page));
  snack->actionButton()->click();
  EXPECT_EQ(ran, 1);
}

TEST_F(AutoViewsWidgetTest, AutomaticEntryWithMemberRowsAndRecoveryNoticeInBothLooks) {
  const auto looks = shell::themeGrabLooks();
  ScriptedRecovery script;
  script.states["auto-s1"] = AutoFlowState::exhausted;
  script.page = "https://op.example";
  const QDate day(2026, 3, 14);
  const AutoTime now = autoViewsLocalTime(day, QTime(12, 0));
  // The builder makes a fresh root with its own catalogue instead of using the fixture's page, and
  // it sets the catalogue before it adds any view. The script and the times are captured by
  // reference, so they stay outside it.
  const QStringList files = testing::grabScreens(
      QStringLiteral("auto-entry-members-recovery"),
      [&] {
        auto* root = new QWidget;
        shell::provideLocalizedTexts(root, ::vexo::app::testing::testCatalogue());
        auto* column = new QVBoxLayout(root);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(10);
        AutoEntryCardData card;
        card.entry = autoEntry();
        // The values follow the field order of AutoEntryStatusInputs. The count of 3 does not
        // show, because a connected entry with a current server reads "now Oslo · switched 11:05".
        card.status = autoEntryStatus(autoViewsEnglish(), {std::nullopt, true, EntryPhase::connected, 3, "Oslo",
                                                           autoViewsLocalTime(day, QTime(11, 5)), now});
        card.figures = autoEntryFigures(autoViewsEnglish(), true, 42, 12'500'000, std::nullopt);
        card.selected = true;
        column->addWidget(new AutoEntryCard(card, root));
        column->addWidget(new RecoveryNotice(autoEntry(), script.sources(), root));
        column->addWidget(new SwitchReasonLine(
            switchOf(autoViewsLocalTime(day, QTime(11, 5)), "Riga", "Oslo", AutoSwitchReason::slow), now, root));
        const std::tuple<const char*, AutoServerState, std::optional<std::int64_t>, bool> rows[] = {
            {"Oslo", AutoServerState::working, 42, true},
            {"Riga", AutoServerState::slow, 180, true},
            {"Helsinki", AutoServerState::paused, 640, false},
            {"Tallinn", AutoServerState::notAnswering, std::nullopt, false},
        };
        for (const auto& [title, state, delay, marked] : rows) {
          MemberRowTileData d;
          d.row.title = title;
          d.row.state = state;
          d.row.marked = marked;
          d.delayMs = delay;
          d.details = MemberDetails{"vless", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
          // A row without a delay gets an empty speed text as well, so the picture also covers a
          // member with no figures, here Tallinn.
          d.speedText = delay ? QStringLiteral("8.4 Mbps") : QString();
          d.withSwitch = true;
          d.onToggle = [] {};
          column->addWidget(new MemberRowTile(d, root));
        }
        BalancerGroupCardData group;
        group.title = "Fast servers";
        group.members = {{"a", "Oslo", "vless"}, {"b", "Riga", "trojan"}};
        group.delays = {{"a", LatencyResult{80, std::nullopt, "a"}}, {"b", LatencyResult{220, std::nullopt, "b"}}};
        group.selected = "a";
        group.expanded = true;
        group.onTest = [] {};
        column->addWidget(new BalancerGroupCard(group, root));
        column->addStretch(1);
        return root;
      },
      looks);
  ASSERT_EQ(files.size(), 4);
  // Checks only that the files were written. The pictures are not compared with anything, so a
  // change in their look does not fail this test.
  for (const QString& f : files) EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString();
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
