/*
 * Checks the subscription card from two sides: the rules that turn stored values into words and
 * numbers, and built cards inspected through object names, texts and clicks. The present is pinned
 * to a constant and the words come from a test catalogue, so expected strings can be written out
 * in full. A CardCase holds the values, the callbacks and the host widget, and its build() makes a
 * new card from the values as they stand; a test that wants another state changes the values and
 * builds again. Clicks come back as counters and lists in the same CardCase. The Qt application
 * has to exist before the first widget or font is made.
 */
#include "app/common/figure_texts.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/subscription_card.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "app/shell/localized_texts.hpp"
#include "app/shell/refresh_result_button.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/screens/subscription_card_parts.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/screens/zavira_row.hpp"

namespace vexo::app::tunnels::screens {
namespace {

// The static keeps the catalogue alive until the program ends, so the returned reference stays
// valid for every caller.
const texts::AppLocalizations& englishCard() {
  static auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// Without an item key the entry gets one of its own from its id, so "a" becomes "key-a" and counts
// as an ordinary server. Passing "vexo-auto" makes an automatic entry instead.
ZaviraEntry cardServer(const std::string& id, const std::string& sub, std::string itemKey = {}) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = "Server " + id;
  e.subscriptionId = sub;
  e.subscriptionItemKey = itemKey.empty() ? "key-" + id : itemKey;
  return e;
}

// Handed to the rules and cards as the current time, so days left and ages don't depend on the
// machine's clock.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

// Days are whole days rounded down: 7 days and 23 hours still read "7d left" and count as soon,
// and 8 full days are the first normal value. Less than a day reads "today", and zero seconds left
// is already expired.
TEST(SubscriptionCardRules, ExpiryStateAndDaysText) {
  const struct {
    std::int64_t left;
    ExpiryState state;
    const char* text;
  } cases[] = {
      {7 * kDay + 23 * kHour, ExpiryState::soon, "7d left"},
      {8 * kDay, ExpiryState::normal, "8d left"},
      {5 * kHour, ExpiryState::soon, "today"},
      {0, ExpiryState::expired, "expired"},
      {-kDay, ExpiryState::expired, "expired"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expiryStateOf(kNow + c.left, kNow), c.state) << c.left;
    EXPECT_EQ(quotaExpiryText(englishCard(), kNow + c.left, kNow), QString::fromUtf8(c.text)) << c.left;
  }
}

// A stored error is either a "subwarn:" code or free text. Free text and unknown codes fall back
// to the general refresh message, so a code this build doesn't know still shows something. A
// provider message that is empty gives the no-servers text, and a device limit's announcement is
// added on a new line when there is one. Markup in the provider's words comes through unchanged
// here; showing it as plain text is the widgets' part.
TEST(SubscriptionCardRules, ProblemTextOfEveryStoredWarning) {
  const struct {
    const char* lastError;
    const char* message;
    const char* announce;
    const char* text;
  } cases[] = {
      {"subwarn:refreshFailed", "", "", "Couldn't refresh"},
      {"timeout", "", "", "Couldn't refresh"},
      {"subwarn:noSuchWarning", "", "", "Couldn't refresh"},
      {"subwarn:providerMessage", "Pay <b>now</b>", "", "The provider says: Pay <b>now</b>"},
      {"subwarn:providerMessage", "", "", "The subscription returned no servers Vexo can connect to."},
      {"subwarn:clashUnsupported", "", "", "The subscription returned no servers Vexo can connect to."},
      {"subwarn:noServersClash", "", "", "The subscription returned no servers Vexo can connect to."},
      {"subwarn:proxyProvidersOnly", "", "",
       "This subscription's servers come from external lists (proxy-providers), which Vexo does not read yet."},
      {"subwarn:tooComplex", "", "", "The subscription's answer is too complex for Vexo to read."},
      {"subwarn:unreadable", "", "", "The subscription's answer is broken YAML. Tell the provider."},
      {"subwarn:deviceIdRequired", "", "",
       "The provider asks for a device ID. Turn on “Send device ID” in this subscription's menu."},
      {"subwarn:deviceLimitReached", "", "3 of 3 used",
       "This provider's device limit is reached. Ask the provider to remove a device you no longer use.\n3 of 3 used"},
      {"subwarn:deviceLimitReached", "", "",
       "This provider's device limit is reached. Ask the provider to remove a device you no longer use."},
      {"subwarn:notFound", "", "",
       "The provider didn't find this subscription (error 404). The link may be out of date: get a new one from the "
       "provider."},
      {"subwarn:noServersSingBox", "", "", "0 servers recognized in the sing-box config (check URL / UA)."},
      {"subwarn:noServersXray", "", "", "0 servers recognized in the Xray config (check URL / UA)."},
      {"subwarn:noServersUnknown", "", "",
       "0 servers recognized — the URL may be wrong or behind a login (check URL / UA)."},
      {"subwarn:noServersUriList", "", "", "0 servers in the subscription."},
      {"subwarn:urlMissing", "", "", "url missing — re-add the subscription"},
  };
  // A fresh subscription for each row keeps a message or announcement of one case out of the next.
  for (const auto& c : cases) {
    imports::Subscription s;
    s.lastError = c.lastError;
    s.providerMessage = c.message;
    s.deviceLimitAnnounce = c.announce;
    EXPECT_EQ(subscriptionProblemText(englishCard(), s), QString::fromUtf8(c.text)) << c.lastError;
  }
}

TEST(SubscriptionCardRules, AgoTextLatencyControlAndByteTexts) {
  // Both sides of each step between units: 59 and 60 seconds, 3599 and 3600, 86399 and 86400. A
  // negative age, from a refresh stamped later than the present, reads "just now" and not as a
  // negative number.
  const std::pair<std::int64_t, const char*> ages[] = {{-5, "just now"},  {59, "just now"},    {60, "1m ago"},
                                                       {3599, "59m ago"}, {3600, "1h ago"},    {86399, "23h ago"},
                                                       {86400, "1d ago"}, {3 * kDay, "3d ago"}};
  for (const auto& [a, text] : ages) EXPECT_EQ(agoText(englishCard(), a), QString::fromUtf8(text)) << a;

  // The first three rows each give one reason for a disabled button, with its own tooltip; the
  // last row has none of them and is enabled.
  const struct {
    bool canTest, testing;
    std::size_t listed;
    bool enabled;
    const char* tooltip;
  } controls[] = {
      {false, false, 3, false, "Disconnect to test latency"},
      {true, true, 3, false, "Testing…"},
      {true, false, 0, false, "No servers to test"},
      {true, false, 2, true, "Test latency"},
  };
  for (const auto& c : controls) {
    const auto control = latencyTestControl(englishCard(), c.canTest, c.testing, c.listed);
    EXPECT_EQ(control.enabled, c.enabled) << c.tooltip;
    EXPECT_EQ(control.tooltip, QString::fromUtf8(c.tooltip));
  }

  // 1023 is the last size shown in bytes, and 1536 / 1024 gives 1.5 KiB. TiB is the largest unit,
  // so 2^50 bytes read as 1024.0 TiB and don't move on to another unit.
  const std::uint64_t tib = 1ull << 40;
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {tib * 1024, "1024.0 TiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(common::iecByteText(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(SubscriptionCardRules, UseSaturatesAndAnOverrunIsAFullBar) {
  // The largest signed counter is 2^63 - 1; twice that is 2^64 - 2, which still fits the unsigned
  // sum but would overflow a signed one.
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // Two of the largest counters add up without turning negative or small.
  EXPECT_EQ(usedBytes(top, top), 2 * static_cast<std::uint64_t>(top));
  EXPECT_EQ(usedBytes(3, 4), 7u);
  // A negative counter adds nothing, so -1 and 4 make 4 and not 3.
  EXPECT_EQ(usedBytes(-1, 4), 4u);
  // The fraction stops at 1.0 however far the use exceeds the allowance, and an allowance of 0
  // gives 0.0 without dividing by it.
  EXPECT_EQ(usageFraction(usedBytes(top, top), 1000), 1.0);
  EXPECT_EQ(usageFraction(250, 1000), 0.25);
  EXPECT_EQ(usageFraction(250, 0), 0.0);
}

// Reads the header's text from a dynamic property, not from a label. A card without the info
// widget also gives an empty string, so an empty result alone doesn't tell the two apart.
QString infoText(const QWidget* card) {
  const QWidget* info = card->findChild<QWidget*>("subscription-info");
  return info != nullptr ? info->property("infoText").toString() : QString();
}

// The state a card is built from, and what its callbacks recorded. The host is declared after the
// counters and lists and so is destroyed before them, taking its cards along while the objects
// their callbacks write to still exist.
struct CardCase {
  SubscriptionCardValues values;
  SubscriptionCardCallbacks callbacks;
  int toggles = 0;
  int tests = 0;
  std::vector<std::string> opened;
  std::vector<std::int64_t> proxies;

  // The host, a QWidget, is constructed before this body runs, so tests call ensureQtApp
  // themselves before they declare a CardCase. The values start as a subscription without servers,
  // quota or error, with latency tests allowed; each test sets what differs. The display name
  // holds markup on purpose, as a provider's name may.
  CardCase() {
    testing::ensureQtApp();
    values.subscription.id = "s1";
    values.subscription.displayName = "Work <b>VPN</b>";
    values.nowEpochSec = kNow;
    values.canTest = true;
    callbacks.toggleExpanded = [this] { ++toggles; };
    callbacks.testLatency = [this] { ++tests; };
    callbacks.openTunnel = [this](const std::string& id) { opened.push_back(id); };
    callbacks.openTelegramProxy = [this](std::int64_t i) { proxies.push_back(i); };
  }
  // The card reads the catalogue above it as it is made.
  QWidget host;
  // Set by the first build(), so the host gets its texts once, ahead of its first card.
  bool placed = false;
  // The callbacks capture this, so a copy would count its clicks in the original.
  CardCase(const CardCase&) = delete;
  // The host owns each card. The pointer stays valid until the case ends or the test deletes the
  // card, and cards of earlier builds live on beside the new one.
  SubscriptionCard* build() {
    if (!placed) shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    placed = true;
    return new SubscriptionCard(values, callbacks, &host);
  }
};

TEST(SubscriptionCardTest, OnlyAutoEntriesCountNoneAndTheTestIsOff) {
  testing::ensureQtApp();
  CardCase c;
  // The item key marks this as the automatic entry. It is not a server, so although testing is
  // allowed there is nothing to test, and the header counts 0.
  c.values.entries = {cardServer("auto-s1", "s1", "vexo-auto")};
  c.values.subscription.telegramProxies = {{common::TelegramProxyKind::socks, "tg.example", 1080}};
  c.values.expanded = true;
  auto card = c.build();
  auto* test = card->findChild<QToolButton*>("subscription-test-s1");
  EXPECT_FALSE(test->isEnabled());
  EXPECT_EQ(test->toolTip(), QStringLiteral("No servers to test"));
  EXPECT_EQ(infoText(card), QStringLiteral("0 servers"));
  EXPECT_EQ(card->findChild<QLabel*>("no-servers")->text(), QStringLiteral("No servers in this subscription."));
  EXPECT_TRUE(card->findChildren<ZaviraRow*>().isEmpty());
  auto* proxy = card->findChild<QFrame*>("telegram-proxy-0");
  // Stops the test here, since the lines below dereference the row.
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->findChild<QLabel*>("title")->text(), QStringLiteral("Telegram SOCKS5 proxy"));
  // click() triggers the button directly, while the mouse click after it is sent to the row
  // itself. Each path must report proxy 0 once, hence two zeros in the list.
  proxy->findChild<QPushButton*>("telegram-open-0")->click();
  QTest::mouseClick(proxy, Qt::LeftButton);  // a tap on the row opens it too
  EXPECT_EQ(c.proxies, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(proxy->findChild<QLabel*>("telegram-icon")->toolTip(),
            QStringLiteral("Telegram connects through this proxy by itself — the VPN can stay off."));
}

TEST(SubscriptionCardTest, TheActiveAutoEntryOutlinesTheCardAndTheExpandedListOpensItsServers) {
  testing::ensureQtApp();
  CardCase c;
  c.values.entries = {cardServer("auto-s1", "s1", "vexo-auto"), cardServer("a", "s1"), cardServer("b", "s1")};
  // The active id names the automatic entry, not a server; the card must still count as active.
  c.values.activeId = "auto-s1";
  // Server a has a measured 42 ms and no error; server b is left out altogether, as if not tested
  // yet.
  c.values.latencies = std::map<std::string, bridge::SubscriptionDelay>{{"a", {"a", 42u, std::nullopt}}};
  auto collapsed = c.build();
  EXPECT_TRUE(collapsed->active());
  // A collapsed card doesn't build the list at all, so there is no hidden widget to find.
  EXPECT_EQ(collapsed->findChild<QWidget*>("subscription-server-list"), nullptr);
  EXPECT_EQ(collapsed->findChild<QToolButton*>("subscription-expand-s1")->text(), QStringLiteral("▾"));
  // The click just calls back: whether a card is expanded is part of its values, so the test sets
  // that itself further down and builds again.
  collapsed->findChild<QToolButton*>("subscription-expand-s1")->click();
  EXPECT_EQ(c.toggles, 1);
  collapsed->findChild<QToolButton*>("subscription-test-s1")->click();
  EXPECT_EQ(c.tests, 1);

  c.values.expanded = true;
  auto expanded = c.build();
  const auto rows = expanded->findChildren<ZaviraRow*>();
  // Three entries but two rows: the automatic entry is not shown as a ZaviraRow. The size is
  // asserted before the rows are indexed.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->findChild<QLabel*>("latency-badge")->text(), QStringLiteral("42 ms"));
  // Without a result there is no badge, rather than an empty one.
  EXPECT_EQ(rows[1]->findChild<QLabel*>("latency-badge"), nullptr);
}

TEST(SubscriptionCardTest, AnOverrunQuotaShowsAFullBarAndTheProblemLineIsPlain) {
  testing::ensureQtApp();
  CardCase c;
  // The largest upload plus 10 would overflow a signed sum and could turn negative, giving an
  // empty bar. Added as unsigned it is far above 1024, so the bar must stand at its maximum of
  // 1000.
  c.values.subscription.quota = imports::SubscriptionQuota{
      .upload = std::numeric_limits<std::int64_t>::max(), .download = 10, .total = 1024, .expireEpochSec = kNow - 1};
  c.values.subscription.lastError = "subwarn:providerMessage";
  c.values.subscription.providerMessage = "<a href=x>renew</a>";
  // This card has no servers either, so two reasons to disable the test meet; the tooltip checked
  // below shows that being disconnected is named first.
  c.values.canTest = false;
  auto card = c.build();
  EXPECT_EQ(card->findChild<QProgressBar*>("subscription-usage-bar")->value(), 1000);
  auto* line = card->findChild<WarningLine*>("subscription-error-line");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->textView()->text(), QStringLiteral("The provider says: <a href=x>renew</a>"));
  // The tooltip repeats the provider's words as text, not as a link.
  EXPECT_FALSE(line->toolTip().contains(QStringLiteral("<a href")));
  EXPECT_EQ(card->findChild<QToolButton*>("subscription-test-s1")->toolTip(),
            QStringLiteral("Disconnect to test latency"));
  // A total of 0 means no allowance, so the bar goes and the text turns to the "used" form.
  c.values.subscription.quota->total = 0;
  auto unlimited = c.build();
  EXPECT_EQ(unlimited->findChild<QProgressBar*>("subscription-usage-bar"), nullptr);
  // Without an expiry the header tells the age of the last refresh.
  c.values.subscription.quota.reset();
  // Two hours and five seconds ago: the age is rounded down, so the header says 2h.
  c.values.subscription.lastFetchedAt = imports::SubscriptionTime(std::chrono::seconds(kNow - 2 * kHour - 5));
  auto aged = c.build();
  EXPECT_EQ(infoText(aged), QStringLiteral("0 servers · 2h ago"));
  // The earlier card is read after its quota was cleared from the values; it still shows what it
  // was built with.
  EXPECT_TRUE(unlimited->findChild<QLabel*>("subscription-usage")->text().endsWith(QStringLiteral(" used")));
}

// An automatic entry of the given kind, with no members until a test adds some. cardServer returns
// the variant, so the Clash entry is taken out of it to set the group. A removed entry is stamped
// one day before the present.
ZaviraEntry cardAuto(const std::string& id, AutoGroupKind kind, bool removed = false) {
  ClashZaviraEntry e = std::get<ClashZaviraEntry>(cardServer(id, "s1", std::string(kAutoItemKey)));
  e.autoGroup = AutoGroupInfo{.kind = kind};
  if (removed) e.removedFromSubAt = EntryTime(std::chrono::seconds(kNow - kDay));
  return e;
}

// The ids of the list's rows and cards, top to bottom.
std::vector<std::string> listedIds(QWidget* card) {
  // An empty result means the card is collapsed and has no list.
  std::vector<std::string> ids;
  auto* list = card->findChild<QWidget*>("subscription-server-list");
  if (list == nullptr) return ids;
  // Looks at the list's direct children, not at widgets nested inside a row. Qt keeps children in
  // the order they were added, which matches the order on screen as long as the list is filled
  // from top to bottom.
  for (QObject* child : list->children())
    if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && w->property("zaviraId").isValid())
      ids.push_back(w->property("zaviraId").toString().toStdString());
  return ids;
}

TEST(SubscriptionCardTest, GroupCardsComeFirstAndAServerWithABalancerShowsItsGroupCard) {
  testing::ensureQtApp();
  // The id ties this entry to server b of subscription s1. In the list the two share one place:
  // the balancer's card stands in for b until b itself is the active tunnel.
  const std::string balancer = balancerEntryId("s1", "b");
  const struct {
    const char* name;
    std::optional<std::string> active;
    std::vector<std::string> ids;
  } cases[] = {
      {"nothing active", std::nullopt, {"auto-s1", "auto-s1~old", "a", balancer}},
      // The running server stays itself, its balancer entry aside.
      {"the server runs", "b", {"auto-s1", "auto-s1~old", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardCase card;
    // The servers are put in first and the groups after them, so the expected order can't come
    // from the input order: the current group leads, then the one removed from the subscription,
    // then the servers.
    card.values.entries = {cardServer("a", "s1"), cardServer("b", "s1"), cardAuto("auto-s1", AutoGroupKind::all),
                           cardAuto(balancer, AutoGroupKind::balancer),
                           cardAuto("auto-s1~old", AutoGroupKind::operator_, true)};
    card.values.expanded = true;
    card.values.activeId = c.active;
    // With b active and connected the header names the server in use; with nothing active it falls
    // back to the count.
    card.values.connected = c.active.has_value();
    auto* built = card.build();
    EXPECT_EQ(listedIds(built), c.ids);
    // Two servers counted; the automatic entries are no servers.
    EXPECT_EQ(infoText(built), c.active ? QStringLiteral("● Connected · Server b") : QStringLiteral("2 servers"));
    auto* group = built->findChild<AutoEntryCard*>();
    ASSERT_NE(group, nullptr);
    // The group was made without members, so it counts 0 although the subscription has two
    // servers.
    EXPECT_EQ(group->statusText(), QStringLiteral("0 servers"));
  }
}

TEST(SubscriptionCardTest, TheRunningGroupCardNamesTheServerItUsesByItsSavedTitle) {
  testing::ensureQtApp();
  // Declared before the cards, which get just a pointer to it, so that it outlives them.
  ZaviraProxiesModel proxies;
  // The core's view: group PROXY currently uses PROXY-a. The card must show the entry's saved
  // title "Server a" and not this internal name.
  proxies.applySnapshot(
      ProxiesView{.groups = {ProxyGroupView{.name = "PROXY", .current = "PROXY-a", .members = {"PROXY-a"}}}});
  // The server in use is named just when this group is the active entry and the connection is up.
  // If either is missing, the card shows the member count, here "1 server", even though the
  // snapshot already names a current proxy.
  const struct {
    const char* name;
    std::optional<std::string> active;
    bool connected;
    const char* status;
  } cases[] = {
      {"its group runs", "auto-s1", true, "now Server a"},
      {"still connecting", "auto-s1", false, "1 server"},
      {"another tunnel runs", "a", true, "1 server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardCase card;
    ClashZaviraEntry all = std::get<ClashZaviraEntry>(cardAuto("auto-s1", AutoGroupKind::operator_));
    // Members are listed by entry id, so "a" refers to the server entry in the same values.
    all.autoGroup->members = {"a"};
    card.values.entries = {cardServer("a", "s1"), all};
    card.values.expanded = true;
    card.values.activeId = c.active;
    card.values.connected = c.connected;
    card.values.proxies = &proxies;
    auto* group = card.build()->findChild<AutoEntryCard*>();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->statusText(), QString::fromUtf8(c.status));
  }
}

TEST(SubscriptionCardTest, ALatencyLandsOnItsRowWithTheCoresErrorAsPlainTooltip) {
  testing::ensureQtApp();
  CardCase c;
  c.values.entries = {cardServer("a", "s1"), cardServer("b", "s1")};
  c.values.expanded = true;
  // One result of each kind: a has a number and no error, b an error and no number. The error
  // holds markup to show that it reaches the tooltip escaped.
  c.values.latencies = std::map<std::string, bridge::SubscriptionDelay>{
      {"a", {"a", 42u, std::nullopt}}, {"b", {"b", std::nullopt, std::string("<b>refused</b> by host")}}};
  std::vector<std::string> shown;
  // Must be set before build(): the card takes its callbacks when it is constructed, and the
  // results are checked right after, without any event being processed.
  c.callbacks.latencyShown = [&](const std::string& id, const QString& title, const QString& text) {
    shown.push_back(id + " " + title.toStdString() + " " + text.toStdString());
  };
  auto* card = c.build();
  // Called once for each server, in list order, with the title and the text on the badge; a failed
  // test is passed on as a dash.
  EXPECT_EQ(shown, (std::vector<std::string>{"a Server a 42 ms", "b Server b —"}));
  const auto rows = card->findChildren<ZaviraRow*>();
  ASSERT_EQ(rows.size(), 2);
  const QString tip = rows[1]->findChild<QLabel*>("latency-badge")->toolTip();
  // Qt reads tooltips as rich text, so the angle brackets must have become entities; a raw <b>
  // would turn the word bold.
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;refused"))) << tip.toStdString();
}

TEST(SubscriptionCardTest, TheControlsFollowTheNameInOrderAndGoUnderItWhenNarrow) {
  testing::ensureQtApp();
  CardCase c;
  c.values.entries = {cardServer("a", "s1")};
  // One width with room for names and controls side by side, and one that forces the controls onto
  // a row of their own.
  for (const int width : {640, 260}) {
    SCOPED_TRACE(width);
    auto* card = c.build();
    // A widget whose height doesn't depend on its width answers -1 here, and then 200 is used.
    card->resize(width, card->heightForWidth(width) > 0 ? card->heightForWidth(width) : 200);
    c.host.resize(width, 400);
    c.host.show();
    card->show();
    // Positions are settled when the pending layout events have run; read earlier, they could
    // still be those from before the resize.
    testing::runPending();
    // The controls sit in nested widgets, so their own x() values can't be compared; mapping to
    // the card gives them a common origin. The button names end in the subscription's id.
    const auto x = [&](const char* name) {
      auto* w = card->findChild<QWidget*>(QString::fromLatin1(name) + QStringLiteral("s1"));
      return w->mapTo(card, QPoint(0, 0)).x();
    };
    EXPECT_LT(x("subscription-test-"), x("subscription-refresh-"));
    EXPECT_LT(x("subscription-refresh-"), x("subscription-menu-"));
    EXPECT_LT(x("subscription-menu-"), x("subscription-expand-"));
    auto* names = card->findChild<QWidget*>("subscription-names");
    auto* controls = card->findChild<QWidget*>("subscription-controls");
    // Under means that the controls begin at or below the lower edge of the names. This has to
    // hold at 260 and not at 640, while the left-to-right order holds at both.
    const bool under = controls->mapTo(card, QPoint(0, 0)).y() >= names->mapTo(card, QPoint(0, names->height())).y();
    EXPECT_EQ(under, width == 260);
    // The shared refresh button with its result mark, 32 × 32.
    auto* refresh = dynamic_cast<shell::RefreshResultButton*>(card->findChild<QWidget*>("subscription-refresh-s1"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->size(), QSize(32, 32));
    // The host stays for the second width, so this card is removed first; a deleted child also
    // leaves its parent's list.
    delete card;
  }
}

TEST(SubscriptionCardRules, AWarningKeepsAtMostThreeLinesAndEndsTheLastWithAnEllipsis) {
  testing::ensureQtApp();
  QFont font;
  font.setPixelSize(12);
  const QString word = QStringLiteral("word ");
  const struct {
    QString text;
    int lines;
    bool cut;
  } cases[] = {
      {QStringLiteral("short"), 1, false},
      {QStringLiteral("first\nsecond"), 2, false},
      {word.repeated(200), 3, true},
      {QStringLiteral("a\nb\nc\nd"), 3, true},
      {QStringLiteral("a\nb\nc"), 3, false},
      // Blank lines count as lines.
      {QStringLiteral("a\n\nb\nc"), 3, true},
      {QStringLiteral("a\n\nb"), 3, false},
  };
  for (const auto& c : cases) {
    // Wrapped at 200 pixels with at most three lines. An ellipsis ends the last line just when
    // something was left out: "a\nb\nc" fills all three lines uncut, while "a\n\nb\nc" makes four
    // with the blank one and loses its last.
    const QStringList lines = clampedLines(c.text, font, 200, 3);
    EXPECT_EQ(lines.size(), c.lines) << c.text.left(20).toStdString();
    EXPECT_EQ(lines.last().endsWith(QChar(0x2026)), c.cut) << lines.last().toStdString();
  }
}

TEST(SubscriptionCardTest, ScreenshotsCollapsedAndExpanded) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(480, 800), QSize(1280, 720)};
  // The two states are written under different names, so the second pass doesn't replace the
  // pictures of the first.
  for (const bool expanded : {false, true}) {
    CardCase c;
    c.values.entries = {cardServer("a", "s1"), cardServer("b", "s1")};
    c.values.expanded = expanded;
    // 300 MiB up and 2 GiB down make 2348 of 10240 MiB, a bar about 23 percent full. The ll suffix
    // matters: 2 << 30 doesn't fit an int. Five days left falls into the "soon" state.
    c.values.subscription.quota = imports::SubscriptionQuota{
        .upload = 300ll << 20, .download = 2ll << 30, .total = 10ll << 30, .expireEpochSec = kNow + 5 * kDay};
    c.values.subscription.telegramProxies = {{common::TelegramProxyKind::mtproto, "tg.example", 443}};
    c.values.latencies = std::map<std::string, bridge::SubscriptionDelay>{{"a", {"a", 86u, std::nullopt}}};
    const QStringList written = testing::grabScreens(
        expanded ? QStringLiteral("subscription-card-expanded") : QStringLiteral("subscription-card-collapsed"),
        [&] {
          // This root takes the place of the CardCase host, so it needs the texts itself, and
          // before the card is constructed.
          auto* root = new QWidget;
          shell::provideLocalizedTexts(root, ::vexo::app::testing::testCatalogue());
          auto* column = new QVBoxLayout(root);
          column->addWidget(new SubscriptionCard(c.values, c.callbacks, root));
          // The stretch takes the spare height, so the card keeps its natural size at the top of
          // the tall screens.
          column->addStretch(1);
          return root;
        },
        looks, sizes);
    // Two sizes in each look make four pictures, so this also expects two looks.
    EXPECT_EQ(written.size(), 4);
    for (const QString& path : written) EXPECT_TRUE(std::filesystem::exists(path.toStdString()));
  }
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
