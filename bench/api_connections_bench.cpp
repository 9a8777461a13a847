// The "/connections" stream's frame with 10,000 tracked connections: CPU
// time and bytes per update. The stream sends one update per second per
// client, so "core_share_at_1Hz" is the part of one core a client costs.
//
// The frame is built as the stream builds it (connections_frame): the
// statistics manager's snapshot, taken under its table's lock, then the
// JSON text. "snapshot_only" is the locked part alone, which is how long a
// new or ending connection may wait behind a frame.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>
#include <vector>

#include "engine/app/api/handlers/connection_routes.hpp"
#include "engine/app/dispatcher/statistics_manager.hpp"

namespace {

using namespace vexo::engine;

constexpr int kConnections = 10'000;

struct Table {
  std::shared_ptr<dispatcher::StatisticsManager> statistics = dispatcher::StatisticsManager::create();
  std::vector<dispatcher::ConnectionTrackerPtr> trackers;
  std::vector<dispatcher::CloseReceiver> receivers;

  Table() {
    trackers.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      session::Session s;
      s.source = {boost::asio::ip::make_address(fmt::format("192.168.{}.{}", i / 250, i % 250 + 1)),
                  static_cast<std::uint16_t>(40000 + i % 20000)};
      s.destination = *session::SocksAddr::domain(fmt::format("host-{}.cdn.example.com", i), 443);
      s.resolved_ip = boost::asio::ip::make_address(fmt::format("203.0.{}.{}", i / 250 % 256, i % 250 + 1));
      auto chain = std::make_shared<stream::OutboundChain>("server-frankfurt-1");
      chain->append("PROXY");
      auto tracker = statistics->new_tracker(s, dispatcher::MatchedRule{"DomainSuffix", "example.com"}, chain);
      statistics->count_upload(*tracker, 1500u * static_cast<std::uint64_t>(i));
      statistics->count_download(*tracker, 90000u * static_cast<std::uint64_t>(i));
      auto [sender, receiver] = dispatcher::make_close_signal();
      statistics->track(tracker, std::move(sender));
      trackers.push_back(std::move(tracker));
      receivers.push_back(std::move(receiver));
    }
  }
};

Table& table() {
  static Table t;
  return t;
}

void BM_ConnectionsFrame(benchmark::State& state) {
  const auto& statistics = *table().statistics;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = api::connections_frame(statistics);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["bytes_per_update"] = static_cast<double>(bytes);
  state.counters["bytes_per_connection"] = static_cast<double>(bytes) / kConnections;
  // Seconds of CPU per update, at one update per second.
  state.counters["core_share_at_1Hz"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConnectionsFrame)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnly(benchmark::State& state) {
  const auto& statistics = *table().statistics;
  for (auto _ : state) {
    auto snapshot = statistics.statistics_snapshot();
    benchmark::DoNotOptimize(snapshot.connections.data());
  }
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);

}  // namespace
