#include "engine/proxy/openconnect/zavira_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log/log.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// What the timers ask for at each wake-up, in seconds after the link's
// start, until the link is given up or `until` passes.
std::vector<std::string> loop_test_schedule(const ZaviraConfig& config, int until,
                                            std::optional<int> network_change_at = std::nullopt) {
  const LoopInstant start{};
  auto timers = init_link_timers(config, start, kDefaultProbeInterval);
  if (network_change_at) note_network_change(timers, start + Seconds(*network_change_at));
  std::vector<std::string> out;
  for (;;) {
    const auto next = timers.next_wakeup();
    if (!next || *next > start + Seconds(until)) break;
    const auto at = std::chrono::duration_cast<Seconds>(*next - start).count();
    const auto actions = on_timer_wakeup(timers, *next);
    if (actions.network_silent) {
      out.push_back(std::to_string(at) + " silent");
      break;
    }
    if (actions.probes_exhausted) {
      out.push_back(std::to_string(at) + " given up after " + std::to_string(actions.unanswered));
      break;
    }
    if (actions.send_probe) out.push_back(std::to_string(at) + " probe");
    if (actions.send_keepalive) out.push_back(std::to_string(at) + " keepalive");
    if (actions.start_rekey) out.push_back(std::to_string(at) + " rekey");
  }
  return out;
}

TEST(ZaviraLoopTimers, Schedules) {
  struct Case {
    const char* what;
    std::optional<int> dpd, keepalive, rekey;
    int until;
    std::optional<int> network_change_at;
    std::vector<std::string> schedule;
  };
  const Case cases[] = {
      {"a silent gateway with DPD 30",
       30,
       {},
       {},
       500,
       {},
       {"30 probe", "60 probe", "90 probe", "120 given up after 3"}},
      {"keepalive only: no probes", {}, 20, {}, 70, {}, {"20 keepalive", "40 keepalive", "60 keepalive"}},
      {"neither: probes every 30 s", {}, {}, {}, 500, {}, {"30 probe", "60 probe", "90 probe", "120 given up after 3"}},
      {"a network change is given up after 5 s", 30, {}, {}, 500, 10, {"15 silent"}},
      {"rekey once", 1000, {}, 100, 200, {}, {"100 rekey"}},
  };
  for (const auto& c : cases) {
    ZaviraConfig config;
    if (c.dpd) config.dpd = Seconds(*c.dpd);
    if (c.keepalive) config.keepalive = Seconds(*c.keepalive);
    if (c.rekey) config.rekey_time = Seconds(*c.rekey);
    EXPECT_EQ(loop_test_schedule(config, c.until, c.network_change_at), c.schedule) << c.what;
  }
}

TEST(ZaviraLoopTimers, BytesFromTheGatewayResetTheProbes) {
  ZaviraConfig config;
  config.dpd = Seconds(30);
  const LoopInstant start{};
  auto timers = init_link_timers(config, start, kDefaultProbeInterval);
  EXPECT_TRUE(on_timer_wakeup(timers, start + Seconds(30)).send_probe);
  EXPECT_TRUE(on_timer_wakeup(timers, start + Seconds(60)).send_probe);
  note_link_received(timers, start + Seconds(61));
  EXPECT_EQ(timers.unanswered_probes, 0u);
  EXPECT_EQ(timers.next_probe(), start + Seconds(91));
}

// A link whose gateway end the test plays, over a memory stream pair, with
// a real stack on the test's io_context.
struct LoopTestLink {
  explicit LoopTestLink(asio::io_context& io) {
    auto [client, gateway_end] = stream::make_memory_stream_pair(io.get_executor());
    gateway = std::move(gateway_end);
    ZaviraStackOptions options;
    options.address = asio::ip::make_address_v4("10.9.0.2");
    options.mtu = 1300;
    link.stack = build_zavira_stack(io.get_executor(), std::move(options));
    link.established.link.stream = std::shared_ptr<stream::ProxyStream>(std::move(client));
    link.established.config.address = options.address;
    link.established.config.mtu = 1300;
    outbound.name = "lab";
    outbound.counters = counters;
  }

