// Region detection: local signals first, the trace only when allowed and no
// tunnel is busy, the address looked up once the database has loaded, and
// every failure an `unknown` with its log line.

#include "app/routing/region_detector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/manual_clock.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

#include <QTemporaryDir>

namespace vexo::app::routing {
namespace {

using namespace std::chrono_literals;
using Text = std::optional<std::string>;

using tunnels::action_testing::answered;

struct DetectorRig {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<std::string> lines;
  std::optional<DeviceRegionSignals> device;
  std::vector<std::string> locales{"DE"};
  bool busy = false;
  bool busyAfterTrace = false;
  int traces = 0;
  Text traceText = "fl=1\nip=203.0.113.7\nts=1";
  std::exception_ptr traceError;
  bridge::Promise<void> loaded;
  bool loadedAtOnce = true;
  Text country = "DE";
  std::vector<std::string> looked;

  RegionDetector make() {
    if (loadedAtOnce) loaded.set_value();
    RegionDetector::Operations ops;
    ops.deviceSignals = [this] { return answered(device); };
    ops.preferredLocaleTerritories = [this] { return locales; };
    ops.tunnelBusy = [this] { return busy; };
    ops.fetchTrace = [this]() -> bridge::Future<Text> {
      ++traces;
      if (busyAfterTrace) busy = true;
      if (traceError) {
        bridge::Promise<Text> p;
        p.set_error(traceError);
        return p.future();
      }
      return answered(traceText);
    };
    ops.databaseLoaded = [this] { return loaded.future(); };
    ops.lookupCountry = [this](const std::string& address) {
      looked.push_back(address);
      return country;
    };
    return RegionDetector(std::move(ops), clock, [this](const std::string& l) { lines.push_back(l); });
  }
};

RegionAnswer answerOf(const bridge::Future<RegionAnswer>& f) {
  EXPECT_TRUE(f.ready());
  return f.ready() ? f.get() : RegionAnswer::unknown;
}

TEST(RegionDetector, LocalSignalsAnswerWithoutTheNetwork) {
  const struct {
    const char* what;
    std::optional<DeviceRegionSignals> device;
    std::vector<std::string> locales;
    RegionAnswer answer;
  } cases[] = {
      {"a locale in Russia", std::nullopt, {"DE", "RU"}, RegionAnswer::yes},
      {"lower-case ru", std::nullopt, {"ru"}, RegionAnswer::yes},
      {"a language without a region", std::nullopt, {""}, RegionAnswer::unknown},
      {"the primary country", DeviceRegionSignals{" RU ", std::nullopt, std::nullopt}, {}, RegionAnswer::yes},
      {"the secondary country", DeviceRegionSignals{"DE", "ru", std::nullopt}, {}, RegionAnswer::yes},
      {"a Russian time zone", DeviceRegionSignals{std::nullopt, std::nullopt, "Asia/Omsk"}, {}, RegionAnswer::yes},
      {"the primary country decides",
       DeviceRegionSignals{"DE", std::nullopt, std::nullopt},
       {"RU"},
       RegionAnswer::unknown},
      {"a blank primary leaves it to the locales",
       DeviceRegionSignals{" ", std::nullopt, std::nullopt},
       {"RU"},
       RegionAnswer::yes},
  };
  for (const auto& c : cases) {
    DetectorRig rig;
    rig.device = c.device;
    rig.locales = c.locales;
    const auto detector = rig.make();
    EXPECT_EQ(answerOf(detector.detect(false)), c.answer) << c.what;
    EXPECT_EQ(rig.traces, 0) << c.what;
    EXPECT_TRUE(rig.lines.empty()) << c.what;
  }
}

TEST(RegionDetector, TheTraceAddressIsLookedUpInTheDatabase) {
  const struct {
    Text country;
    RegionAnswer answer;
    const char* line;
  } cases[] = {
      {" ru ", RegionAnswer::yes, nullptr},
      {"UA", RegionAnswer::no, nullptr},
      {"", RegionAnswer::unknown,
       "region: the country database gave no country for the address (not loaded, or no entry)"},
      {std::nullopt, RegionAnswer::unknown,
       "region: the country database gave no country for the address (not loaded, or no entry)"},
  };
  for (const auto& c : cases) {
    DetectorRig rig;
    rig.country = c.country;
    const auto detector = rig.make();
    EXPECT_EQ(answerOf(detector.detect()), c.answer);
    EXPECT_EQ(rig.looked, std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(rig.lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

TEST(RegionDetector, ABusyTunnelSkipsOrDiscardsTheTrace) {
  DetectorRig before;
  before.busy = true;
  EXPECT_EQ(answerOf(before.make().detect()), RegionAnswer::unknown);
  EXPECT_EQ(before.traces, 0);
  EXPECT_EQ(before.lines,
            std::vector<std::string>{"region: a tunnel is up or on its way; the address check is skipped"});

  DetectorRig during;
  during.busyAfterTrace = true;
  EXPECT_EQ(answerOf(during.make().detect()), RegionAnswer::unknown);
  EXPECT_TRUE(during.looked.empty());
  EXPECT_EQ(during.lines,
            std::vector<std::string>{"region: a tunnel came up during the trace; its answer is not used"});
}

TEST(RegionDetector, TraceFailuresAreNamedByKind) {
  const struct {
    std::exception_ptr error;
    const char* line;
  } cases[] = {
      {std::make_exception_ptr(TraceTimeout("t")), "region: the trace failed: timed out"},
      {std::make_exception_ptr(TraceTlsError("t")), "region: the trace failed: tls error"},
      {std::make_exception_ptr(TraceNetworkError("t")), "region: the trace failed: network error"},
      {std::make_exception_ptr(std::logic_error("t")), "region: the trace failed: failed (logic_error)"},
  };
  for (const auto& c : cases) {
    DetectorRig rig;
    rig.traceError = c.error;
    EXPECT_EQ(answerOf(rig.make().trace()), RegionAnswer::unknown);
    EXPECT_EQ(rig.lines, std::vector<std::string>{c.line});
  }
}

TEST(RegionDetector, ATraceThatNeverAnswersEndsAfterFiveSeconds) {
  DetectorRig rig;
  bridge::Promise<Text> never;
  RegionDetector::Operations ops;
  ops.fetchTrace = [never] { return never.future(); };
  RegionDetector detector(std::move(ops), rig.clock, [&](const std::string& l) { rig.lines.push_back(l); });
  auto answer = detector.trace();
  rig.clock->advance(4999ms);
  EXPECT_FALSE(answer.ready());
  rig.clock->advance(1ms);
  EXPECT_EQ(answerOf(answer), RegionAnswer::unknown);
  EXPECT_EQ(rig.lines, std::vector<std::string>{"region: the trace failed: timed out"});
}

TEST(RegionDetector, TheDatabaseIsWaitedForAtMostThreeSeconds) {
  DetectorRig late;
  late.loadedAtOnce = false;
  const auto waiting = late.make();
  auto answer = waiting.trace();
  late.clock->advance(2s);
  EXPECT_FALSE(answer.ready());
  late.loaded.set_value();
  EXPECT_EQ(answerOf(answer), RegionAnswer::no);

  DetectorRig never;
  never.loadedAtOnce = false;
  const auto giving = never.make();
  auto unknown = giving.trace();
  never.clock->advance(3s);
  EXPECT_EQ(answerOf(unknown), RegionAnswer::unknown);
  EXPECT_TRUE(never.looked.empty());
  ASSERT_EQ(never.lines.size(), 1u);
  EXPECT_TRUE(never.lines[0].starts_with("region: the country database is not loaded (")) << never.lines[0];
}

TEST(RegionDetector, ATraceWithoutAUsableAddressAnswersUnknown) {
  for (const Text& text : {Text("fl=1\nts=2"), Text("ip=not-an-address"), Text("ip="), Text(std::nullopt)}) {
    DetectorRig rig;
    rig.traceText = text;
    EXPECT_EQ(answerOf(rig.make().trace()), RegionAnswer::unknown);
    EXPECT_EQ(rig.lines, std::vector<std::string>{"region: the trace gave no address"});
  }
}

TEST(ParseTraceAddress, TheFirstIpLineTrimmedWhenItIsAnAddress) {
  const struct {
    Text text;
    Text address;
  } cases[] = {
      {"h=x\r\nip=  198.51.100.4 \r\nts=1", "198.51.100.4"},
      {"ip=2001:db8::1", "2001:db8::1"},
      {"a=b\rip=192.0.2.1", "192.0.2.1"},
      {"ip=bad\nip=192.0.2.1", std::nullopt},  // later lines are not looked at
      {"xip=192.0.2.1", std::nullopt},
      {"ip=192.0.2.256", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTraceAddress(c.text), c.address) << c.text.value_or("<none>");
}

TEST(RegionCodes, RetiredTerritoriesAndRussianZones) {
  EXPECT_EQ(currentTerritoryCode("bu"), "MM");
  EXPECT_EQ(currentTerritoryCode("ZR"), "CD");
  EXPECT_EQ(currentTerritoryCode("Ru"), "RU");
  EXPECT_EQ(currentTerritoryCode(""), std::nullopt);
  EXPECT_TRUE(isRussianTimeZone("Europe/Moscow"));
  EXPECT_TRUE(isRussianTimeZone("W-SU"));
  EXPECT_FALSE(isRussianTimeZone("Europe/Berlin"));
}

TEST(RegionDetector, TheProgramsDetectorSkipsTheTraceWhileATunnelIsUp) {
  testing::ensureQtApp();
  QTemporaryDir dir;
  tunnels::control_testing::ControllerRig r{dir.path().toStdString()};
  std::vector<std::string> lines;
  int loads = 0;
  const auto detector = makeRegionDetector(
      r.core.api(), r.controller,
      [&loads] {
        ++loads;
        bridge::Promise<void> loaded;
        loaded.set_value();
        return loaded.future();
      },
      r.clock, [&](const std::string& l) { lines.push_back(l); });
  r.connectSaved("a");
  auto answer = detector.detect();
  ASSERT_TRUE(testing::runUntil([&] { return answer.ready(); }));
  // A machine whose locale says Russia answers yes before any busy test.
  if (answer.get() == RegionAnswer::yes) GTEST_SKIP() << "this machine's locale names Russia";
  EXPECT_EQ(answer.get(), RegionAnswer::unknown);
  EXPECT_EQ(lines, std::vector<std::string>{"region: a tunnel is up or on its way; the address check is skipped"});
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(r.core.calls(bridge::id::geo_lookup_country), 0);
}

}  // namespace
}  // namespace vexo::app::routing
