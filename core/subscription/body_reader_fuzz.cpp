// libFuzzer target: a whole subscription answer from arbitrary bytes. The
// input is "name: value" header lines, a blank line and the body; a first
// line "identity" marks a request that carried a device identity. Besides
// crashes it checks what the UI relies on: a device notice leaves no
// servers, and every group lists only links of the answer's entries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/subscription/subscription_response.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::subscription;
using vexo::engine::fuzz_support::check;

// Engine-YAML entries are proved against the engine's protocols.
const bool kRegistered = (vexo::engine::lib::register_protocols(), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(kRegistered);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool identity_sent = false;
  HeaderList headers;
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line == "identity") {
      identity_sent = true;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  auto read = read_subscription_headers(headers, std::string(input));
  if (!read) return 0;
  const FetchedSubscription got = parse_subscription_response(*read, identity_sent);

  if (got.device_notice != DeviceNotice::none) {
    check(got.entries.empty() && got.skipped.empty() && got.telegram_proxies.empty() && got.groups.empty());
    check(!got.message && !got.routing_profile && got.groups_source == GroupsSource::none);
  }
  check(got.routing_profile == std::nullopt || !got.routing_disabled);
  check(got.groups.empty() == (got.groups_source == GroupsSource::none));
  std::set<std::string_view> links;
  for (const SubscriptionEntry& entry : got.entries) {
    check(!entry.link.empty() && !entry.proxy_yaml.empty());
    links.insert(entry.link);
  }
  if (got.groups_source == GroupsSource::header) {
    check(got.groups.size() <= kHeaderGroupsLimit);
    std::set<std::string_view> ids;
    for (const ServerGroup& group : got.groups) {
      check(ids.insert(group.id).second);
      check(group.members.size() >= 2);
      std::set<std::string_view> members;
      for (const std::string& member : group.members) {
        check(links.contains(member));
        check(members.insert(member).second);
      }
    }
  }
  return 0;
}
