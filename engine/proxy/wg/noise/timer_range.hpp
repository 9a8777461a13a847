#pragma once
// An inclusive range of whole numbers that an AmneziaWG option gives for a
// timer, a padding length or an attempt count; each use draws afresh.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexo::engine::proxy::wg::noise {

struct TimerRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;

  bool operator==(const TimerRange&) const = default;
};

// "lo-hi" or one number n (lo = hi = n); none for a text that does not
// parse, hi below lo, or lo and hi both 0.
std::optional<TimerRange> read_timer_range(std::string_view text);

}  // namespace vexo::engine::proxy::wg::noise
