#pragma once
// The result of the two subscription fetches. The subscription records keep
// their fields in wire order, so they cross the bridge as they are.
// Included at the end of wire_types.hpp.

#include <cstdint>
#include <string_view>

#include "core/bridge/types_checks.hpp"
#include "core/bridge/wire_types.hpp"
#include "core/subscription/subscription_types.hpp"

namespace vexo::bridge {

using core::subscription::FetchedSubscription;

// The core's enumerations under the names the UI gives them.
#define VEXO_SUBSCRIPTION_WIRE_ENUM(E, NAME, COUNT) \
  template <>                                       \
  struct WireEnum<core::subscription::E> {          \
    static constexpr std::string_view name = NAME;  \
    static constexpr std::int32_t count = COUNT;    \
  }
VEXO_SUBSCRIPTION_WIRE_ENUM(SubscriptionFormat, "BodyKind", 5);
VEXO_SUBSCRIPTION_WIRE_ENUM(DeviceNotice, "DeviceLimit", 3);
VEXO_SUBSCRIPTION_WIRE_ENUM(BodyNotice, "BodyNote", 4);
VEXO_SUBSCRIPTION_WIRE_ENUM(GroupsSource, "ServerGroupsSource", 3);
#undef VEXO_SUBSCRIPTION_WIRE_ENUM

VEXO_WIRE_FIELDS(core::subscription::SubscriptionEntry, &core::subscription::SubscriptionEntry::link,
                 &core::subscription::SubscriptionEntry::name, &core::subscription::SubscriptionEntry::proxy_yaml,
                 &core::subscription::SubscriptionEntry::endpoint_key);
VEXO_WIRE_FIELDS(core::subscription::SkippedEntry, &core::subscription::SkippedEntry::name,
                 &core::subscription::SkippedEntry::message, &core::subscription::SkippedEntry::code,
                 &core::subscription::SkippedEntry::subject);
VEXO_WIRE_FIELDS(core::subscription::SubscriptionQuota, &core::subscription::SubscriptionQuota::upload,
                 &core::subscription::SubscriptionQuota::download, &core::subscription::SubscriptionQuota::total,
                 &core::subscription::SubscriptionQuota::expire);
VEXO_WIRE_FIELDS(core::subscription::ServerGroup, &core::subscription::ServerGroup::id,
                 &core::subscription::ServerGroup::name, &core::subscription::ServerGroup::members);
// last_updated is never negative (the reader drops what i64 cannot hold), so
// its i64 bytes are the u64 the UI reads.
VEXO_WIRE_FIELDS(core::subscription::OfferedRoutingProfile, &core::subscription::OfferedRoutingProfile::name,
                 &core::subscription::OfferedRoutingProfile::preset_yaml,
                 &core::subscription::OfferedRoutingProfile::last_updated,
                 &core::subscription::OfferedRoutingProfile::fingerprint,
                 &core::subscription::OfferedRoutingProfile::geosite_url,
                 &core::subscription::OfferedRoutingProfile::geoip_dat_url,
                 &core::subscription::OfferedRoutingProfile::note_count);
VEXO_WIRE_FIELDS(FetchedSubscription, &FetchedSubscription::format, &FetchedSubscription::entries,
                 &FetchedSubscription::quota, &FetchedSubscription::title, &FetchedSubscription::update_interval_hours,
                 &FetchedSubscription::web_page_url, &FetchedSubscription::skipped,
                 &FetchedSubscription::telegram_proxies, &FetchedSubscription::device_notice,
                 &FetchedSubscription::announce, &FetchedSubscription::routing_profile,
                 &FetchedSubscription::routing_disabled, &FetchedSubscription::message,
                 &FetchedSubscription::body_notice, &FetchedSubscription::groups, &FetchedSubscription::groups_source);

}  // namespace vexo::bridge