  // Reads until `n` bytes came or the stream ended.
  asio::awaitable<Bytes> gateway_read(std::size_t n) {
    Bytes out;
    Bytes chunk(4096);
    while (out.size() < n) {
      auto got = co_await gateway->read_some(chunk);
      if (!got || *got == 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    co_return out;
  }
  // Takes the frame by value: no temporary lives across the awaits.
  asio::awaitable<void> gateway_write(CstpFrame frame) {
    Bytes bytes;
    encode_cstp_frame(frame, bytes);
    (void)co_await gateway->write(bytes);
    (void)co_await gateway->flush();
  }

  stream::ProxyStreamPtr gateway;
  std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();
  ZaviraLoopOutbound outbound;
  ZaviraLink link;
  stream::StopSignal stop;
};

// An IPv4 packet with a valid header checksum.
Bytes loop_test_ipv4(std::uint8_t protocol, std::array<std::uint8_t, 4> destination, std::size_t payload) {
  Bytes p(20 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = protocol;
  p[12] = 10;
  p[13] = 10;
  p[14] = 0;
  p[15] = 1;
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum);
  p[10] = static_cast<std::uint8_t>(check >> 8);
  p[11] = static_cast<std::uint8_t>(check);
  return p;
}

TEST(ZaviraStackDelivery, DropsWhatTheStackCannotTakeAndCountsEverything) {
  log::set_filter("info,vexo_wg_core::openconnect=trace");
  log::CaptureSink logs;
  asio::io_context io;
  LoopTestLink t(io);
  Bytes ipv6(48, 0);
  ipv6[0] = 0x60;
  ipv6[5] = 8;
  ipv6[6] = 17;
  auto bad_checksum = loop_test_ipv4(17, {10, 9, 0, 2}, 8);
  bad_checksum[10] ^= 0xff;
  struct Case {
    const char* what;
    Bytes packet;
    bool taken;
  };
  const Case cases[] = {
      {"UDP for the tunnel address", loop_test_ipv4(17, {10, 9, 0, 2}, 8), true},
      {"TCP for the tunnel address", loop_test_ipv4(6, {10, 9, 0, 2}, 20), true},
      {"ICMP", loop_test_ipv4(1, {10, 9, 0, 2}, 8), false},
      {"another address", loop_test_ipv4(17, {10, 9, 0, 3}, 8), false},
      {"IPv6", ipv6, false},
      {"a bad header checksum", bad_checksum, false},
      {"empty", {}, false},
  };
  std::uint64_t expected_rx = 0;
  for (const auto& c : cases) {
    logs.clear();
    test_support::run(io, [&]() -> asio::awaitable<bool> {
      co_await deliver_to_stack(*t.link.stack, *t.counters, c.packet);
      co_return true;
    }());
    expected_rx += c.packet.size();
    EXPECT_EQ(t.counters->rx_bytes.load(), expected_rx) << c.what;
    EXPECT_EQ(stack_can_take(c.packet, t.link.stack->address), c.taken) << c.what;
    EXPECT_EQ(logs.contains("corporate tunnel: dropping a packet the stack cannot take"), !c.taken && !c.packet.empty())
        << c.what;
  }
}

TEST(ZaviraLoop, RekeyFailureKeepsTheLinkAndSuccessMovesToTheNewOne) {
  asio::io_context io;
  LoopTestLink t(io);
  t.link.established.config.rekey_time = Seconds(1);
  t.link.established.config.dpd = Seconds(600);
  stream::ProxyStreamPtr new_gateway;
  int requests = 0;
  t.outbound.request = [&]() -> asio::awaitable<std::expected<ZaviraEstablished, ZaviraRequestError>> {
    ++requests;
    if (requests == 1) co_return std::unexpected(ZaviraRequestError{ZaviraRequestError::Kind::Retry, "busy"});
    auto [client, gateway_end] = stream::make_memory_stream_pair(io.get_executor());
    new_gateway = std::move(gateway_end);
    ZaviraEstablished fresh;
    fresh.config = t.link.established.config;
    fresh.link.stream = std::shared_ptr<stream::ProxyStream>(std::move(client));
    co_return fresh;
  };
  auto old_stack = t.link.stack;
  log::set_filter("info,vexo_wg_core::openconnect=debug");
  log::CaptureSink logs;
  Bytes old_rest;
  const auto verdict = test_support::run(io, [&]() -> asio::awaitable<LoopVerdict> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The old link ends without the Disconnect once the rekey succeeded.
          old_rest = co_await t.gateway_read(64);
          CstpFrame terminate{CstpType::Terminate, {}, {}};
          Bytes bytes;
          encode_cstp_frame(terminate, bytes);
          (void)co_await new_gateway->write(bytes);
        },
        asio::detached);
    co_return co_await run_zavira_stack(t.outbound, t.link, t.stop, nullptr);
  }());
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(logs.contains("corporate tunnel lab: rekey failed, keeping the current link: busy"));
  EXPECT_TRUE(logs.contains("corporate tunnel lab: rekeyed"));
  EXPECT_TRUE(old_rest.empty());
  EXPECT_EQ(verdict, (LoopVerdict{LoopVerdictKind::SessionEnded, {}}));
  // Same identity: the stack and its sessions stay.
  EXPECT_EQ(t.link.stack, old_stack);
}

