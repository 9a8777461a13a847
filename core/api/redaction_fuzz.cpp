// libFuzzer target: the redaction entry points over arbitrary text, as one
// configuration, as two (split at the first NUL byte) and as a log line.
// Besides crashes it checks what the UI's masking relies on: every target
// passed the filter (trimmed, at least 4 bytes, no literal word, digits only
// for the secret kinds, listed once, a known kind), a second text repeating
// the first adds nothing, a shape is all or nothing beyond the WireGuard
// form, the endpoint key is 32 lower-case hex digits, and a masked line
// masks to itself again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/redaction.hpp"
#include "core/bridge/api_impl_checks.hpp"
#include "base/log/log.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using vexo::bridge::ConnectionShape;
using vexo::bridge::RedactionTarget;
namespace api = vexo::bridge::api;

using vexo::engine::fuzz_support::check;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void check_targets(const std::vector<RedactionTarget>& targets) {
  static const std::set<std::string> kinds{"server", "uuid", "password", "key", "short-id", "path", "sub-url", "link"};
  std::set<std::string> seen;
  for (const RedactionTarget& t : targets) {
    check(kinds.contains(t.kind));
    check(t.value.size() >= 4);
    check(!is_space(t.value.front()) && !is_space(t.value.back()));
    check(t.value != "none" && t.value != "auto" && t.value != "true" && t.value != "false");
    const bool digits = std::all_of(t.value.begin(), t.value.end(), [](char c) { return c >= '0' && c <= '9'; });
    check(!digits || t.kind == "password" || t.kind == "key");
    check(seen.insert(t.value).second);
  }
}

void check_shape(const ConnectionShape& s) {
  const bool wireguard_only = s.protocol == "wireguard" && !s.transport && !s.security && !s.client_fingerprint &&
                              !s.flow && !s.alpn;
  if (wireguard_only) return;
  // A proxy's shape always names its transport and security; nothing else
  // comes without them.
  check(s.transport.has_value() == s.security.has_value());
  if (!s.transport) check(!s.protocol && !s.client_fingerprint && !s.flow && !s.alpn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vexo::log::set_max_level(vexo::log::Level::Error);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto once = api::Impl<api::id::extract_redaction_targets>::call({text});
  check_targets(once);
  check(api::Impl<api::id::extract_redaction_targets>::call({text, text}) == once);
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    check_targets(api::Impl<api::id::extract_redaction_targets>::call({text.substr(0, nul), text.substr(nul + 1)}));
  }

  check_shape(api::Impl<api::id::extract_connection_shape>::call(text));

  const auto key = api::Impl<api::id::proxy_endpoint_key>::call(text);
  if (key) {
    check(key->size() == 32);
    check(key->find_first_not_of("0123456789abcdef") == std::string::npos);
    check(api::Impl<api::id::proxy_endpoint_key>::call(text) == key);
  }

  if (const auto masked = vexo::core::api::redact_log_line(text)) {
    check(*masked != text);
    check(masked->find(vexo::core::api::kRedactedMarker) != std::string::npos);
    check(vexo::core::api::redact_log_line(*masked).value_or(*masked) == *masked);
  }
  return 0;
}
