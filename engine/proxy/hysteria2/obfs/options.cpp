#include "engine/proxy/hysteria2/obfs/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>

#include "base/encoding/text.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

namespace {

// Decimal digits only: from_chars takes no sign or space for unsigned.
std::optional<std::uint64_t> whole_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> parse_hop_interval(std::string_view text) {
  using encoding::trim_white_space;
  const auto bad = [&] { return std::unexpected(fmt::format("hysteria2 bad hop-interval: {}", text)); };
  std::string_view body = trim_white_space(text);
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  if (body.ends_with("ms")) {
    const auto ms = whole_number(trim_white_space(body.substr(0, body.size() - 2)));
    if (!ms || *ms > kMaxMillis) return bad();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
  }
  if (body.ends_with('s')) body.remove_suffix(1);
  const auto secs = whole_number(trim_white_space(body));
  if (!secs || *secs > kMaxMillis / 1000) return bad();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*secs * 1000));
}

std::expected<void, std::string> check_gecko_sizes(std::uint64_t min, std::uint64_t max) {
  if (min == 0) return std::unexpected(std::string("gecko min packet size must be greater than 0"));
  if (max < min) return std::unexpected(fmt::format("gecko min packet size {} exceeds max {}", min, max));
  if (max > kGeckoPacketLimit) {
    return std::unexpected(
        fmt::format("gecko max packet size {} exceeds the {}-byte limit both reference implementations enforce", max,
                    kGeckoPacketLimit));
  }
  return {};
}

}  // namespace vexo::engine::proxy::hysteria2::obfs
