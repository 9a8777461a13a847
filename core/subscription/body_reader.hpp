#pragma once
// The body of a subscription answer, whatever its format, read into the
// server part of a FetchedSubscription: the format reader the body asks
// for, the messenger proxies of a link list, the balancers of the JSON
// formats, and the message shown when no server is usable. Nothing here
// fails: refused servers become skipped entries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/subscription/json_reader.hpp"
#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

// The text with all white space removed and decoded as base64 (either
// alphabet, padded or not), when that gives UTF-8 that holds "://" or
// begins with "[" or "{"; the text as it came otherwise.
std::string decode_base64_body(std::string_view text);

// What one balancer adds to a subscription.
struct BalancerRead {
  std::vector<SubscriptionEntry> entries;  // none, or one
  std::vector<SkippedEntry> skipped;
  std::vector<std::string> notices;  // display names of members dropped as panel notices
};

// The members that convert and are no panel notice: none gives nothing, one
// gives that member as a plain link entry, two or more give one entry
// "clash-balancer://<name>?members=<servers>" whose configuration holds
// them as "PROXY-1", "PROXY-2", ... under the url-test group "PROXY".
BalancerRead read_balancer(const JsonBalancer& balancer);

// Fills format, entries, quota, title, update interval, web page, skipped
// entries, messenger proxies, message, body notice and groups; the device
// notice, announcement and routing fields are left to the caller.
FetchedSubscription parse_subscription_body(std::string_view body, const std::optional<std::string>& userinfo,
                                            const std::optional<std::string>& title,
                                            const std::optional<std::string>& update_interval,
                                            const std::optional<std::string>& web_page_url);

}  // namespace vexo::core::subscription
