#pragma once
// The one warning a failed subscription fetch leaves in the log. Its
// message shows nothing of the subscription: the URL, its path and query
// pieces, its user information and host, the device id sent with it and
// every IP address become placeholders ("<url>", "<path>", "<user>",
// "<host>", "<device>", "<addr>").

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

// "subscription fetch failed: path=<path word> kind=<kind word>: " and the
// failure's message redacted. `device_id` is the id the fetch sent, empty
// for none.
std::string record_fetch_failure(FetchPath path, const SubscriptionFailure& failure, std::string_view url,
                                 std::string_view device_id = {});

// The warning (target kLogTarget), built only when warnings are on there.
void log_fetch_failure(const SubscriptionFailure& failure, FetchPath path, std::string_view url,
                       std::string_view device_id = {});

// Logs a failed result; gives the result back as it was.
template <typename T>
std::expected<T, SubscriptionFailure> log_fetch_failure(std::expected<T, SubscriptionFailure> result, FetchPath path,
                                                        std::string_view url, std::string_view device_id = {}) {
  if (!result) log_fetch_failure(result.error(), path, url, device_id);
  return result;
}

}  // namespace vexo::core::subscription
