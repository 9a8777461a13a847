#include "engine/proxy/wg/wg_path_loss.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kStart = 7s;
constexpr std::string_view kEndpoint = "203.0.113.7:51820";

TEST(PathLoss, CountsTheCountersOfTwoSessions) {
  PathLossTracker t(kStart);
  const struct {
    std::uint32_t index;
    std::uint64_t counter;
    std::uint64_t sent, reordered;
  } steps[] = {
      {0xA, 0, 1, 0},                                     // a new session counts its first packet
      {0xA, 1, 2, 0},  {0xA, 4, 5, 0},                    // 2 and 3 lost, so far
      {0xA, 3, 5, 1},                                     // ... or late
      {0xA, 4, 5, 2},                                     // a repeat is out of order too
      {0xB, 10, 6, 2},                                    // rekey: B is the newest, A stays in slot 1
      {0xA, 5, 7, 2},  {0xB, 12, 9, 2}, {0xC, 0, 10, 2},  // a third session pushes A out
      {0xA, 6, 11, 2},                                    // ... so A starts over as new
  };
  std::uint64_t received = 0;
  for (const auto& s : steps) {
    EXPECT_FALSE(track_path_packet(t, s.index, s.counter, kStart));
    ++received;
    EXPECT_EQ(t.sent, s.sent) << s.index << "/" << s.counter;
    EXPECT_EQ(t.reordered, s.reordered) << s.index << "/" << s.counter;
    EXPECT_EQ(t.received, received);
  }
  EXPECT_EQ(t.slots[0].receiver_index, 0xAu);
  EXPECT_EQ(t.slots[1].receiver_index, 0xCu);
}

// 300 counters advanced and 290 packets received; the last one 10 s in.
std::optional<PathLossReport> lossy_window(PathLossTracker& t) {
  std::optional<PathLossReport> report;
  for (std::uint64_t c = 0; c < 300; ++c) {
    if (c % 30 == 15) continue;
    report = track_path_packet(t, 0x1234, c, c == 299 ? kStart + 10s : kStart);
    if (c < 299) {
      EXPECT_FALSE(report);
    }
  }
  return report;
}

TEST(PathLoss, ReportsAWindowOfTenSeconds) {
  PathLossTracker t(kStart);
  const auto report = lossy_window(t);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (PathLossReport{300, 290, 0, 10}));
  EXPECT_EQ(t.sent + t.received + t.reordered, 0u);
  EXPECT_EQ(t.window_start, kStart + 10s);
  EXPECT_EQ(t.slots[0].highest, 299u);  // the session carries over

  log::CaptureSink sink;
  report_path_loss(kEndpoint, *report);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message,
            "[wg-path-loss] 3.3% of the packets the server sent in the last 10 s never reached this client (10 of "
            "300, 0 out of order); TCP through the tunnel slows down sharply at this loss");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].value, kEndpoint);
}

TEST(PathLoss, AQuietWindowGivesNoReportAndStartsOver) {
  PathLossTracker t(kStart);
  for (std::uint64_t c = 0; c < 149; ++c) EXPECT_FALSE(track_path_packet(t, 1, c, kStart + 9s));
  EXPECT_FALSE(track_path_packet(t, 1, 149, kStart + 10s));
  EXPECT_EQ(t.sent + t.received + t.reordered, 0u);
  EXPECT_EQ(t.window_start, kStart + 10s);
}

TEST(PathLoss, SmallLossIsOnlyADebugLine) {
  const struct {
    PathLossReport report;
    const char* message;
  } cases[] = {
      // 9 lost is too few however high the share
      {{300, 291, 1, 10}, "WG path: 3.00% of the server's packets lost in the last 10 s (9 of 300, 1 out of order)"},
      // below 1 %
      {{2000, 1981, 0, 11},
       "WG path: 0.95% of the server's packets lost in the last 11 s (19 of 2000, 0 out of order)"},
      // more arrived than were counted (repeats)
      {{200, 205, 5, 10}, "WG path: 0.00% of the server's packets lost in the last 10 s (0 of 200, 5 out of order)"},
  };
  log::set_filter("vexo_wg_core=debug");
  for (const auto& c : cases) {
    log::CaptureSink sink;
    report_path_loss(kEndpoint, c.report);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].message, c.message);
  }
  log::set_filter("info");
}

TEST(PathLoss, ReadsIndexAndCounterLittleEndian) {
  PathLossTracker t(kStart);
  std::vector<std::uint8_t> datagram = {4, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x02, 0x01, 0, 0, 0, 0, 0, 0x01};
  EXPECT_FALSE(track_path_datagram(t, std::span(datagram).first(15), kStart));
  EXPECT_EQ(t.received, 0u);
  EXPECT_FALSE(track_path_datagram(t, datagram, kStart));
  EXPECT_EQ(t.slots[0].receiver_index, 0x12345678u);
  EXPECT_EQ(t.slots[0].highest, 0x0100000000000102u);
  EXPECT_EQ(transport_receiver_index(datagram), 0x12345678u);
  EXPECT_EQ(transport_receiver_index(std::span(datagram).first(7)), std::nullopt);
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
