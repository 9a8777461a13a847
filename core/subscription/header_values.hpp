#pragma once
// The descriptive headers of a subscription answer: quota, title,
// announcement, update interval and the file name of content-disposition.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

// A text beginning "base64:" decoded when the rest is base64 of UTF-8;
// any other text unchanged (the prefix included).
std::string decode_base64_prefix(std::string_view text);
// "upload=…; download=…; total=…; expire=…"; none when none of the three
// counts was read.
std::optional<SubscriptionQuota> parse_userinfo_header(std::string_view text);
// The "base64:" rule, cleaned and cut to 500 characters; none when empty.
std::optional<std::string> read_announce(std::string_view text);
std::optional<std::uint32_t> parse_update_interval(std::string_view text);
// "filename*" over "filename", without a ".yaml"/".yml"/".txt" ending;
// none for an empty name or a generic one ("subscription", "config",
// "clash").
std::optional<std::string> read_content_disposition_name(std::string_view text);

}  // namespace vexo::core::subscription
