#pragma once
// ProxyManager: the record of every outbound's URL tests (alive flag, the
// last ten delays, test count, network epoch of the latest test) and the
// URL tests themselves, an HTTP/1.1 GET through the outbound with the
// engine's download client. Groups choose members by these records and
// never test by themselves; health checks and the control API test.
//
// Copies share one record table. The table lock is held only to read or
// to write a record, never across a connect.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/http/http_client.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy_manager {

using stream::OutboundHandlerPtr;

inline constexpr std::size_t kMaxHistory = 10;
inline constexpr std::chrono::seconds kDefaultTestTimeout{5};
inline constexpr std::uint8_t kMaxSamples = 3;

// One finished test: its delay (zero when it failed) and when it finished.
struct DelayHistory {
  std::chrono::nanoseconds delay{};
  std::chrono::system_clock::time_point time;
  // {"time": RFC 3339 UTC, "delay": whole milliseconds}
  nlohmann::ordered_json to_json() const;
  bool operator==(const DelayHistory&) const = default;
};

// "2026-01-02T03:04:05.678Z"
std::string utc_text(std::chrono::system_clock::time_point time);

// A successful test: request to response head, and connect + TLS + that.
struct UrlTestDelay {
  std::chrono::nanoseconds delay{};
  std::chrono::nanoseconds overall{};
};
using UrlTestResult = std::expected<UrlTestDelay, std::string>;

// A name's record as the automatic group reads it.
struct Liveness {
  std::optional<std::uint64_t> epoch;
  std::uint64_t tests = 0;
  bool alive = false;
  bool operator==(const Liveness&) const = default;
};
// None: the name has no record, or one without history.
using LivenessEntry = std::optional<Liveness>;

class ProxyManager {
 public:
  // The current network epoch (never below 1).
  using EpochSource = std::function<std::uint64_t()>;
  // The interface tests bind to (the engine's default outbound interface).
  using InterfaceSource = std::function<std::shared_ptr<const session::OutboundInterface>()>;

  // Fails when the download client's TLS settings cannot be built. Without
  // an epoch source the records follow the engine's network-change counter.
  static std::expected<ProxyManager, std::string> create(std::optional<std::uint32_t> routing_mark,
                                                         stream::ResolverPtr resolver, EpochSource epoch = {},
                                                         InterfaceSource iface = {});

  // Same settings, a table of its own: its tests leave this one's records alone.
  ProxyManager isolated() const;

  // The download client the tests go through (it carries the resolver) and
  // the socket mark they set: for other checks that must dial as tests do.
  const http::EngineHTTPClientPtr& download_client() const { return settings_->client; }
  std::optional<std::uint32_t> routing_mark() const { return settings_->routing_mark; }

  // Tests `outbound` with 1 to 3 samples (0 counts as 1) and records the
  // outcome under its name. `timeout` bounds each phase (5 s when none).
  boost::asio::awaitable<UrlTestResult> url_test_sampled(OutboundHandlerPtr outbound, std::string url,
                                                         std::optional<std::chrono::nanoseconds> timeout,
                                                         std::uint8_t samples) const;
  // One sample of each outbound, all at once; results in the given order.
  boost::asio::awaitable<std::vector<UrlTestResult>> check(std::vector<OutboundHandlerPtr> outbounds, std::string url,
                                                           std::optional<std::chrono::nanoseconds> timeout) const;

  // True for a name never tested.
  bool proxy_state(std::string_view name) const;
  // None when not alive or without history.
  std::optional<std::chrono::nanoseconds> last_delay(std::string_view name) const;
  std::vector<DelayHistory> delay_history(std::string_view name) const;
  // Mean delay in milliseconds (failures count as zero).
  std::optional<double> average_delay(std::string_view name) const;
  // Share of failed tests in the history.
  std::optional<double> packet_loss(std::string_view name) const;
  std::vector<LivenessEntry> liveness_snapshot(const std::vector<std::string>& names) const;

 private:
  struct Record {
    std::optional<std::uint64_t> epoch;
    std::deque<DelayHistory> history;
    std::uint64_t tests = 0;
    bool alive = false;
  };
  struct Table {
    mutable std::shared_mutex mutex;
    std::map<std::string, Record, std::less<>> records;
  };
  struct Settings {
    std::optional<std::uint32_t> routing_mark;
    http::EngineHTTPClientPtr client;  // carries the resolver and the trusted roots
    EpochSource epoch;
    InterfaceSource iface;
  };

  ProxyManager(std::shared_ptr<const Settings> settings, std::shared_ptr<Table> table)
      : settings_(std::move(settings)), table_(std::move(table)) {}

  boost::asio::awaitable<UrlTestResult> url_test(const OutboundHandlerPtr& outbound, const std::string& url,
                                                 std::chrono::nanoseconds limit) const;
  void record(const std::string& name, const UrlTestResult& result, std::uint64_t epoch_start, std::uint64_t epoch_end,
              std::chrono::system_clock::time_point finished) const;

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<Table> table_;
};

}  // namespace vexo::engine::proxy_manager
