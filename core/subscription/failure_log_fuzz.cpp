// libFuzzer target: the failure log's redaction over an arbitrary URL,
// device id and message (the first line, the second line and the rest of
// the input). Besides crashes it checks the promise of the line: a URL or
// device id that holds no angle bracket (no part of a placeholder) never
// shows in the redacted message, unless it is a piece of a placeholder's
// word.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/subscription/failure_log.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::subscription;
using vexo::engine::fuzz_support::check;

std::string_view take_line(std::string_view& input) {
  const auto end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

bool hidden(std::string_view text, std::string_view shown) {
  if (text.empty() || text.find_first_of("<>") != std::string_view::npos) return true;
  for (std::string_view word : {"url", "path", "user", "host", "device", "addr"}) {
    if (word.find(text) != std::string_view::npos) return true;
  }
  return shown.find(text) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view url = take_line(input);
  const std::string_view device_id = take_line(input);
  const SubscriptionFailure failure = subscription_failure(WgError::SubscriptionFetch(std::string(input)),
                                                           SubscriptionFailureKind::other, 0);
  const std::string line = record_fetch_failure(FetchPath::direct, failure, url, device_id);
  constexpr std::string_view kPrefix = "subscription fetch failed: path=direct kind=other: ";
  check(line.starts_with(kPrefix));
  const std::string_view shown = std::string_view(line).substr(kPrefix.size());
  check(hidden(url, shown));
  check(hidden(device_id, shown));
  return 0;
}
