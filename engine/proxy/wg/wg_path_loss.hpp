#pragma once
// Loss on the way from the server, read off the WireGuard counters: each
// session's counter advances by one per packet the server sends, so the
// advance over a window against the packets that arrived tells how many
// were lost. One tracker per receive loop, owned by it alone.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vexo::engine::proxy::wg {

struct PathLossReport {
  std::uint64_t sent = 0;  // the counters' advance: packets the server sent
  std::uint64_t received = 0;
  std::uint64_t reordered = 0;
  std::uint64_t seconds = 0;  // whole seconds the window lasted

  bool operator==(const PathLossReport&) const = default;
};

struct PathLossTracker {
  struct Slot {
    bool in_use = false;
    std::uint32_t receiver_index = 0;
    std::uint64_t highest = 0;
  };

  // `now` on the same monotonic clock as the instants given later.
  explicit PathLossTracker(std::chrono::nanoseconds now) : window_start(now) {}

  // Slot 0 holds the newest session, slot 1 the one before (the overlap of
  // a rekey); older ones are forgotten.
  std::array<Slot, 2> slots{};
  std::uint64_t sent = 0;
  std::uint64_t reordered = 0;
  std::uint64_t received = 0;
  std::chrono::nanoseconds window_start;
};

// One transport message the protocol accepted. After a window of 10 s it
// restarts the window and gives a report when the server sent at least 200
// packets in it (fewer say nothing about loss).
std::optional<PathLossReport> track_path_packet(PathLossTracker& tracker, std::uint32_t receiver_index,
                                                std::uint64_t counter, std::chrono::nanoseconds now);

// The little-endian receiver index at bytes 4 to 7 of a transport message
// (what a line about a foreign session names); nothing when shorter.
std::optional<std::uint32_t> transport_receiver_index(std::span<const std::uint8_t> datagram);

// As above, reading the little-endian receiver index (bytes 4 to 7) and
// counter (bytes 8 to 15) of a transport message; nothing for one shorter
// than 16 bytes.
std::optional<PathLossReport> track_path_datagram(PathLossTracker& tracker, std::span<const std::uint8_t> datagram,
                                                  std::chrono::nanoseconds now);

// Logs a window's loss: at info level, tagged "[wg-path-loss]", when it is
// enough to slow TCP down, else at debug level.
void report_path_loss(std::string_view endpoint, const PathLossReport& report);

}  // namespace vexo::engine::proxy::wg
