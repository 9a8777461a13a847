#pragma once
// A successful subscription answer (its header values and body) turned into
// the FetchedSubscription the UI gets: the body's servers, the provider's
// device notice, announcement, routing profile and server groups, and the
// title. Nothing here fails; what cannot be used is left out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

// Why an offered routing profile was left out.
inline constexpr std::string_view kNotHappRouting = "not a happ routing link";
inline constexpr std::string_view kOverSizeCap = "over the size cap";
inline constexpr std::string_view kNotDecoded = "could not be decoded";
inline constexpr std::string_view kNotValidProfile = "not a valid profile";
inline constexpr std::string_view kNotConverted = "could not be converted";

// The longest "vexo-auto-groups" value read, and what is read of it.
inline constexpr std::size_t kHeaderGroupsValueLimit = 65'536;
inline constexpr std::size_t kHeaderGroupsLimit = 32;
inline constexpr std::size_t kHeaderGroupMembersLimit = 256;
inline constexpr std::size_t kHeaderGroupNameLimit = 64;

// `identity_sent`: whether the request carried a device identity; it tells
// a provider's device limit apart from its demand for an identity.
FetchedSubscription parse_subscription_response(const SubscriptionHeaders& headers, bool identity_sent);

// The "vexo-auto-groups" value as the JSON text of its header document:
// trimmed, at most kHeaderGroupsValueLimit bytes, base64 of either alphabet
// with or without its "=" padding. None when it is none of that.
std::optional<std::string> decode_header_groups_value(std::string_view value);

}  // namespace vexo::core::subscription
