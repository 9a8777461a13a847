/*
 * Turns a corporate connection's settings into one line of text for logs and tests; the stream
 * operator prints the same text, so both ways redact alike. Free text passes through the quoting
 * helper, and the server address is cut at its query first.
 */
#include "engine/proxy/openconnect/corp_profile.hpp"

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"

namespace vexo::engine::proxy::openconnect {

namespace {

// Some(...) keeps a value that is set but empty apart from one that is not set.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + encoding::debug_quoted(*value) + ")" : std::string("None");
}

// The separator goes before each item but the first, so an empty list gives `[]`.
std::string text_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + encoding::debug_quoted(values[i]);
  return out + "]";
}

// The address without its query and fragment, which may carry a token.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace

// Placeholders are filled by position: a new field needs its name and its argument at the same
// place, since two swapped strings would still compile and be shown under each other's names.
std::string CorpProfile::debug_text() const {
  return fmt::format(
      "CorpProfile {{ id: {}, name: {}, server_url: {}, username: {}, group: {}, password: {}, user_nets: {}, "
      "user_domains: {}, allow_local_lan: {}, all_traffic: {}, via_main_vpn: {}, reconnect_timeout_secs: {}, "
      "server_pin: {}, ca_pem: {}, user_agent: {}, tls_only: {}, claim_gateway_domain: {} }}",
      encoding::debug_quoted(id), encoding::debug_quoted(name), encoding::debug_quoted(without_query(server_url)),
      encoding::debug_quoted(username), optional_text(group), password ? "<redacted>" : "None", text_list(user_nets),
      text_list(user_domains), allow_local_lan,
      all_traffic == CorpAllTraffic::Everything ? "Everything" : "PrivateAndCompanyDomain", via_main_vpn,
      reconnect_timeout_secs, optional_text(server_pin),
      ca_pem ? fmt::format("Some(<{} bytes>)", ca_pem->size()) : std::string("None"), optional_text(user_agent),
      tls_only, claim_gateway_domain);
}

std::ostream& operator<<(std::ostream& out, const CorpProfile& profile) { return out << profile.debug_text(); }

}  // namespace vexo::engine::proxy::openconnect