TEST(ZaviraLoop, VerdictsOfTheGatewaysFrames) {
  struct Case {
    const char* what;
    Bytes frames;
    LoopVerdict verdict;
  };
  const Case cases[] = {
      {"terminate ends the session",
       {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x09, 0x00},
       {LoopVerdictKind::SessionEnded, {}}},
      {"disconnect drops the link",
       {0x53, 0x54, 0x46, 0x01, 0x00, 0x01, 0x05, 0x00, 0x02},
       {LoopVerdictKind::LinkDown, {}}},
      {"bad magic drops the link", {0x48, 0x54, 0x54, 0x50}, {LoopVerdictKind::LinkDown, {}}},
      {"unknown, compressed and keepalive frames are skipped, then the end inside a frame",
       {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x06, 0x00, 0x53, 0x54, 0x46, 0x01, 0x00, 0x01,
        0x08, 0x00, 0x01, 0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x07, 0x00, 0x53, 0x54},
       {LoopVerdictKind::LinkDown, {}}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    LoopTestLink t(io);
    const auto verdict = test_support::run(io, [&]() -> asio::awaitable<LoopVerdict> {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            (void)co_await t.gateway->write(c.frames);
            (void)co_await t.gateway->flush();
            (void)co_await t.gateway->shutdown();
          },
          asio::detached);
      co_return co_await run_zavira_stack(t.outbound, t.link, t.stop, nullptr);
    }());
    EXPECT_EQ(verdict, c.verdict) << c.what;
  }
}

TEST(ZaviraLoop, AnswersProbesCountsPacketsAndStopsPolitely) {
  asio::io_context io;
  LoopTestLink t(io);
  Bytes seen_by_gateway;
  Bytes after_stop;
  const auto verdict = test_support::run(io, [&]() -> asio::awaitable<LoopVerdict> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A probe is answered at once.
          CstpFrame probe_frame{CstpType::DpdRequest, {}, {}};
          co_await t.gateway_write(std::move(probe_frame));
          seen_by_gateway = co_await t.gateway_read(8);
          // A UDP packet for the tunnel address reaches the stack; an ICMP
          // one and one for another address are dropped; all are counted.
          for (auto [protocol, last] : {std::pair{17, 2}, std::pair{1, 2}, std::pair{17, 3}}) {
            CstpFrame data{
                CstpType::Data,
                loop_test_ipv4(static_cast<std::uint8_t>(protocol), {10, 9, 0, static_cast<std::uint8_t>(last)}, 8),
                {}};
            co_await t.gateway_write(std::move(data));
          }
          // A packet of the stack goes out as a Data frame.
          auto outgoing = loop_test_ipv4(17, {10, 10, 0, 1}, 12);
          co_await t.link.stack->from_stack->push(std::move(outgoing));
          auto data = co_await t.gateway_read(8 + 32);
          seen_by_gateway.insert(seen_by_gateway.end(), data.begin(), data.end());
          t.stop.cancel();
        },
        asio::detached);
    auto v = co_await run_zavira_stack(t.outbound, t.link, t.stop, nullptr);
    co_await close_link(t.link.established.link.stream, true);
    after_stop = co_await t.gateway_read(64);
    co_return v;
  }());
  EXPECT_EQ(verdict, (LoopVerdict{LoopVerdictKind::Stopped, {}}));
  Bytes expected = {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x04, 0x00, 0x53, 0x54, 0x46, 0x01, 0x00, 0x20, 0x00, 0x00};
  const auto packet = loop_test_ipv4(17, {10, 10, 0, 1}, 12);
  expected.insert(expected.end(), packet.begin(), packet.end());
  EXPECT_EQ(seen_by_gateway, expected);
  EXPECT_EQ(t.counters->rx_bytes.load(), 3u * 28u);
  EXPECT_EQ(t.counters->tx_bytes.load(), 32u);
  // The stop's Disconnect, then the end of the stream.
  EXPECT_EQ(after_stop, (Bytes{0x53, 0x54, 0x46, 0x01, 0x00, 0x01, 0x05, 0x00, 0xB0}));
}

TEST(ZaviraLoop, AReplacedLinkClosesWithoutTheDisconnect) {
  asio::io_context io;
  LoopTestLink t(io);
  const auto rest = test_support::run(io, [&]() -> asio::awaitable<Bytes> {
    co_await close_link(t.link.established.link.stream, false);
    co_return co_await t.gateway_read(64);
  }());
  EXPECT_TRUE(rest.empty());
}

TEST(ZaviraLoop, NetworkChangeProbesTheGateway) {
  asio::io_context io;
  LoopTestLink t(io);
  auto changes = std::make_shared<NetworkChangeQueue>(io.get_executor(), 1);
  Bytes probe;
  const auto verdict = test_support::run(io, [&]() -> asio::awaitable<LoopVerdict> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::uint64_t change = 1;
          changes->try_push(change);
          probe = co_await t.gateway_read(8);
          // The gateway answers, then ends the session.
          CstpFrame answer{CstpType::DpdResponse, {}, {}};
          co_await t.gateway_write(std::move(answer));
          CstpFrame terminate{CstpType::Terminate, {}, {}};
          co_await t.gateway_write(std::move(terminate));
        },
        asio::detached);
    co_return co_await run_zavira_stack(t.outbound, t.link, t.stop, changes);
  }());
  EXPECT_EQ(probe, (Bytes{0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(verdict, (LoopVerdict{LoopVerdictKind::SessionEnded, {}}));
  EXPECT_FALSE(t.link.timers.network_answer_by);
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
