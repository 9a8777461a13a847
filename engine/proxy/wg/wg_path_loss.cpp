#include "engine/proxy/wg/wg_path_loss.hpp"

#include <fmt/format.h>

#include "base/encoding/byte_order.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");

constexpr std::chrono::seconds kWindow{10};
constexpr std::uint64_t kLeastSentForReport = 200;
constexpr std::uint64_t kLostWorthTelling = 9;
constexpr double kPercentWorthTelling = 1.0;

}  // namespace

std::optional<PathLossReport> track_path_packet(PathLossTracker& t, std::uint32_t receiver_index, std::uint64_t counter,
                                                std::chrono::nanoseconds now) {
  PathLossTracker::Slot* slot = nullptr;
  for (auto& s : t.slots) {
    if (s.in_use && s.receiver_index == receiver_index) slot = &s;
  }
  if (slot) {
    if (counter > slot->highest) {
      t.sent += counter - slot->highest;
      slot->highest = counter;
    } else {
      ++t.reordered;
    }
  } else {
    t.slots[1] = t.slots[0];
    t.slots[0] = {true, receiver_index, counter};
    ++t.sent;
  }
  ++t.received;

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - t.window_start);
  if (seconds < kWindow) return std::nullopt;
  const PathLossReport report{t.sent, t.received, t.reordered, static_cast<std::uint64_t>(seconds.count())};
  t.sent = t.reordered = t.received = 0;
  t.window_start = now;
  if (report.sent < kLeastSentForReport) return std::nullopt;
  return report;
}

std::optional<std::uint32_t> transport_receiver_index(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 8) return std::nullopt;
  return encoding::load_le<std::uint32_t>(datagram.data() + 4);
}

std::optional<PathLossReport> track_path_datagram(PathLossTracker& tracker, std::span<const std::uint8_t> datagram,
                                                  std::chrono::nanoseconds now) {
  if (datagram.size() < 16) return std::nullopt;
  return track_path_packet(tracker, *transport_receiver_index(datagram),
                           encoding::load_le<std::uint64_t>(datagram.data() + 8), now);
}

void report_path_loss(std::string_view endpoint, const PathLossReport& r) {
  const std::uint64_t lost = r.sent > r.received ? r.sent - r.received : 0;
  const double percent = r.sent == 0 ? 0.0 : static_cast<double>(lost) * 100.0 / static_cast<double>(r.sent);
  if (lost > kLostWorthTelling && percent >= kPercentWorthTelling) {
    kLog.info(fmt::format("[wg-path-loss] {:.1f}% of the packets the server sent in the last {} s never reached "
                          "this client ({} of {}, {} out of order); TCP through the tunnel slows down sharply at "
                          "this loss",
                          percent, r.seconds, lost, r.sent, r.reordered),
              {{"endpoint", endpoint}});
  } else if (kLog.enabled(log::Level::Debug)) {
    kLog.debug(fmt::format("WG path: {:.2f}% of the server's packets lost in the last {} s ({} of {}, {} out of order)",
                           percent, r.seconds, lost, r.sent, r.reordered),
               {{"endpoint", endpoint}});
  }
}

}  // namespace vexo::engine::proxy::wg
