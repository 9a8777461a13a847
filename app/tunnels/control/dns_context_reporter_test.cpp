// The DNS context reporter: both reads at once, each limited to a second on
// the injected clock, the one region read shared by later reports, and no
// failure reaching the connect.

#include "app/tunnels/control/dns_context_reporter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/manual_clock.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "platform/user_region.hpp"

namespace vexo::app::tunnels {
namespace {

using Region = std::optional<std::string>;
using namespace std::chrono_literals;

struct ReporterRig {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<std::string> lines;
  std::vector<std::string> handed;
  std::vector<bridge::Promise<Region>> regionReads;
  bool handFails = false;

  DnsContextReporter make() {
    DnsContextReporter::Readers readers;
    readers.region = [this] {
      regionReads.emplace_back();
      return regionReads.back().future();
    };
    readers.network = [] {
      bridge::Promise<Region> none;
      none.set_value(std::nullopt);
      return none.future();
    };
    readers.hand = [this](const std::string& region, const Region&) {
      handed.push_back(region);
      bridge::Promise<void> done;
      if (handFails) {
        done.set_error(std::make_exception_ptr(std::runtime_error("refused")));
      } else {
        done.set_value();
      }
      return done.future();
    };
    return DnsContextReporter(std::move(readers), clock, [this](const std::string& l) { lines.push_back(l); });
  }
};

TEST(DnsContextReporter, ASlowRegionReadGoesOnWithoutItThenTheNextReportSendsTheCode) {
  ReporterRig rig;
  const auto reporter = rig.make();
  auto first = reporter.report();
  EXPECT_FALSE(first.ready());
  rig.clock->advance(999ms);
  EXPECT_FALSE(first.ready());
  rig.clock->advance(1ms);
  ASSERT_TRUE(first.ready());
  EXPECT_FALSE(first.failed());
  EXPECT_EQ(rig.handed, std::vector<std::string>{""});
  EXPECT_EQ(rig.lines, std::vector<std::string>{"dns context: the region read is slow; going without it"});

  rig.regionReads.at(0).set_value("DE");  // Windows answers late
  auto second = reporter.report();
  ASSERT_TRUE(second.ready());  // the same read, already settled
  EXPECT_EQ(rig.regionReads.size(), 1u);
  EXPECT_EQ(rig.handed, (std::vector<std::string>{"", "DE"}));
  auto third = reporter.report();
  EXPECT_EQ(rig.regionReads.size(), 1u);  // read once per process
  EXPECT_EQ(rig.handed.back(), "DE");
}

TEST(DnsContextReporter, AFailedRegionReadIsTriedAgainByTheNextReport) {
  ReporterRig rig;
  const auto reporter = rig.make();
  auto first = reporter.report();
  rig.regionReads.at(0).set_error(std::make_exception_ptr(std::runtime_error("no")));
  ASSERT_TRUE(first.ready());
  EXPECT_FALSE(first.failed());
  EXPECT_EQ(rig.handed, std::vector<std::string>{""});
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_TRUE(rig.lines[0].starts_with("dns context: the region read failed (")) << rig.lines[0];

  auto second = reporter.report();
  ASSERT_EQ(rig.regionReads.size(), 2u);
  rig.regionReads.at(1).set_value(std::nullopt);  // no region: the empty text
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(rig.handed, (std::vector<std::string>{"", ""}));
}

TEST(DnsContextReporter, ACoreThatRejectsTheContextOnlyLeavesALogLine) {
  ReporterRig rig;
  rig.handFails = true;
  const auto reporter = rig.make();
  auto report = reporter.report();
  rig.regionReads.at(0).set_value("RU");
  ASSERT_TRUE(report.ready());
  EXPECT_FALSE(report.failed());
  EXPECT_EQ(rig.handed, std::vector<std::string>{"RU"});
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_TRUE(rig.lines[0].starts_with("dns context: not handed to the core (")) << rig.lines[0];
}

TEST(DnsContextReporter, ASlowNetworkReadCountsAsNone) {
  ReporterRig rig;
  bridge::Promise<Region> never;
  DnsContextReporter::Readers readers;
  readers.network = [never] { return never.future(); };
  DnsContextReporter reporter(std::move(readers), rig.clock, [&](const std::string& l) { rig.lines.push_back(l); });
  auto network = reporter.readNetwork();
  rig.clock->advance(1s);
  ASSERT_TRUE(network.ready());
  EXPECT_EQ(network.get(), std::nullopt);
  EXPECT_EQ(rig.lines, std::vector<std::string>{"dns context: the network read failed (timed out)"});
}

struct FixedRegion final : platform::UserRegion {
  Region code;
  bool fails = false;
  Region region_code() override {
    if (fails) throw std::runtime_error("unreadable");
    return code;
  }
};

TEST(SystemRegionCode, OnlyTwoLettersAToZComeOutInUpperCase) {
  const struct {
    Region raw;
    Region code;
  } cases[] = {{"de", "DE"},         {"  ru ", "RU"},    {"RUS", std::nullopt},        {"R1", std::nullopt},
               {"r1", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {"\xc3\xa9u", std::nullopt}};
  auto region = std::make_shared<FixedRegion>();
  platform::set_user_region(region);
  for (const auto& c : cases) {
    region->code = c.raw;
    EXPECT_EQ(systemRegionCode(), c.code) << c.raw.value_or("<none>");
  }
  region->fails = true;
  std::vector<std::string> lines;
  EXPECT_EQ(systemRegionCode([&](const std::string& l) { lines.push_back(l); }), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("region: the system region code could not be read (")) << lines[0];
  platform::set_user_region(nullptr);
}

}  // namespace
}  // namespace vexo::app::tunnels
