// libFuzzer target: the raw YAML reader over arbitrary bytes, each "proxies"
// item through the entry conversion, then the whole engine-YAML reader.
// Besides crashes and hangs it checks what the callers rely on: typing a
// tree never fails and keeps a mapping a mapping, a refusal carries a code
// and a message, and the reader's entries are unique, capped and carry
// the links and configurations the fetch hands on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/subscription/clash_reader.hpp"
#include "core/subscription/entry_conversion.hpp"
#include "core/subscription/raw_yaml.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::subscription;
using vexo::engine::fuzz_support::check;

const bool kRegistered = (vexo::engine::lib::register_protocols(), true);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kRegistered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = read_raw_yaml(text);
  if (root) {
    const RawYaml& document = **root;
    check(raw_entry_to_value(document).is_mapping() == document.is_mapping());
    if (const RawYaml* proxies = raw_get(document, "proxies"); proxies != nullptr && proxies->is_list()) {
      for (const RawNode& item : proxies->items()) {
        const auto converted = clash_entry_to_proxy(*item, "firefox");
        if (converted) {
          check(converted->is_mapping());
        } else {
          check(!converted.error().code.empty() && !converted.error().message.empty());
        }
      }
    }
  } else {
    check(root.error().is_limit() || !root.error().text.empty());
  }

  const ClashRead read = read_clash_subscription(text);
  check(read.entries.size() <= kClashEntryCap);
  std::set<std::string_view> links;
  for (const SubscriptionEntry& entry : read.entries) {
    check(entry.link.starts_with("clash-yaml://"));
    check(links.insert(entry.link).second);
    check(!entry.proxy_yaml.empty() && entry.endpoint_key.size() == 32);
  }
  for (const ServerGroup& group : read.groups) {
    check(group.members.size() >= 2 && group.id.size() == 9);
    for (const std::string& member : group.members) check(links.contains(member));
  }
  if (!root) check(read.entries.empty() && read.body_notice != BodyNotice::none);
  return 0;
}
