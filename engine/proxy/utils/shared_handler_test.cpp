#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/proxy/utils/shared_handler.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/utils/connect_test_support.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"

namespace vexo::engine::proxy::utils {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

constexpr std::string_view kWarning =
    "a DNS server is routed to outbound `proxy-x`, which is not loaded (it failed to load — see the error at "
    "startup — or is not defined); rejecting instead of going DIRECT. Repeats at most once a minute.";

struct Fixture {
  ThrottleTable::Clock::time_point now{};
  stream::HandlerMapPtr handlers = std::make_shared<stream::HandlerMap>();
  ThrottleTablePtr throttle = std::make_shared<ThrottleTable>([this] { return now; });
};

std::size_t count(const log::CaptureSink& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.message == message;
  return n;
}

TEST(SharedOutboundHandler, UnloadedNameIsRejectedWithAThrottledWarning) {
  Fixture f;
  SharedOutboundHandler shared("proxy-x", f.handlers, f.throttle);
  EXPECT_EQ(shared.handler_name(), "proxy-x");
  EXPECT_EQ(shared.debug_text(), "SharedOutboundHandler(proxy-x)");
  EXPECT_EQ(shared.outbound_type(), stream::OutboundType::Direct);
  EXPECT_EQ(shared.dialer_proxy_name(), std::nullopt);
  EXPECT_EQ(shared.server_host(), std::nullopt);
  EXPECT_EQ(shared.as_plain_proxy(), nullptr);
  EXPECT_EQ(shared.as_group(), nullptr);

  log::CaptureSink logs;
  session::Session s;
  EXPECT_EQ(run(shared.connect_stream(s, nullptr)).error(), IoError::other("REJECT"));
  ASSERT_EQ(count(logs, kWarning), 1u);
  const auto events = logs.events();
  EXPECT_EQ(events[0].level, log::Level::Warn);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].key, "outbound");
  EXPECT_EQ(events[0].fields[0].value, "proxy-x");

  // Every call looks the name up again; within the minute it stays quiet.
  f.now += 30s;
  EXPECT_EQ(run(shared.connect_datagram(s, nullptr)).error(), IoError::other("REJECT"));
  f.now += 29s + 999ms;
  EXPECT_FALSE(run(shared.support_udp()));
  EXPECT_EQ(count(logs, kWarning), 1u);
  f.now += 1ms;  // 60 s after the first warning
  EXPECT_EQ(run(shared.support_connector()), stream::ConnectorSupport::TcpOnly);
  EXPECT_EQ(count(logs, kWarning), 2u);
}

TEST(SharedOutboundHandler, DirectWorksBeforeAnythingIsLoaded) {
  Fixture f;
  SharedOutboundHandler shared("DIRECT", f.handlers, f.throttle);
  log::CaptureSink logs;
  EXPECT_EQ(shared.resolve_target(), proxy::direct::process_direct());
  EXPECT_TRUE(run(shared.support_udp()));
  EXPECT_EQ(run(shared.support_connector()), stream::ConnectorSupport::All);
  EXPECT_TRUE(logs.events().empty());
}

TEST(SharedOutboundHandler, FindsAnOutboundLoadedLaterAndPassesItsStreamOn) {
  asio::io_context io;  // outlives the streams the map's handler keeps
  Fixture f;
  SharedOutboundHandler shared("proxy-x", f.handlers, f.throttle);
  log::CaptureSink logs;
  EXPECT_EQ(shared.resolve_target(), proxy::direct::process_reject());

  auto target = std::make_shared<PipeHandler>(io.get_executor(), "proxy-x");
  target->udp = true;
  f.handlers->insert(target);
  auto resolver = std::make_shared<FakeResolver>();
  session::Session s;
  s.destination = session::socks_addr_from_host_port("8.8.8.8", 53).value();
  EXPECT_TRUE(run(shared.support_udp()));

  auto stream = run(shared.connect_stream(s, resolver));
  ASSERT_TRUE(stream);
  // The target's stream as it made it: its chain, no name added.
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"proxy-x"}));
  ASSERT_EQ(target->calls, (std::vector<std::string>{"connect_stream"}));
  EXPECT_EQ(target->sessions[0].destination, s.destination);
  EXPECT_EQ(target->last_resolver, resolver);

  // The connector forms are not passed on.
  EXPECT_EQ(run(shared.connect_stream_with_connector(s, resolver, direct::shared_direct_connector())).error(),
            IoError::other("tcp relay not supported for Direct"));
  EXPECT_EQ(target->calls.size(), 1u);
  EXPECT_EQ(count(logs, kWarning), 1u);  // only the lookup before the load
}

TEST(HandlerMap, ReplaceSwapsTheWholeContent) {
  asio::io_context io;
  stream::HandlerMap map;
  auto a = std::make_shared<PipeHandler>(io.get_executor(), "a");
  auto b = std::make_shared<PipeHandler>(io.get_executor(), "b");
  map.insert(a);
  map.insert(std::make_shared<PipeHandler>(io.get_executor(), "a"));  // same name: replaced
  EXPECT_NE(map.get("a"), a);
  map.replace({{"a", a}, {"b", b}});
  EXPECT_EQ(map.get("a"), a);
  EXPECT_EQ(map.get("b"), b);
  EXPECT_EQ(map.get("c"), nullptr);
  EXPECT_EQ(map.names(), (std::vector<std::string>{"a", "b"}));
  map.replace({});
  EXPECT_EQ(map.get("a"), nullptr);
}

TEST(ThrottleTable, OncePerMinutePerName) {
  ThrottleTable::Clock::time_point now{};
  ThrottleTable table([&] { return now; });
  struct Step {
    std::chrono::milliseconds advance;
    std::string_view name;
    bool warns;
  };
  const std::vector<Step> steps{
      {0ms, "a", true},       {0ms, "b", true},        // names are independent
      {59'999ms, "a", false}, {1ms, "a", true},        // 59 whole seconds are quiet, 60 are not
      {30'000ms, "b", true},  {29'999ms, "a", false},  // t = 90 s, then 119.999 s
      {1ms, "a", true},       {29'000ms, "b", false},  // t = 120 s, then 149 s
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].advance;
    EXPECT_EQ(table.try_mark(steps[i].name), steps[i].warns) << "step " << i;
  }
}

TEST(ThrottleTable, LogThrottledNamesWhoAsked) {
  ThrottleTable::Clock::time_point now{};
  ThrottleTable table([&] { return now; });
  log::CaptureSink logs;
  log_throttled(table, "a connection", "gone");
  log_throttled(table, "a download", "gone");  // same table: suppressed
  ThrottleTable other([&] { return now; });
  log_throttled(other, "a download", "gone");
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message.substr(0, 46), "a connection is routed to outbound `gone`, whi");
  EXPECT_EQ(events[1].message.substr(0, 44), "a download is routed to outbound `gone`, whi");
}

}  // namespace
}  // namespace vexo::engine::proxy::utils
