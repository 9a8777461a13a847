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

template <>
struct WireEnum<core::subscription::SubscriptionFormat> {
  static constexpr std::string_view name = "BodyKind";
  static constexpr std::int32_t count = 5;
};
template <>
struct WireEnum<core::subscription::DeviceNotice> {
  static constexpr std::string_view name = "DeviceLimit";
  static constexpr std::int32_t count = 3;
};
template <>
struct WireEnum<core::subscription::BodyNotice> {
  static constexpr std::string_view name = "BodyNote";
  static constexpr std::int32_t count = 4;
};
template <>
struct WireEnum<core::subscription::GroupsSource> {
  static constexpr std::string_view name = "ServerGroupsSource";
  static constexpr std::int32_t count = 3;
};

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
                 &FetchedSubscription::quota, &FetchedSubscription::title,
                 &FetchedSubscription::update_interval_hours, &FetchedSubscription::web_page_url,
                 &FetchedSubscription::skipped, &FetchedSubscription::telegram_proxies,
                 &FetchedSubscription::device_notice, &FetchedSubscription::announce,
                 &FetchedSubscription::routing_profile, &FetchedSubscription::routing_disabled,
                 &FetchedSubscription::message, &FetchedSubscription::body_notice, &FetchedSubscription::groups,
                 &FetchedSubscription::groups_source);

}  // namespace vexo::bridge
