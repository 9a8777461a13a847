// libFuzzer target: a link list, the display name of each of its lines and
// the format detection of the whole text. Besides crashes it checks that
// every line ends up exactly once (entry, refusal or notice), that entries
// carry their line and a well-formed endpoint key, and that refused names
// are cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/text_filters.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/subscription/format_detection.hpp"
#include "core/subscription/link_list.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core;
using namespace vexo::core::subscription;
using vexo::engine::fuzz_support::check;

bool is_key(std::string_view key) {
  if (key.empty()) return true;
  if (key.size() != 32) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto format = detect_subscription_format(text);
  check(format <= SubscriptionFormat::unknown);

  std::vector<std::string> lines;
  for (std::string_view line : records::trimmed_lines(text)) lines.emplace_back(line);
  for (const std::string& line : lines) (void)link_display_name(line);

  const LinkListResult result = parse_uri_list(lines);
  check(result.entries.size() + result.skipped.size() + result.notices.size() == lines.size());
  for (const SubscriptionEntry& entry : result.entries) {
    check(!entry.proxy_yaml.empty());
    check(is_key(entry.endpoint_key));
    bool listed = false;
    for (const std::string& line : lines) listed = listed || line == entry.link;
    check(listed);
  }
  for (const SkippedEntry& skipped : result.skipped) {
    check(skipped.code == "parse" || skipped.code == "unsupported_scheme");
    check(cut_characters(skipped.name, 60) == skipped.name);
    check(cut_characters(skipped.subject, 60) == skipped.subject);
  }
  return 0;
}
