/*
 * Drives AuthFailureLog with a clock that the test moves by hand and reads its warnings back
 * through a CaptureSink, so the quiet time is checked to the millisecond without sleeping. The
 * first test runs one client up to and over the boundary; the second checks how a long user name
 * is shown.
 */
#include "engine/proxy/inbound/auth_failure_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace vexo::engine::proxy::inbound {
namespace {

using namespace std::chrono_literals;

constexpr log::Logger kLog("vexo_wg_core::socks");

std::vector<std::string> warnings(const log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.level == log::Level::Warn) out.push_back(e.message);
  }
  return out;
}

TEST(AuthFailureLog, OneLinePerAddressPerIntervalAndTheNextCountsTheRest) {
  stream::ThrottleTable::Clock::time_point now{};
  // The lambda holds `now` by reference, so each later change to it is the time the next record()
  // sees.
  AuthFailureLog failures([&now] { return now; });
  const auto client = boost::asio::ip::make_address("192.0.2.7");
  // The same client seen through a dual-stack listener.
  const auto mapped = boost::asio::ip::make_address("::ffff:192.0.2.7");
  const auto other = boost::asio::ip::make_address("2001:db8::9");
  log::CaptureSink logs;

  // Even rounds use the IPv4 form, odd ones the mapped form. Round 0 is logged and the rounds at 1
  // to 4 s are held back, which makes four; keyed apart, the two forms would give two lines.
  for (int i = 0; i < 5; ++i) {
    failures.record(kLog, i % 2 == 0 ? client : mapped, "SOCKS5 authentication failed", "alice");
    now += 1s;
  }
  failures.record(kLog, other, "failed to decode proxy authorization header");
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{
                                "SOCKS5 authentication failed from 192.0.2.7 for user: alice",
                                "failed to decode proxy authorization header from 2001:db8::9",
                            }));
  ASSERT_FALSE(logs.events().empty());
  EXPECT_EQ(logs.events()[0].target, "vexo_wg_core::socks");
  // With nothing held back there is no "held_back" field.
  ASSERT_EQ(logs.events()[0].fields.size(), 1u);
  EXPECT_EQ(logs.events()[0].fields[0].key, "client");
  EXPECT_EQ(logs.events()[0].fields[0].value, "192.0.2.7");

  // Still inside the interval of the first line: held back too.
  now = stream::ThrottleTable::Clock::time_point{} + AuthFailureLog::kQuiet - 1ms;
  // At 29.999 s this is the fifth failure held back.
  failures.record(kLog, client, "proxy authentication failed", "bob");
  logs.clear();
  now += 1ms;
  // Exactly 30 s after the first line the address may log again, so the boundary belongs to the
  // new interval. The line break in the name must come out as \x0a, or a client could start a log
  // line of its own.
  failures.record(kLog, client, "proxy authentication failed", "a\nb");
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"proxy authentication failed from 192.0.2.7 for user: a\\x0ab "
                                                     "(5 more since the last line)"});
  ASSERT_EQ(logs.events().size(), 1u);
  ASSERT_EQ(logs.events()[0].fields.size(), 2u);
  EXPECT_EQ(logs.events()[0].fields[1].key, "held_back");
  EXPECT_EQ(logs.events()[0].fields[1].value, "5");
}

TEST(AuthFailureLog, LongUserNamesAreCut) {
  AuthFailureLog failures;
  log::CaptureSink logs;
  failures.record(kLog, boost::asio::ip::make_address("127.0.0.1"), "SOCKS5 authentication failed",
                  std::string(200, 'u'));
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"SOCKS5 authentication failed from 127.0.0.1 for user: " +
                                                     std::string(128, 'u') + "..."});
}

}  // namespace
}  // namespace vexo::engine::proxy::inbound
