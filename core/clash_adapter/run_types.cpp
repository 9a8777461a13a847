/*
 * Builds the event and refresh queues, the set-once instants, the traffic figures and the
 * controller endpoint that one engine run shares. Tasks push through the helpers, which ignore a
 * null channel, while the traffic cell is read and written through atomics without a lock.
 */
#include "core/clash_adapter/run_types.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "engine/app/api/records/controller_secret.hpp"
#include "platform/secure_random.hpp"

namespace vexo::core::clash_adapter {

EventChannel make_event_channel(const boost::asio::any_io_executor& ex) {
  return std::make_shared<EventQueue>(ex, std::numeric_limits<std::size_t>::max());
}

void send_event(const EventChannel& events, ZaviraEvent event) {
  if (events) events->try_push(event);
}

RefreshChannel make_refresh_channel(const boost::asio::any_io_executor& ex) {
  return std::make_shared<RefreshQueue>(ex, std::numeric_limits<std::size_t>::max());
}

void request_refresh(const RefreshChannel& refresh, std::uint8_t reason) {
  if (refresh) refresh->try_push(reason);
}

bool SetOnceInstant::set(Clock::time_point at) {
  // Only the caller that still finds kUnset stores its ticks, so of two racing setters one gets
  // false and the first instant stays.
  std::int64_t expected = kUnset;
  return ticks_.compare_exchange_strong(expected, at.time_since_epoch().count());
}

std::optional<SetOnceInstant::Clock::time_point> SetOnceInstant::get() const {
  const std::int64_t ticks = ticks_.load();
  if (ticks == kUnset) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

ZaviraStats traffic_stats(const TrafficCell& cell) {
  ZaviraStats stats;
  // The totals are loaded one after the other, so a concurrent update can leave them from
  // different frames.
  stats.rx_bytes = cell.download_total.load();
  stats.tx_bytes = cell.upload_total.load();
  if (auto first = cell.first_traffic_at.get()) {
    const auto now = SetOnceInstant::Clock::now();
    // A first instant later than now would give a negative count that wraps to a huge unsigned
    // value, hence 0; 2.9 s counts as 2.
    stats.last_active_secs = now < *first ? 0
                                          : static_cast<std::uint64_t>(
                                                std::chrono::duration_cast<std::chrono::seconds>(now - *first).count());
  }
  return stats;
}

void report_zavira_error(const EventChannel& events, const FailureFlag& failure, std::string text) {
  // The flag goes up before the event, so whoever receives the error already finds it set.
  if (failure) failure->store(true);
  send_event(events, RunError{std::move(text)});
}

std::string controller_pipe_path(std::string_view token) {
  return fmt::format("\\\\.\\pipe\\vexo-clash-{}-{}", ::getpid(), token);
}

ControllerEndpoint new_controller_endpoint() {
  std::array<std::uint8_t, 4> token{};
  platform::fill_secure_random(token);
  // First byte highest: 00 00 01 ab becomes 0x1ab, padded to "000001ab".
  const std::uint32_t value = (std::uint32_t{token[0]} << 24) | (std::uint32_t{token[1]} << 16) |
                              (std::uint32_t{token[2]} << 8) | std::uint32_t{token[3]};
  return ControllerEndpoint{controller_pipe_path(fmt::format("{:08x}", value)), records::controller_secret()};
}

}  // namespace vexo::core::clash_adapter
