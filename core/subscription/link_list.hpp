#pragma once
// Link-list subscriptions: one share link per line, each turned into an
// entry or a refusal, and the display name of a link.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/subscription/subscription_types.hpp"

namespace vexo::core::subscription {

struct LinkListResult {
  std::vector<SubscriptionEntry> entries;
  std::vector<SkippedEntry> skipped;
  std::vector<std::string> notices;  // display names of dropped panel notices and stub entries
};

// Each line through the share-link reader; panel stubs and notices are
// dropped into `notices`, unknown schemes and refused links into `skipped`.
LinkListResult parse_uri_list(std::span<const std::string> lines);

// A name for a link: a VMess payload's "ps", the fragment, a "vpn://"
// link's own name, else the server part or the scheme. May be empty.
std::string link_display_name(std::string_view link);

}  // namespace vexo::core::subscription
