// libFuzzer target: the JSON subscription reader and the xray outbound
// rewriting. Besides crashes it checks what the body reader relies on: a
// balancer holds two or more links, every refusal is a "parse" entry with
// a cut name and a message, and a rewritten outbound is a link of one of
// the schemes it writes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/subscription/entry_names.hpp"
#include "core/subscription/json_links.hpp"
#include "core/subscription/json_reader.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::subscription;
using vexo::engine::fuzz_support::check;

bool is_written_link(std::string_view link) {
  for (std::string_view prefix : {"vless://", "vmess://", "trojan://", "ss://", "hysteria2://"}) {
    if (link.starts_with(prefix)) return true;
  }
  return false;
}

void rewrite(const Json& outbound) {
  const auto link = json_outbound_to_proxy(outbound, "name #1");
  if (link) {
    check(is_written_link(*link));
    check(link->ends_with("#name%20%231"));
  } else {
    check(!link.error().empty());
  }
}

void rewrite_outbounds(const Json& configuration) {
  if (!configuration.is_object()) return;
  rewrite(configuration);
  const auto outbounds = configuration.find("outbounds");
  if (outbounds == configuration.end() || !outbounds->is_array()) return;
  for (const Json& outbound : *outbounds) rewrite(outbound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto read = read_json_subscription(body)) {
    for (const JsonItem& item : read->items) {
      if (const auto* balancer = std::get_if<JsonBalancer>(&item)) {
        check(balancer->links.size() >= 2);
        check(!balancer->name.empty());
      } else {
        check(!std::get<std::string>(item).empty());
      }
    }
    for (const SkippedEntry& skipped : read->skipped) {
      check(skipped.code == "parse");
      check(skipped.subject.empty());
      check(cut_characters(skipped.name, 60) == skipped.name);
      check(skipped.message.find(": ") != std::string::npos);
    }
  }
  if (const auto doc = parse_subscription_json(body)) {
    if (doc->is_array()) {
      for (const Json& element : *doc) rewrite_outbounds(element);
    } else {
      rewrite_outbounds(*doc);
    }
  }
  return 0;
}
