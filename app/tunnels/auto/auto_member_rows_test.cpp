/*
 * Checks how member rows, their texts and their connection details come out of the values behind
 * them. The first tests call the row and text functions directly on hand-built members, rows and
 * running groups. The tests over the group model instead script the core's answers, the entries
 * and the stored texts, let the model load or take a snapshot, and then read rows and details
 * back. That setup has to come before the load or snapshot it feeds, because the model draws on it
 * at that point. Lookups are replaced by functions that hand out promises, so a test decides what
 * a lookup gives and, where it matters, when it ends.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/auto/endpoint_summary.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels {
namespace member_rows_testing {

using bridge::AutoMemberStatus;
using auto_group_testing::automatic;
using auto_group_testing::groupYaml;
using auto_group_testing::server;

// The text is joined without quoting, so a name or host goes in exactly as given. The details test
// relies on this for an IPv6 host, which has to be read back whole although it contains colons.
std::string rowsTrojan(const std::string& name, const std::string& server, int port) {
  return "proxies:\n- name: " + name + "\n  type: trojan\n  server: " + server + "\n  port: " + std::to_string(port) +
         "\n  password: secret\n";
}

// Running members carry the "PROXY-" prefix while rows and stored measurements use the bare name,
// so callers pass "m1" and get "PROXY-m1". Ping, speed and pause times stay unset until a test
// fills them in.
bridge::AutoMemberState rowsLive(const std::string& name, AutoMemberStatus status) {
  bridge::AutoMemberState m;
  m.name = "PROXY-" + name;
  m.state = status;
  return m;
}

// The key is the id of the automatic entry the snapshot belongs to, such as "auto-s1"; the rows of
// that entry are then built from these members.
bridge::ProxiesSnapshot rowsSnapshot(const std::string& key, const std::vector<bridge::AutoMemberState>& members) {
  bridge::ProxyGroupInfo group;
  group.name = "PROXY";
  group.kind.value = bridge::ProxyGroupKind::Other{"vexo-auto"};
  bridge::AutoGroupState block;
  block.key = key;
  block.members = members;
  for (const auto& m : members) {
    group.members.push_back(m.name);
    // The group and its block have to agree on the current member, so both are set together.
    // Without a member in the current state both keep their default, and with several the last one
    // wins.
    if (m.state == AutoMemberStatus::current) block.current = group.current = m.name;
  }
  // Copied in after the loop because the block gets its current member there; an earlier copy
  // would lack it.
  group.auto_ = block;
  bridge::ProxiesSnapshot snapshot;
  snapshot.groups.push_back(group);
  return snapshot;
}

// The static keeps the catalogue alive for the whole run, so the returned reference, and the
// pointers to it that the speed cases store, stay valid.
const texts::AppLocalizations& rowsEnglish() {
  static const auto l = texts::catalogueForLocale(QLocale(QLocale::English));
  return *l;
}

// The cast goes to an unsigned type, so a negative count would wrap round to a huge time; pass 0
// or more.
AutoTime rowsAt(std::int64_t ms) { return autoTimeOfMs(static_cast<std::uint64_t>(ms)); }

}  // namespace member_rows_testing

using namespace member_rows_testing;

// ---- states ----

TEST(AutoMemberRows, RunningStatusesMapToStates) {
  // No status here leads to noAddress: that state comes from a member being absent from the
  // running group, which the next test covers.
  const std::vector<std::pair<AutoMemberStatus, AutoServerState>> table = {
      {AutoMemberStatus::current, AutoServerState::working},
      {AutoMemberStatus::ready, AutoServerState::ready},
      {AutoMemberStatus::slow, AutoServerState::slow},
      {AutoMemberStatus::probation, AutoServerState::probation},
      {AutoMemberStatus::suspect, AutoServerState::notAnswering},
      {AutoMemberStatus::paused, AutoServerState::paused},
      {AutoMemberStatus::awaitingCheck, AutoServerState::awaitingCheck},
      {AutoMemberStatus::unknown, AutoServerState::ready},
  };
  for (const auto& [status, state] : table) EXPECT_EQ(serverStateOf(status), state) << static_cast<int>(status);
}

// A running record decides the state by itself. Without one, a member the group still names is
// ready, and a member it lacks depends on the start set: if it was there at the start it was left
// out for want of an address, and if it was not it simply came later and is ready.
TEST(AutoMemberRows, StateOfAListedMemberFollowsTheRunningGroupAndItsStart) {
  const AutoGroupMember member{"m1", "Server 1", "item-1", "m1", std::nullopt, std::nullopt};
  // The running group lists prefixed names while the start sets below hold bare ones, so the same
  // member is "PROXY-m1" in one and "m1" in the other.
  RunningGroup with{{"PROXY-m1", "PROXY-other"}, {}};
  RunningGroup without{{"PROXY-other"}, {}};
  const std::set<std::string> startedWith = {"m1"};
  const std::set<std::string> startedWithout = {"other"};
  const auto suspect = rowsLive("m1", AutoMemberStatus::suspect);
  struct Case {
    const char* what;
    std::optional<RunningGroup> running;
    const bridge::AutoMemberState* live;
    // Two kinds of emptiness matter here. An empty optional means no start was recorded, which
    // gives ready; a StartMembers holding nullopt means a start was recorded with its members
    // unknown, which gives noAddress.
    std::optional<StartMembers> start;
    AutoServerState state;
  };
  const std::vector<Case> cases = {
      {"no running group", std::nullopt, nullptr, std::nullopt, AutoServerState::ready},
      {"missing, start not recorded", without, nullptr, std::nullopt, AutoServerState::ready},
      {"missing, start not known", without, nullptr, StartMembers{std::nullopt}, AutoServerState::noAddress},
      {"missing, started with it", without, nullptr, StartMembers{startedWith}, AutoServerState::noAddress},
      {"missing, added after the start", without, nullptr, StartMembers{startedWithout}, AutoServerState::ready},
      {"named but no record", with, nullptr, std::nullopt, AutoServerState::ready},
      {"running record", with, &suspect, std::nullopt, AutoServerState::notAnswering},
  };
  for (const auto& c : cases) {
    MemberRowSources sources;
    // This points at the optional inside the case, so with no running group the source is a valid
    // pointer to an empty optional, not a null pointer.
    sources.running = &c.running;
    sources.runningMember = c.live;
    sources.start = c.start;
    EXPECT_EQ(memberRow(member, false, sources).state, c.state) << c.what;
  }
}

// Ping and speed fall back separately, but each value travels with its own time. The live ping of
// 80 at 5000 hides the stored 300 at 1000, while the missing live speed lets the stored 125000 at
// 2000 through. Pairing a value with the other source's time would show a measurement that never
// took place.
TEST(AutoMemberRows, PingAndSpeedComeFromTheRunningMemberEachElseFromMemory) {
  const AutoGroupMember member{"m1", "Server 1", "item-1", "m1", std::nullopt, std::nullopt};
  const std::optional<RunningGroup> running = RunningGroup{{"PROXY-m1"}, {}};
  auto live = rowsLive("m1", AutoMemberStatus::paused);
  live.ping_ms = 80;
  live.ping_at_ms = 5000;
  live.paused_until_ms = 9000;
  AutoGroupMemory memory;
  // Marks are looked up by item key, "item-1", but measurements by "m1", so one member is found in
  // the memory under two different keys.
  memory.marked = {"item-1"};
  memory.measured["m1"] = MemberMeasurement{rowsAt(1000), 300, rowsAt(2000), 125000};

  MemberRowSources sources;
  sources.running = &running;
  sources.runningMember = &live;
  sources.memory = &memory;
  sources.pauseCause = AutoPauseCause::freeze;
  const AutoMemberRow row = memberRow(member, false, sources);
  EXPECT_EQ(row.pingMs, 80);
  EXPECT_EQ(row.pingAt, rowsAt(5000));
  EXPECT_EQ(row.speedBps, 125000);  // the running member has no speed: the stored one
  EXPECT_EQ(row.speedAt, rowsAt(2000));
  EXPECT_EQ(row.pausedUntil, rowsAt(9000));
  EXPECT_EQ(row.pauseCause, AutoPauseCause::freeze);
  EXPECT_TRUE(row.marked);

  live.state = AutoMemberStatus::ready;  // a cause is kept only while paused
  EXPECT_EQ(memberRow(member, false, sources).pauseCause, std::nullopt);
  // Without an item key there is nothing to look up among the marks, so the row reads as unmarked
  // although the memory holds a mark.
  const AutoGroupMember keyless{"m2", "Server 2", std::nullopt, "m2", std::nullopt, std::nullopt};
  EXPECT_FALSE(memberRow(keyless, false, sources).marked);
}

// ---- texts ----

TEST(AutoMemberRows, StateTextsInEnglish) {
  // Prints the raw milliseconds, so a text such as "paused until 7" shows exactly which time was
  // used and does not vary with locale or time zone.
  const TimeText t = [](AutoTime time) {
    return QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
  };
  const auto row = [](AutoServerState state) {
    AutoMemberRow r;
    r.name = "m1";
    r.state = state;
    return r;
  };
  auto speedy = row(AutoServerState::ready);
  speedy.speedBps = 1000;
  auto tested = speedy;
  tested.pingAt = rowsAt(42);
  // An extra row in the working state shows that the removal notice takes precedence over the
  // state words.
  auto extra = row(AutoServerState::working);
  extra.extra = true;
  auto pausedHandshake = row(AutoServerState::paused);
  pausedHandshake.pausedUntil = rowsAt(7);
  pausedHandshake.pauseCause = AutoPauseCause::handshake;
  auto pausedFreeze = pausedHandshake;
  pausedFreeze.pauseCause = AutoPauseCause::freeze;
  auto pausedPlain = pausedHandshake;
  pausedPlain.pauseCause.reset();

  struct Case {
    AutoMemberRow row;
    std::optional<AutoTime> since;
    const char* text;
  };
  // The ready state has three texts: without a speed it says so, with a speed and a ping time it
  // adds when it was tested, and with a speed alone it is plain "ready". A paused row needs its
  // end time to read as paused; without one it gets the same words as a server that is not
  // answering. The cause is an addition to the end time and may be missing.
  const std::vector<Case> cases = {
      {extra, std::nullopt, "removed from the subscription"},
      {row(AutoServerState::working), rowsAt(3), "in use since 3"},
      {row(AutoServerState::working), std::nullopt, "in use"},
      {row(AutoServerState::ready), std::nullopt, "speed not measured yet"},
      {tested, std::nullopt, "ready · tested 42"},
      {speedy, std::nullopt, "ready"},
      {row(AutoServerState::slow), std::nullopt, "ready · slow"},
      {row(AutoServerState::paused), std::nullopt, "not answering · check failed"},
      {pausedHandshake, std::nullopt, "paused until 7 · handshake fails"},
      {pausedFreeze, std::nullopt, "paused until 7 · connections stall"},
      {pausedPlain, std::nullopt, "paused until 7"},
      {row(AutoServerState::awaitingCheck), std::nullopt, "pause over · waiting for a check"},
      {row(AutoServerState::probation), std::nullopt, "back · waiting for traffic"},
      {row(AutoServerState::notAnswering), std::nullopt, "not answering · check failed"},
      {row(AutoServerState::noAddress), std::nullopt, "address not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memberStateText(rowsEnglish(), c.row, c.since, t).toStdString(), c.text) << c.text;

  // The line under a row: none while explanations are off; the state for
  // the running entry or a row without speed; else when it was measured.
  auto measuredRow = speedy;
  // Speed time 11, ping time 42 and now 99 all differ, so the number after "measured" tells which
  // of the three was taken.
  measuredRow.speedAt = rowsAt(11);
  EXPECT_EQ(memberRowLine(rowsEnglish(), measuredRow, false, false, std::nullopt, rowsAt(99), t), std::nullopt);
  EXPECT_EQ(memberRowLine(rowsEnglish(), measuredRow, true, true, std::nullopt, rowsAt(99), t)->toStdString(), "ready");
  EXPECT_EQ(memberRowLine(rowsEnglish(), measuredRow, true, false, std::nullopt, rowsAt(99), t)->toStdString(),
            "measured 11");
  EXPECT_EQ(memberRowLine(rowsEnglish(), tested, true, false, std::nullopt, rowsAt(99), t)->toStdString(),
            "measured 42");
  EXPECT_EQ(memberRowLine(rowsEnglish(), speedy, true, false, std::nullopt, rowsAt(99), t)->toStdString(),
            "measured 99");
  // The entry is not running here, but the row has no speed, so there is no measurement to date
  // and the state words are shown instead.
  EXPECT_EQ(
      memberRowLine(rowsEnglish(), row(AutoServerState::slow), true, false, std::nullopt, rowsAt(99), t)->toStdString(),
      "ready · slow");
}

TEST(AutoMemberRows, SpeedTextRoundsToTenthsThenWholeMegabits) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  // The cases below keep raw pointers to this catalogue and to the locales, so these have to be
  // declared first and outlive the table.
  const auto ru = texts::catalogueForLocale(QLocale(QLocale::Russian));
  const QLocale russian(QLocale::Russian);
  struct Case {
    double bps;
    const texts::AppLocalizations* l;
    const QLocale* locale;
    QString text;
  };
  // Rounding to tenths comes before the choice of format. 9,940,000 is 99.4 tenths, rounds to 99
  // and keeps its digit as 9.9, while 12,600,000 is past 10 and rounds to 13. Zero is below the
  // limit too and so reads 0.0, and the Russian case takes its decimal comma from the locale and
  // its unit from the catalogue.
  const Case cases[] = {
      {9'940'000, &rowsEnglish(), &en, "9.9 Mbps"},
      // 99.6 tenths round up to 100: whole megabits, no "10.0".
      {9'960'000, &rowsEnglish(), &en, "10 Mbps"},
      {125'400'000, &rowsEnglish(), &en, "125 Mbps"},
      {12'600'000, &rowsEnglish(), &en, "13 Mbps"},
      {0, &rowsEnglish(), &en, "0.0 Mbps"},
      {9'940'000, ru.get(), &russian, QString::fromUtf8("9,9 Мбит/с")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(speedText(*c.l, c.bps, *c.locale), c.text);
  }
  // Without a locale the catalogue's language decides.
  EXPECT_EQ(speedText(*ru, 9'940'000), QString::fromUtf8("9,9 Мбит/с"));
}

TEST(AutoMemberRows, TimeRangeTextPutsTheDayBeforeTheTimeOnlyForAnotherDay) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  // Builds the moment from local calendar fields. The expected texts are local times as well, so
  // they hold in whatever time zone the test runs.
  const auto local = [](int day, int h, int m) {
    return rowsAt(QDateTime(QDate(2026, 1, day), QTime(h, m)).toMSecsSinceEpoch());
  };
  EXPECT_EQ(timeRangeText(local(5, 14, 5), local(5, 23, 0), en).toStdString(), "14:05");
  EXPECT_EQ(timeRangeText(local(3, 9, 30), local(5, 8, 0), en).toStdString(), "Jan 3 09:30");
  // 24-hour clock whatever the country's own habit, the language's day order.
  EXPECT_EQ(timeRangeText(local(3, 21, 30), local(5, 8, 0), QLocale(QLocale::German)).toStdString(), "3. Jan. 21:30");
  // Only the day in front and the time at the end are checked, which leaves the spelling of the
  // month to the locale data.
  const auto ru = texts::catalogueForLocale(QLocale(QLocale::Russian));
  EXPECT_TRUE(timeRangeText(*ru, local(3, 21, 30), local(5, 8, 0)).startsWith(QStringLiteral("3 ")));
  EXPECT_TRUE(timeRangeText(*ru, local(3, 21, 30), local(5, 8, 0)).endsWith(QStringLiteral(" 21:30")));
}

TEST(AutoMemberRows, DelayToShowPrefersTheRunningGroupThenTheTestThenThePing) {
  AutoMemberRow row;
  row.name = "m1";
  row.pingMs = 120;
  // The key is present with an empty delay. Its presence alone settles the answer, so neither the
  // test's 70 nor the ping of 120 may show through.
  const GroupDelays runningHasIt = {{"PROXY-m1", std::nullopt}};
  const GroupDelays runningHasOther = {{"PROXY-m2", 50}};
  const LatencyResults ok = {{"m1", {70, std::nullopt, "m1"}}};
  const LatencyResults failed = {{"m1", {-1, std::string("timeout"), "m1"}}};
  const LatencyResults other = {{"m2", {70, std::nullopt, "m2"}}};
  EXPECT_EQ(memberDelayToShow(row, runningHasIt, &ok), std::nullopt);  // the running entry counts even empty
  EXPECT_EQ(memberDelayToShow(row, {{"PROXY-m1", 33}}, &ok), 33);
  EXPECT_EQ(memberDelayToShow(row, runningHasOther, &ok), 70);
  // Once test results are passed they settle the matter: a failed test with -1, or a server the
  // results do not list, shows no delay at all. The ping of 120 appears only when there are no
  // results, that is, with a null pointer.
  EXPECT_EQ(memberDelayToShow(row, runningHasOther, &failed), std::nullopt);
  EXPECT_EQ(memberDelayToShow(row, runningHasOther, &other), std::nullopt);
  EXPECT_EQ(memberDelayToShow(row, runningHasOther, nullptr), 120);
  EXPECT_TRUE(isConnectedEntry("a", std::string("a"), true));
  EXPECT_FALSE(isConnectedEntry("a", std::string("a"), false));
  EXPECT_FALSE(isConnectedEntry("a", std::string("b"), true));
}

// ---- details ----

TEST(AutoMemberRows, FlagsAndEndpointTexts) {
  EXPECT_EQ(countryFlag({"RU", "Russia"}), QString::fromUtf8("\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA"));
  // Codes are taken strictly: lower case is not converted, and one letter, three letters or a
  // digit gives no flag.
  for (const char* code : {"ru", "R", "RUS", "R1", ""}) EXPECT_TRUE(countryFlag({code, "x"}).isEmpty()) << code;
  EXPECT_EQ(endpointText("vpn.example.com", 443), "vpn.example.com:443");
  // The brackets keep the colon before the port apart from the colons inside the address.
  EXPECT_EQ(endpointText("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(endpointText("vpn.example.com", std::nullopt), "vpn.example.com");
}

TEST(AutoMemberRows, EndpointSummaryOfStoredTexts) {
  EXPECT_EQ(endpointHost(std::string("[2001:db8::1]:51820")), "2001:db8::1");
  EXPECT_EQ(endpointHost(std::string("vpn.example.com:51820")), "vpn.example.com");
  // A port is cut off only when a host stands before it, so a text that starts with the colon is
  // returned whole. An empty text gives no host.
  EXPECT_EQ(endpointHost(std::string(":51820")), ":51820");
  EXPECT_EQ(endpointHost(std::string("vpn.example.com")), "vpn.example.com");
  EXPECT_EQ(endpointHost(std::string("")), std::nullopt);
  // The MTU key is found despite its indent and lower case; the summary further down reads it in
  // capitals.
  EXPECT_EQ(wireGuardMtu("[Interface]\n  mtu = 1280\n"), 1280);
  EXPECT_EQ(wireGuardMtu("[Interface]\nAddress = 10.0.0.2/32\n"), std::nullopt);

  // The label follows an order of preference: a WS network comes before the type, a plain tcp
  // network gives way to REALITY when its options are present, and the type itself is the last
  // choice, with its quotes removed. WireGuard with the amnezia option gets a label of its own,
  // and a proxy without a type gets none.
  const struct {
    const char* yaml;
    std::optional<std::string> label;
  } labels[] = {
      {"proxies:\n- name: a\n  type: vless\n  network: WS\n", "WS"},
      {"proxies:\n- name: a\n  type: vless\n  network: tcp\n  reality-opts:\n    public-key: k\n", "REALITY"},
      {"proxies:\n- name: a\n  type: vless\n", "vless"},
      {"proxies:\n- name: a\n  type: wireguard\n  amnezia-wg-option:\n    jc: 4\n", "AmneziaWG"},
      {"proxies:\n- name: a\n  type: 'trojan'\n", "trojan"},
      {"proxies:\n- name: a\n  server: h\n", std::nullopt},
  };
  for (const auto& c : labels) {
    const auto proxy = parseFirstClashProxy(c.yaml);
    // Has to stop the test on failure, because the next check dereferences the result.
    ASSERT_TRUE(proxy) << c.yaml;
    EXPECT_EQ(clashProtocolLabel(*proxy), c.label) << c.yaml;
  }
  EXPECT_EQ(parseFirstClashProxy("proxies:\n-\n  name: a\n"), std::nullopt);  // no key on the dash line
  // The proxies key counts only at the start of its line; indented, it is not found.
  EXPECT_EQ(parseFirstClashProxy("  proxies:\n- name: a\n"), std::nullopt);
  EXPECT_EQ(stripMatchingQuotes("\"x\""), "x");
  // Stripping needs a matching quote at both ends, so a lone quote mark and a mixed pair stay as
  // they are.
  EXPECT_EQ(stripMatchingQuotes("'"), "'");
  EXPECT_EQ(stripMatchingQuotes("'x\""), "'x\"");
  // The first proxy ends at the next item; nested keys land in its map.
  const auto first = parseFirstClashProxy(
      "proxies:\n# c\n- name: \"one\"\n  type: ss\n  server: h1\n  port: 8388\n  cipher: aes-128-gcm\n"
      "- name: two\n  server: h2\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("name"), "one");
  // Reading on past the second dash would put h2 here, since both items use the same key.
  EXPECT_EQ(first->at("server"), "h1");

  WireGuardZaviraEntry wg;
  wg.id = "w";
  wg.previewEndpoint = "vpn.example.com:51820";
  // The summary of a WireGuard entry has two sources: the host comes from the entry's preview
  // endpoint and the MTU from its text. Without a text the MTU falls back to 1420, whereas the
  // trojan proxy below has no MTU at all.
  const EndpointSummary wgSummary = clashProxySummary(wg, std::string("[Interface]\nMTU = 1280\n"));
  EXPECT_EQ(wgSummary.cipher, "ChaCha20-Poly1305");
  EXPECT_EQ(wgSummary.location, "vpn.example.com");
  EXPECT_EQ(wgSummary.mtu, 1280);
  EXPECT_EQ(clashProxySummary(wg, std::nullopt).mtu, 1420);
  const EndpointSummary clash = clashProxySummary(server("a"), rowsTrojan("a", "h.example", 443));
  EXPECT_EQ(clash.location, "h.example");
  EXPECT_EQ(clash.port, 443);
  EXPECT_EQ(clash.protocolLabel, "trojan");
  EXPECT_EQ(clash.mtu, std::nullopt);
  EXPECT_EQ(clashProxySummary(server("a"), std::nullopt), EndpointSummary{});
}

TEST(AutoMemberRows, CountryLookupCachesSharesAndForgetsFailures) {
  testing::ensureQtApp();
  std::map<std::string, int> asked;
  std::map<std::string, bridge::Promise<std::optional<HostCountry>>> pending;
  HostCountryLookup countries([&](const std::string& host) {
    ++asked[host];
    // Every request gets a fresh promise. The second request for h2 needs one, because the first
    // promise has already been settled with an error.
    pending[host] = {};
    return pending[host].future();
  });
  EXPECT_EQ(countries.countryOfHost("h1").get(), std::nullopt);  // not loaded: nothing asked
  EXPECT_TRUE(asked.empty());
  // The empty answer given before loading must not have been cached, or the request for h1 below
  // would not reach the resolver.
  countries.setLoaded(true);
  EXPECT_EQ(countries.countryOfHost("").get(), std::nullopt);

  // The blanks are trimmed before the key is formed, so this request and the next one count as the
  // same host and the resolver sees "h1".
  auto first = countries.countryOfHost(" h1 ");
  auto second = countries.countryOfHost("h1");  // shares the lookup in progress
  EXPECT_EQ(asked["h1"], 1);
  pending["h1"].set_value(std::nullopt);
  ASSERT_TRUE(first.ready() && second.ready());
  EXPECT_EQ(countries.countryOfHost("h1").get(), std::nullopt);  // a cached "no country"
  EXPECT_EQ(asked["h1"], 1);

  auto failing = countries.countryOfHost("h2");
  // The error reaches the waiting caller but leaves nothing behind in the cache or among the
  // lookups in progress, so the next request asks again and the count goes to 2.
  pending["h2"].set_error(std::make_exception_ptr(std::runtime_error("no database")));
  EXPECT_TRUE(failing.failed());
  auto again = countries.countryOfHost("h2");  // a failure is not kept
  EXPECT_EQ(asked["h2"], 2);
  pending["h2"].set_value(HostCountry{"DE", "Germany"});
  EXPECT_EQ(again.get(), (HostCountry{"DE", "Germany"}));
}

TEST(AutoMemberRows, ResolveHostCountryAsksTheCoreForTheAddress) {
  testing::FakeCoreApi core;
  // This answer comes back whatever address is asked for, so the check on the last arguments is
  // what proves that the core got the resolved address and not the host name.
  core.answer(bridge::id::geo_lookup_country,
              std::optional<bridge::CountryInfo>(bridge::CountryInfo{"NL", "Netherlands", {}}));
  std::vector<std::string> looked;
  const AddressLookup lookup = [&](const std::string& host, std::chrono::milliseconds limit) {
    // Writing the limit next to the host, as in "nowhere/1500", lets the final comparison pin both
    // the order of the lookups and the 1.5 second limit.
    looked.push_back(host + "/" + std::to_string(limit.count()));
    bridge::Promise<std::optional<std::string>> done;
    done.set_value(host == "nowhere" ? std::nullopt : std::optional<std::string>("192.0.2.1"));
    return done.future();
  };
  auto found = resolveHostCountry("vpn.example.com", core.api(), lookup);
  ASSERT_TRUE(testing::runUntil([&] { return found.ready(); }));
  EXPECT_EQ(found.get(), (HostCountry{"NL", "Netherlands"}));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(bridge::id::geo_lookup_country)), "192.0.2.1");
  auto none = resolveHostCountry("nowhere", core.api(), lookup);
  ASSERT_TRUE(testing::runUntil([&] { return none.ready(); }));
  // The core would have answered with the Netherlands, so an empty result shows that it is not
  // consulted for a host without an address.
  EXPECT_EQ(none.get(), std::nullopt);
  EXPECT_EQ(looked, (std::vector<std::string>{"vpn.example.com/1500", "nowhere/1500"}));
  // A literal address needs no resolver.
  auto literal = systemAddressLookup()("2001:db8::1", std::chrono::milliseconds(1500));
  ASSERT_TRUE(literal.ready());
  EXPECT_EQ(literal.get(), "2001:db8::1");
}

// ---- rows and details over the group model ----

using AutoMemberRowsModel = auto_group_testing::AutoGroupFixture;

TEST_F(AutoMemberRowsModel, ListedMembersThenExtrasOfTheRunningGroup) {
  const ZaviraEntry autoEntry = automatic("auto-s1", {"a", "b"});
  // Server c is a known entry but not a member of the automatic entry. That is how its extra row
  // can still get a title, an entry id and an item key.
  entries = {autoEntry, server("a"), server("b"), server("c")};
  setContent("auto-s1", groupYaml("auto-s1", {"a", "b"}));
  core.answer(bridge::id::auto_memory_load, bridge::KeyMemory{false, {"item-a"}, {}});
  core.answer(bridge::id::auto_last_good, std::optional<std::string>{});
  ASSERT_TRUE(auto_group_testing::settled(model.loadShape(autoEntry)));

  // The group started with a and b (its text); b did not resolve, c is a
  // member the subscription no longer lists.
  model.setRunningSnapshot(
      rowsSnapshot("auto-s1", {rowsLive("a", AutoMemberStatus::current), rowsLive("c", AutoMemberStatus::ready)}));
  // The memory arrives some time after it is requested, and the mark on a is read from it;
  // building the rows too early would show a as unmarked.
  ASSERT_TRUE(testing::runUntil([&] { return model.memory("auto-s1") != nullptr; }));

  const auto rows = memberRows(model, autoEntry);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[0].state, AutoServerState::working);
  EXPECT_TRUE(rows[0].marked);
  EXPECT_EQ(rows[1].name, "b");
  // The stored group text names b but the running group does not hold it, which is the "started
  // with it, now missing" case.
  EXPECT_EQ(rows[1].state, AutoServerState::noAddress);
  EXPECT_FALSE(rows[1].extra);
  EXPECT_EQ(rows[2].name, "c");
  EXPECT_TRUE(rows[2].extra);
  EXPECT_EQ(rows[2].title, "Server c");
  EXPECT_EQ(rows[2].entryId, "c");
  EXPECT_EQ(rows[2].itemKey, "item-c");
  // The extra row c is left out of the names. No configuration texts come back because these
  // members are entries of their own, not members of a balancer.
  const auto [names, configs] = namesAndConfigs(model, autoEntry);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(configs.empty());
}

TEST_F(AutoMemberRowsModel, MarkTogglesLeaveRowsWithoutAKeyOrAnEntryAlone) {
  const ZaviraEntry autoEntry = automatic("auto-s1", {"a"});
  entries = {autoEntry, server("a")};
  core.answer(bridge::id::auto_memory_load, bridge::KeyMemory{});
  core.answer(bridge::id::auto_last_good, std::optional<std::string>{});
  AutoMemberRow keyless;
  keyless.name = "x";
  keyless.entryId = "x";
  AutoMemberRow orphan;
  orphan.name = "y";
  orphan.itemKey = "item-y";
  orphan.extra = true;
  auto_group_testing::settledVoid(toggleRowMark(model, autoEntry, keyless));
  auto_group_testing::settledVoid(toggleRowMark(model, autoEntry, orphan));
  EXPECT_EQ(core.calls(bridge::id::auto_memory_set_marks), 0);
  // Both rows are turned away before the group's memory is even loaded, so the model still has
  // none.
  EXPECT_EQ(model.memory("auto-s1"), nullptr);

  AutoMemberRow listed;
  listed.name = "a";
  listed.entryId = "a";
  listed.itemKey = "item-a";
  auto_group_testing::settledVoid(toggleRowMark(model, autoEntry, listed));
  EXPECT_EQ(model.markedKeys("auto-s1"), std::set<std::string>{"item-a"});
  // The same unchanged row is passed again, with its own mark still false. The toggle removes the
  // mark all the same, so it goes by the model's marked set and not by what the row says.
  auto_group_testing::settledVoid(toggleRowMark(model, autoEntry, listed));
  EXPECT_TRUE(model.markedKeys("auto-s1").empty());
}

TEST_F(AutoMemberRowsModel, BalancerExtrasNeedARememberedLabel) {
  const ZaviraEntry balancer = automatic("auto-s1~bsrc", {}, AutoGroupKind::balancer);
  entries = {balancer};
  // The stored text lists no proxies; the members of a balancer come from the core's answer below.
  setContent("auto-s1~bsrc", "proxies: []\n");
  core.answer(bridge::id::auto_balancer_members,
              std::vector<bridge::AutoBalancerMember>{{"m1", "One", "trojan", "key-1", rowsTrojan("m1", "h1", 443)}});
  core.answer(bridge::id::auto_memory_load, bridge::KeyMemory{});
  core.answer(bridge::id::auto_last_good, std::optional<std::string>{});
  EXPECT_TRUE(memberRows(model, balancer).empty());  // no list kept yet
  ASSERT_TRUE(auto_group_testing::settled(model.loadShape(balancer)));
  // Only m3 gets a label, so m2 is left with neither an entry nor a remembered title to show.
  model.setLabel("m3", MemberLabel{"Three", std::string("key-3")});
  model.setRunningSnapshot(
      rowsSnapshot("auto-s1~bsrc", {rowsLive("m1", AutoMemberStatus::current), rowsLive("m2", AutoMemberStatus::ready),
                                    rowsLive("m3", AutoMemberStatus::slow)}));
  const auto rows = memberRows(model, balancer);
  // Three running members make two rows: m1 from the list, m3 as an extra through its label, and
  // none for m2.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "m1");
  EXPECT_EQ(rows[0].entryId, std::nullopt);
  EXPECT_EQ(rows[1].name, "m3");
  EXPECT_TRUE(rows[1].extra);
  EXPECT_EQ(rows[1].title, "Three");
  EXPECT_EQ(rows[1].entryId, std::nullopt);
  EXPECT_EQ(rows[1].state, AutoServerState::slow);
  EXPECT_EQ(balancerMemberByName(model, "m1")->title, "One");
  EXPECT_EQ(balancerMemberByName(model, "m2"), std::nullopt);
  const auto [names, configs] = namesAndConfigs(model, balancer);
  EXPECT_EQ(names, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(configs.at("m1"), rowsTrojan("m1", "h1", 443));
}

TEST_F(AutoMemberRowsModel, DetailsOfMemberEntriesWithTheirCountry) {
  // The three members cover a host with a country, an entry without stored text, and an IPv6
  // address without a country.
  const ZaviraEntry autoEntry = automatic("auto-s1", {"a", "b", "c"});
  entries = {autoEntry, server("a"), server("b"), server("c")};
  setContent("a", rowsTrojan("a", "h.example", 443));
  setContent("c", rowsTrojan("c", "2001:db8::7", 8443));
  // b has no stored text: no details.
  HostCountryLookup countries([](const std::string& host) {
    bridge::Promise<std::optional<HostCountry>> done;
    done.set_value(host == "h.example" ? std::optional(HostCountry{"DE", "Germany"}) : std::nullopt);
    return done.future();
  });
  // Until this is set, the lookup answers "no country" without asking, and the flag checks for a
  // would fail.
  countries.setLoaded(true);
  auto_group_testing::settledVoid(loadDetailsCached(model, autoEntry, countries));
  const auto a = model.details("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->protocolLabel, "trojan");
  EXPECT_EQ(a->endpointText, "h.example:443");
  EXPECT_EQ(a->flag, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
  EXPECT_EQ(a->countryLabel, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Germany");
  EXPECT_EQ(a->mtu, std::nullopt);
  EXPECT_EQ(model.details("b"), std::nullopt);
  const auto c = model.details("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->endpointText, "[2001:db8::7]:8443");
  // Without a country both fields are absent rather than empty texts, while the endpoint is still
  // filled in.
  EXPECT_EQ(c->flag, std::nullopt);
  EXPECT_EQ(c->countryLabel, std::nullopt);
  EXPECT_TRUE(model.detailLoad("auto-s1").has_value());  // kept: the next request reuses it
}

TEST_F(AutoMemberRowsModel, UnreadableContentIsLoggedAndGivesNoDetails) {
  const ZaviraEntry autoEntry = automatic("auto-s1", {"a"});
  entries = {autoEntry, server("a")};
  // Makes reading the stored texts fail. The load is still expected to finish normally, since one
  // unreadable member gives a log line and no details instead of an error for the whole entry.
  secrets->fail = true;
  HostCountryLookup countries([](const std::string&) {
    bridge::Promise<std::optional<HostCountry>> done;
    done.set_value(std::nullopt);
    return done.future();
  });
  auto_group_testing::settledVoid(loadDetails(model, autoEntry, countries));
  EXPECT_EQ(model.details("a"), std::nullopt);
  EXPECT_TRUE(logged("a: its content could not be read: "));
}

TEST_F(AutoMemberRowsModel, ABalancerWithoutAListLetsTheNextRequestTryAgain) {
  const ZaviraEntry balancer = automatic("auto-s1~bsrc", {}, AutoGroupKind::balancer);
  entries = {balancer};
  // No stored text: the shape load keeps no list.
  HostCountryLookup countries([](const std::string&) {
    bridge::Promise<std::optional<HostCountry>> done;
    done.set_value(std::nullopt);
    return done.future();
  });
  auto_group_testing::settledVoid(loadDetailsCached(model, balancer, countries));
  // With no member list the load had nothing to work on. Keeping it would hand the same empty
  // outcome to later requests, even once a list is there.
  EXPECT_FALSE(model.detailLoad("auto-s1~bsrc").has_value());
}

}  // namespace vexo::app::tunnels
