#pragma once
// What every group kind shares: its options, its member list read from
// its providers, the description the control API lists it by, and its
// debug text.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_provider.hpp"

namespace vexo::engine::proxy::group {

using stream::OutboundHandlerPtr;
using stream::ProxyProviderPtr;

// The options the engine assembly hands to every group kind.
struct GroupOptions {
  std::string name;
  bool udp = true;
  std::optional<std::string> icon;
  std::optional<std::string> test_url;
  bool operator==(const GroupOptions&) const = default;
};

// The members of `providers` in order, each provider touched just before
// its members are read when `touch` is set; the first member of each name
// wins.
boost::asio::awaitable<std::vector<OutboundHandlerPtr>> group_members_of(const std::vector<ProxyProviderPtr>& providers,
                                                                         bool touch);

// {"now" (left out without a current member), "icon", "hidden": false,
// "testUrl", "all"}, read through the group's own view.
boost::asio::awaitable<nlohmann::ordered_json> describe_group(const stream::ProxyGroup& group);

// `Kind { name: "NAME" }`
std::string group_debug_text(std::string_view kind, std::string_view name);

}  // namespace vexo::engine::proxy::group
