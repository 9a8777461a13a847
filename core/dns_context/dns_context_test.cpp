/*
 * Checks the stored region's clean-up and that a later store replaces the whole context, reading
 * back through the snapshot. Both tests write the same process-wide context, so each stores its
 * own values before reading.
 */
#include "core/dns_context/dns_context.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace vexo::core::dns_context {
namespace {

TEST(DnsContext, RegionTrimmedAndUpperCased) {
  struct Case {
    const char* given;
    const char* kept;
  };
  const Case cases[] = {{"  ru \n", "RU"}, {"Kz", "KZ"}, {"", ""}, {" \t", ""}, {"de-at", "DE-AT"}};
  for (const auto& c : cases) {
    store_dns_context(c.given, std::nullopt);
    EXPECT_EQ(dns_context_snapshot(), (DnsContext{c.kept, std::nullopt})) << c.given;
  }
}

TEST(DnsContext, StoreReplacesAndLogs) {
  // The event is logged at debug level, so the filter is lowered for this one store and then set
  // to info again.
  log::set_filter("debug");
  log::CaptureSink logs;
  const network_dns::NetworkReading pushed{{}, network_dns::NetworkKind::Cellular, true};
  store_dns_context("by", pushed);
  log::set_filter("info");
  EXPECT_EQ(dns_context_snapshot(), (DnsContext{"BY", pushed}));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "DNS context set");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].value, "BY");
  EXPECT_EQ(events[0].fields[1].value, "true");
  // A store without a reading clears the earlier one.
  store_dns_context("ru", std::nullopt);
  EXPECT_EQ(dns_context_snapshot().pushed_reading, std::nullopt);
}

}  // namespace
}  // namespace vexo::core::dns_context
