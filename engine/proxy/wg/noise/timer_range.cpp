#include "engine/proxy/wg/noise/timer_range.hpp"

#include <charconv>

#include "base/encoding/text.hpp"

namespace vexo::engine::proxy::wg::noise {

namespace {

std::optional<std::uint32_t> number(std::string_view text) {
  text = encoding::trim_white_space(text);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TimerRange> read_timer_range(std::string_view text) {
  TimerRange range;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto lo = number(text.substr(0, dash));
    auto hi = number(text.substr(dash + 1));
    if (!lo || !hi) return std::nullopt;
    range = {*lo, *hi};
  } else {
    auto n = number(text);
    if (!n) return std::nullopt;
    range = {*n, *n};
  }
  if (range.hi < range.lo || (range.lo == 0 && range.hi == 0)) return std::nullopt;
  return range;
}

}  // namespace vexo::engine::proxy::wg::noise
