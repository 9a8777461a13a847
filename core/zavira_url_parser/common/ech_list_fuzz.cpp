// libFuzzer target: the ECH list walk of the `ech` link parameter. The
// bytes are tried twice: base64-encoded by the harness (so the walk sees
// every list shape) and as the parameter text itself. Besides crashes it
// checks that a list the walk gives back is one the engine's own check
// takes whole, never longer than what came in, and that the repair step
// agrees with the parameter reading.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/tls/ech.hpp"

namespace {

using namespace vexo::core::zavira_url_parser;
using vexo::engine::fuzz_support::check;

void check_result(std::string_view input, const std::expected<std::optional<std::string>, std::string>& result) {
  if (!result) {
    check(result.error().starts_with("not base64: ") || result.error().starts_with("engine ECH check: "));
    return;
  }
  if (!*result) return;
  auto bytes = vexo::encoding::base64_decode(**result);
  check(bytes.has_value());
  const auto verdict = vexo::engine::tls::check_ech_config_list(*bytes);
  check(verdict.checked && verdict.skipped == 0 && verdict.kept > 0 && verdict.reduced == *bytes);
  check((*result)->size() <= input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string encoded = vexo::encoding::base64_encode(std::span(data, size));
  const auto from_bytes = parse_ech_param(encoded);
  check_result(encoded, from_bytes);
  check(from_bytes || !from_bytes.error().starts_with("not base64: "));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_result(text, parse_ech_param(text));
  (void)ech_param_to_opts(text);

  // The repair step never fails and keeps, drops or filters as the walk says.
  YamlValue proxy = MappingBuilder()
                        .text("name", "PROXY")
                        .text("type", "trojan")
                        .text("server", "h")
                        .value("ech-opts", MappingBuilder().boolean("enable", true).text("config", encoded).build())
                        .build();
  heal_share_link(proxy);
  const YamlValue* ech = find_key(proxy, "ech-opts");
  if (from_bytes && !*from_bytes) check(ech == nullptr || encoded.empty());
  if (from_bytes && *from_bytes) check(ech != nullptr && mapping_text(*ech, "config") == **from_bytes);
  if (!from_bytes && !encoded.empty()) check(ech != nullptr && mapping_text(*ech, "config") == encoded);
  return 0;
}
