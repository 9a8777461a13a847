/*
 * Checks the failure warning at two levels. The first tests compare the whole text from
 * record_fetch_failure with an expected line. The last one catches what log_fetch_failure sends to
 * the log and checks when an event appears, at which level and target, and that the result comes
 * back unchanged.
 */
#include "core/subscription/failure_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::core::subscription {
namespace {

// The kind is passed apart from the error, so a test can choose the kind word without changing the
// message.
SubscriptionFailure fetch_failure(std::string text, SubscriptionFailureKind kind = SubscriptionFailureKind::other) {
  return subscription_failure(WgError::SubscriptionFetch(std::move(text)), kind, 0);
}

TEST(RecordFetchFailure, HidesEveryPartOfTheSubscription) {
  struct Case {
    std::string url;
    std::string message;
    std::string device_id;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"https://sub.example.com/api/sub?token=abc", "error for url (https://sub.example.com/api/sub?token=abc)", "",
       "error for url (<url>)"},
      {"https://alice:pw@sub.example.com/s", "connect: alice:pw@sub.example.com refused", "",
       "connect: <user>@<host> refused"},
      {"https://sub.example.com/x", "dns: SUB.Example.COM has no address", "", "dns: <host> has no address"},
      {"https://h.example/x", "connect to 1.2.3.4:80.", "", "connect to <addr>."},
      {"https://h.example/x", "via [2001:db8::1]:443, 10.0.0.1; fe80::1: gone", "",
       "via [<addr>]:443, <addr>; <addr>: gone"},
      {"https://h.example/api/v1?token=abc", "GET /api/v1?token=abc failed", "", "GET <path> failed"},
      {"https://h.example/", "GET / failed", "", "GET / failed"},
      {"https://[2001:db8::7]:8443/p", "peer [2001:db8::7] refused", "", "peer <host> refused"},
      {"not a url", "not a url: 1.2.3.4 refused", "", "<url>: <addr> refused"},
      {"https://h.example/s", "x-hwid ABCDEF-0123456789 refused", "ABCDEF-0123456789", "x-hwid <device> refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_fetch_failure(FetchPath::direct, fetch_failure(c.message), c.url, c.device_id),
              "subscription fetch failed: path=direct kind=other: " + c.redacted)
        << c.url << " | " << c.message;
  }
}

// The two words come from different places: past_tunnel prints as "past the tunnel", and the
// status 503 shows both in the kind ("http 503") and in the message ("HTTP 503").
TEST(RecordFetchFailure, NamesThePathAndTheKind) {
  EXPECT_EQ(record_fetch_failure(FetchPath::past_tunnel, failure_from_error(WgError::SubscriptionHttpStatus(503)),
                                 "https://h.example/s"),
            "subscription fetch failed: path=past the tunnel kind=http 503: HTTP 503");
  EXPECT_EQ(record_fetch_failure(FetchPath::direct, fetch_failure("request: x", SubscriptionFailureKind::timeout),
                                 "https://h.example/s"),
            "subscription fetch failed: path=direct kind=timeout: request: x");
}

TEST(LogFetchFailure, WarnsOnceForAFailureOnly) {
  log::CaptureSink sink;
  using Result = std::expected<int, SubscriptionFailure>;
  EXPECT_EQ(log_fetch_failure(Result(7), FetchPath::direct, "https://h.example/s").value(), 7);
  EXPECT_TRUE(sink.events().empty());

  // Only the log line is redacted. The returned failure still names h.example, since callers get
  // the result exactly as it went in.
  auto failed = log_fetch_failure(Result(std::unexpected(fetch_failure("connect: h.example refused"))),
                                  FetchPath::direct, "https://h.example/s");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "connect: h.example refused");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, kLogTarget);
  EXPECT_EQ(events[0].message, "subscription fetch failed: path=direct kind=other: connect: <host> refused");

  // The sink still holds the warning from above, so it is emptied before the final check for no
  // events. The filter then leaves other targets at info but puts the subscription target at
  // error, which turns a warning there off.
  sink.clear();
  ASSERT_EQ(log::set_filter("info,vexo_wg_core::subscription=error"), "");
  log_fetch_failure(fetch_failure("x"), FetchPath::direct, "https://h.example/s");
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace vexo::core::subscription
