// The start-up's holds on the shell level: the region flag, the saved
// geo-fetch holds read with its time limit, the other-VPN record and probe,
// and the LAN firewall query.

#include <gtest/gtest.h>

#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/active_preset_check.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/geo_fetch_holds.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/shell/region_flag.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "platform/fake/fake_nation_geo.hpp"

namespace vexo::app::shell {
namespace {

using Lines = std::vector<std::string>;
using testing::ManualClock;

// ---- region ----

TEST(RegionFlag, TheUnitedStatesAndItsTerritoriesBlockCorporateConnections) {
  const struct {
    std::optional<std::int64_t> id;
    bool blocks;
  } cases[] = {{244, true},       {202, true}, {322, true},  {252, true}, {10, true},           {337, true},
               {161832256, true}, {94, false}, {203, false}, {0, false},  {std::nullopt, false}};
  // No id at all reads as false without a log line: an absent region is an answer, not a failure.
  // The -1 below only labels that case in the message.
  for (const auto& c : cases) {
    Lines log;
    const bool blocks = readRegionFlagAtStart([&] { return c.id; }, [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(blocks, c.blocks) << c.id.value_or(-1);
    EXPECT_TRUE(log.empty());
  }
}

TEST(RegionFlag, ThePlatformsNotAvailableIsNoneAndAFailureReadsAsFalse) {
  auto geo = std::make_shared<platform::FakeNationGeo>();
  // The fake is process-wide, so the test has to take it out again at its end.
  platform::set_nation_geo(geo);
  geo->set_geo_id(244);
  EXPECT_EQ(systemNationGeoId(), 244);
  EXPECT_TRUE(readRegionFlagAtStart());
  // The platform's marker for no region must come back as an empty optional and not as the id -1.
  geo->set_geo_id(platform::kGeoIdNotAvailable);  // -1
  EXPECT_EQ(systemNationGeoId(), std::nullopt);
  EXPECT_FALSE(readRegionFlagAtStart());
  geo->set_failing(true);
  Lines log;
  // Three outcomes are told apart here: an id, no id, and a failed read. Only the last writes a
  // line, and the flag falls back to false.
  EXPECT_FALSE(readRegionFlagAtStart(systemNationGeoId, [&](const std::string& l) { log.push_back(l); }));
  EXPECT_EQ(log, Lines{"region: the system region could not be read (system_error)"});
  // The checks above are EXPECTs, so this runs even when one of them fails and later tests do not
  // meet the fake.
  platform::set_nation_geo(nullptr);
}

// ---- geo-fetch holds ----

class GeoHoldsTest : public ::testing::Test {
 protected:
  GeoHoldsTest() {
    // The process id keeps test runs at the same time apart, and the removal below clears what an
    // earlier process with the same id may have left.
    folder = std::filesystem::temp_directory_path() / ("vexo-geo-holds-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    file = geoFetchHoldsFile(folder);
    with.clock = clock;
    with.log = [this](const std::string& l) { log.push_back(l); };
    // Stands in for the real loader: it refuses anything but an object by throwing, and records
    // only what it accepted. An empty list therefore means that nothing was taken over.
    with.load = [this](const QJsonValue& v) {
      if (!v.isObject()) throw std::invalid_argument("holds are an object");
      loaded.push_back(v);
    };
  }
  ~GeoHoldsTest() override { std::filesystem::remove_all(folder); }
  void write(const std::string& text) { std::ofstream(file) << text; }
  void run() {
    auto done = readGeoFetchHoldsAtStart(file, with);
    // The future must become ready without failing in every case, because start-up goes on without
    // the holds; what went wrong shows in the log alone.
    ASSERT_TRUE(testing::runUntil([&] { return done.ready(); }));
    EXPECT_FALSE(done.failed());
  }

  std::filesystem::path folder, file;
  // It moves only when a test advances it, so the read's time limit cannot strike during run(),
  // however slow the disk.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  GeoHoldsRead with;
  Lines log;
  std::vector<QJsonValue> loaded;
};

TEST_F(GeoHoldsTest, AMissingFileIsSilentAndAGoodOneReachesTheLoader) {
  // No file has been written yet, which is the normal first start and so leaves no line.
  run();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(loaded.empty());
  write(R"({"holds":{"geoip":"2026-01-01T00:00:00Z"}})");
  run();
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0].toObject().contains("holds"));
  // A finished read must cancel its limit; a timer left behind would later report giving up on a
  // read that succeeded.
  EXPECT_EQ(clock->pendingCount(), 0u);  // the limit's timer is gone
}

TEST_F(GeoHoldsTest, EachFailureHasItsOwnLine) {
  // This text fails in the decoder, before the loader is called, so the line names the decoder's
  // own error.
  write("{not json");
  run();
  write("[1, 2]");  // decodes, but the loader refuses it
  run();
  // The log is kept across both runs, so the two lines also show their order. They differ only in
  // the error's name, which tells a broken file from one the loader refused.
  EXPECT_EQ(log, (Lines{"geo-fetch: the saved holds do not parse (GeoHoldsFormatError); going on without them",
                        "geo-fetch: the saved holds do not parse (invalid_argument); going on without them"}));
  log.clear();
  std::filesystem::remove(file);
  // The path exists but cannot be read as a file, so it must be reported as a read failure and not
  // pass as a missing file.
  std::filesystem::create_directory(file);  // a folder where the file belongs
  run();
  ASSERT_EQ(log.size(), 1u);
  // Only the start is compared, since the rest is the system's own wording.
  EXPECT_TRUE(log[0].starts_with("geo-fetch: could not read the saved holds: ")) << log[0];
  EXPECT_TRUE(loaded.empty());
}

TEST_F(GeoHoldsTest, AReadFailureLogsNoAddress) {
  // A read handed in replaces the one from the file, so the failure's text is known exactly.
  with.read = [] {
    return bridge::Future<std::optional<QString>>::failure(
        std::make_exception_ptr(std::runtime_error("mount https://store.test/holds?token=s3cret failed")));
  };
  run();
  // The whole address with its query becomes <url>, while the words around it stay to tell what
  // failed.
  EXPECT_EQ(log, Lines{"geo-fetch: could not read the saved holds: mount <url> failed"});
}

TEST_F(GeoHoldsTest, AReadSlowerThanTwoSecondsIsGivenUpAndItsLateAnswerDropped) {
  bridge::Promise<std::optional<QString>> slow;
  // The copy in the lambda shares its state with the promise outside, which lets the test answer
  // after the limit.
  with.read = [slow] { return slow.future(); };
  auto done = readGeoFetchHoldsAtStart(file, with);
  // One millisecond short of the limit nothing may happen yet; 1999 + 1 = 2000 is the first moment
  // that gives up.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(done.ready());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(done.ready());
  EXPECT_EQ(log, Lines{"geo-fetch: gave up reading the saved holds after 2000 ms; going on without them"});
  // The answer comes after the read was given up: it must neither reach the loader nor add a
  // second line.
  slow.set_value(QStringLiteral(R"({"holds":{}})"));
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(log.size(), 1u);
}

// ---- other VPN ----

TEST(OtherVpnStartHold, NotifiesOnlyWhenWhatIsHeldGrows) {
  OtherVpnStartHold hold;
  int notified = 0;
  QObject::connect(&hold, &OtherVpnStartHold::changed, [&] { ++notified; });
  EXPECT_TRUE(hold.empty());
  // The first hold notifies, as there was nothing before it.
  hold.hold({"wg0"}, {"c1"});
  // Nothing new is held, so the whole call is dropped: no signal, and the name stays wg0 instead
  // of becoming tun9.
  hold.hold({"tun9"}, {"c1"});  // the same corporate id again
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(hold.otherVpnNames(), Lines{"wg0"});
  // A tunnel id is new, so this call counts. Its names replace the earlier ones and are not added
  // to them, which is why only tun9 is left.
  hold.hold({"tun9"}, {}, "t1");
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(hold.heldZaviraId(), "t1");
  EXPECT_EQ(hold.otherVpnNames(), Lines{"tun9"});
  hold.hold({"x"});  // no id given: the held tunnel stays
  EXPECT_EQ(hold.heldZaviraId(), "t1");
  EXPECT_EQ(notified, 2);
  hold.clear();
  EXPECT_TRUE(hold.empty());
  EXPECT_EQ(notified, 3);
  // Clearing what is already empty tells the listeners nothing.
  hold.clear();
  EXPECT_EQ(notified, 3);
}

TEST(OtherVpnProbe, AnswersNoInterfacesAtOnce) {
  for (const bool tun : {true, false}) {
    auto probe = otherVpnAtStart(tun);
    // Checked without running the event loop, so the answer must be there when the call returns.
    ASSERT_TRUE(probe.ready());
    EXPECT_TRUE(probe.get().empty());
  }
  auto interfaces = otherVpnInterfaces();
  ASSERT_TRUE(interfaces.ready());
  EXPECT_TRUE(interfaces.get().empty());
}

TEST(OtherVpnProbe, DefaultRoutesThroughVpnInterfacesInTableOrder) {
  const std::string header =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n";
  struct Case {
    const char* name;
    std::string table;
    Lines interfaces;
  };
  // The routes 0/1 and 128.0/1 together cover all of IPv4, so they count as default routes, and an
  // interface that both name is listed once. Other rows cover leading blanks, a carriage return,
  // tabs, and a line too short to have an interface in its fourth field.
  const Case cases[] = {
      {"ethernet default, the split halves through utun3",
       header + "default            192.168.1.1        UGScg          en0\n"
                "0/1                10.8.0.1           UGScg        utun3\n"
                "128.0/1            10.8.0.1           UGSc         utun3\n",
       {"utun3"}},
      {"ipsec and ppp both, in table order",
       header + "default            link#14            UCSg      ipsec0\n  default   10.0.0.1   UGSc   ppp0  \r\n",
       {"ipsec0", "ppp0"}},
      {"a default line of three fields", header + "default 10.0.0.1 UGSc\n", {}},
      {"not a default destination", header + "10.8/24 10.8.0.1 UGSc utun3\n", {}},
      {"not a VPN interface", header + "default 10.0.0.1 UGSc en0\ndefault 10.0.0.1 UGSc bridge100\n", {}},
      {"tabs between the fields, no final line end", "0/1\t10.8.0.1\tUGSc\tutun7", {"utun7"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVpnDefaultRoutes(c.table), c.interfaces) << c.name;
}

TEST(OtherVpnProbe, ACommandThatFailsOrCannotStartAnswersNone) {
  // The runners here answer at once, so the probe must be ready without an event loop.
  const auto answered = [](RouteTableRunner run) {
    auto probe = otherVpnProbe(std::move(run));
    EXPECT_TRUE(probe.ready());
    return probe;
  };
  // Builds a runner that reports the given exit code and output without starting a process.
  const auto ran = [](int code, std::string out) {
    return [code, out] {
      bridge::Promise<RouteTableRun> answer;
      answer.set_value(RouteTableRun{code, out});
      return answer.future();
    };
  };
  EXPECT_EQ(answered(ran(0, "default 10.0.0.1 UGSc utun2\n")).get(), Lines{"utun2"});
  // The same output as above with exit code 1: the code decides, and the interface named in the
  // output is ignored.
  EXPECT_TRUE(answered(ran(1, "default 10.0.0.1 UGSc utun2\n")).get().empty());
  // The default runner starts no command on this system.
  EXPECT_TRUE(answered({}).get().empty());
  // Any other failure is not the probe's to swallow.
  auto broken = answered([] {
    // This is no failure to start the command, so it must stay visible in the future and not turn
    // into an empty list.
    return bridge::Future<RouteTableRun>::failure(std::make_exception_ptr(std::logic_error("decoder broke")));
  });
  EXPECT_TRUE(broken.failed());
}

// ---- firewall ----

// The core's flag is "a rule blocks the port": allowed is its opposite.
TEST(LanFirewallStatus, TurnsTheCoresBlockedFlagIntoAllowedAndPassesItsFailureOn) {
  testing::FakeCoreApi core;
  AppStateModel model(core.api());
  // Not blocked must read as allowed, and the detail text must pass through unchanged, even beside
  // a good answer.
  core.answer(bridge::id::lan_proxy_firewall_status, bridge::FirewallRuleStatus{false, "access denied"});
  auto status = model.lanFirewallStatus();
  ASSERT_TRUE(testing::runUntil([&] { return status.ready(); }));
  EXPECT_EQ(status.get(), (LanFirewallStatus{true, "access denied"}));
  core.answer(bridge::id::lan_proxy_firewall_status, bridge::FirewallRuleStatus{true, std::nullopt});
  status = model.lanFirewallStatus();
  ASSERT_TRUE(testing::runUntil([&] { return status.ready(); }));
  EXPECT_EQ(status.get(), (LanFirewallStatus{false, std::nullopt}));
  // A failed query is neither allowed nor blocked, so the caller gets the failure and has to
  // decide.
  core.fail(bridge::id::lan_proxy_firewall_status, bridge::WgError{});
  status = model.lanFirewallStatus();
  ASSERT_TRUE(testing::runUntil([&] { return status.ready(); }));
  EXPECT_TRUE(status.failed());
}

// ---- active preset ----

bridge::PresetSummary presetNamed(const std::string& id) {
  bridge::PresetSummary p;
  p.id = id;
  return p;
}

TEST(EnsureActivePreset, ClearsOnlyAnActivePresetTheCoreNoLongerHas) {
  const struct {
    const char* what;
    std::optional<std::string> active;
    std::vector<std::string> presets;
    std::optional<std::string> after;
    // The expected number of calls to the core, and of change signals too: either both happen once
    // or neither does.
    int clears;
  } cases[] = {
      {"none active", std::nullopt, {"a"}, std::nullopt, 0},
      {"still there", "b", {"a", "b"}, "b", 0},
      {"deleted from the core", "gone", {"a", "b"}, std::nullopt, 1},
      {"the core has none", "a", {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    testing::FakeCoreApi core;
    AppStateModel model(core.api());
    // Set directly and before the listener is connected, so the count below holds only what the
    // check causes.
    model.activePresetId = c.active;
    std::vector<bridge::PresetSummary> list;
    for (const auto& id : c.presets) list.push_back(presetNamed(id));
    core.answer(bridge::id::list_presets, list);
    Lines log;
    int notified = 0;
    QObject::connect(&model, &AppStateModel::changed, [&] { ++notified; });
    auto done = ensureActivePreset(model, listPresetsForCheck(core.api()), {},
                                   [&](const std::string& l) { log.push_back(l); });
    // The list comes through a future, so the event loop has to run before the result can be read.
    ASSERT_TRUE(testing::runUntil([&] { return done.ready(); })) << c.what;
    EXPECT_FALSE(done.failed()) << c.what;
    EXPECT_EQ(model.activePresetId, c.after) << c.what;
    EXPECT_EQ(core.calls(bridge::id::set_active_preset), c.clears) << c.what;
    EXPECT_EQ(notified, c.clears) << c.what;  // listeners hear of the clearing
    // The arguments can be read only when a call was made. The call must carry an empty id, so
    // that the core forgets the preset as well as the model.
    if (c.clears) {
      EXPECT_EQ(std::get<0>(core.lastArgs<std::optional<std::string>>(bridge::id::set_active_preset)), std::nullopt);
    }
    EXPECT_TRUE(log.empty()) << c.what;
  }
}

TEST(EnsureActivePreset, AFailureIsLoggedAndTheActivePresetKept) {
  testing::FakeCoreApi core;
  AppStateModel model(core.api());
  model.activePresetId = "a";
  // A list that could not be read does not show that the preset is gone, so it must stay active.
  core.fail(bridge::id::list_presets, bridge::WgError{bridge::WgError::ZaviraInit{"presets unreadable"}});
  Lines log;
  auto done = ensureActivePreset(model, listPresetsForCheck(core.api()), {},
                                 [&](const std::string& l) { log.push_back(l); });
  ASSERT_TRUE(testing::runUntil([&] { return done.ready(); }));
  // The failure ends in the log and not in the future, so whoever waits for the check can go on.
  EXPECT_FALSE(done.failed());
  EXPECT_EQ(model.activePresetId, "a");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("ensureActivePreset failed: ")) << log[0];
}

}  // namespace
}  // namespace vexo::app::shell
