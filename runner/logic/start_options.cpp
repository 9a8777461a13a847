#include "runner/logic/start_options.hpp"

#include <limits>
#include <string_view>

#include "runner/logic/deep_link.hpp"
#include "runner/logic/text.hpp"

namespace vexo::runner::logic {
namespace {

constexpr std::string_view kGpuRelaunchPrefix = "--gpu-relaunch=";

bool AnyEquals(const std::vector<std::string>& args, std::string_view option) {
  for (const auto& a : args) {
    if (a == option) return true;
  }
  return false;
}

}  // namespace

std::int32_t ParseAtoi(std::string_view text) {
  std::size_t i = 0;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) value = kLimit;  // saturate; further digits change nothing
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(value >= kLimit ? kLimit - 1 : value);
}

StartOptions ParseStartOptions(const std::vector<std::string>& args) {
  StartOptions o;
  o.arguments.reserve(args.size());
  for (const auto& a : args) o.arguments.push_back(ValidUtf8OrEmpty(a));

  // Options compare whole arguments, byte for byte, case-sensitively.
  const auto& converted = o.arguments;
  o.autostart = AnyEquals(converted, "--autostart");
  o.relaunch = AnyEquals(converted, "--relaunch");
  if (!o.relaunch) o.afterUpdate = AnyEquals(converted, "--after-update");
  o.waitForPrevious = o.relaunch || o.afterUpdate;
  for (const auto& a : converted) {
    if (std::string_view(a).starts_with(kGpuRelaunchPrefix)) {
      o.gpuRelaunchCount = ParseAtoi(std::string_view(a).substr(kGpuRelaunchPrefix.size()));
    }
  }
  o.hidden = o.autostart || AnyEquals(converted, "--hidden");

  // The first raw argument that is a deep link; when it is not valid text it
  // is dropped rather than replaced by a later one.
  for (const auto& a : args) {
    if (IsDeepLink(std::string_view(a))) {
      o.deepLink = ValidUtf8OrEmpty(a);
      break;
    }
  }
  return o;
}

}  // namespace vexo::runner::logic
