// libFuzzer target: every reader of the descriptive headers, and the
// header list reader with names and values taken from the input. Besides
// crashes it checks the bounds the UI relies on: a quota's expire is never
// 0, an announcement is one non-empty line of at most 500 characters, and
// a file name is at most 100 characters and never a generic one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/subscription/entry_names.hpp"
#include "core/subscription/header_values.hpp"
#include "core/subscription/subscription_types.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::subscription;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_base64_prefix(text);
  (void)parse_update_interval(text);
  if (const auto quota = parse_userinfo_header(text); quota && quota->expire) check(*quota->expire != 0);
  if (const auto announce = read_announce(text)) {
    check(!announce->empty());
    check(announce->find('\n') == std::string::npos);
    check(cut_characters(*announce, 500) == *announce);
  }
  if (const auto name = read_content_disposition_name(text)) {
    check(!name->empty());
    check(cut_characters(*name, 100) == *name);
    check(*name != "subscription" && *name != "config" && *name != "clash");
  }

  // "name: value" lines; the rest after an empty line is the body.
  HeaderList headers;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    headers.emplace_back(std::string(line.substr(0, colon)),
                         colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  const auto read = read_subscription_headers(headers, std::string(rest));
  check(read.has_value());
  for (const auto* value : {&read->userinfo, &read->title, &read->announce, &read->content_disposition}) {
    if (!*value) continue;
    (void)parse_userinfo_header(**value);
    (void)decode_base64_prefix(**value);
    (void)read_announce(**value);
    (void)read_content_disposition_name(**value);
  }
  if (read->update_interval) (void)parse_update_interval(*read->update_interval);
  return 0;
}
