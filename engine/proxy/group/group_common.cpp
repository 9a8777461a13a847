#include "engine/proxy/group/group_common.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/encoding/debug_text.hpp"
#include "engine/proxy/utils/provider_helper.hpp"

namespace vexo::engine::proxy::group {

boost::asio::awaitable<std::vector<OutboundHandlerPtr>> group_members_of(const std::vector<ProxyProviderPtr>& providers,
                                                                         bool touch) {
  co_return co_await utils::get_proxies_from_providers(providers, touch);
}

boost::asio::awaitable<nlohmann::ordered_json> describe_group(const stream::ProxyGroup& group) {
  auto members = co_await group.group_members();
  auto now = co_await group.current_member();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (now) out["now"] = std::string(now->handler_name());
  out["icon"] = group.group_icon().value_or("");
  out["hidden"] = false;
  out["testUrl"] = group.group_test_url().value_or("");
  auto all = nlohmann::ordered_json::array();
  for (const auto& member : members) all.push_back(std::string(member->handler_name()));
  out["all"] = std::move(all);
  co_return out;
}

std::string group_debug_text(std::string_view kind, std::string_view name) {
  return fmt::format("{} {{ name: {} }}", kind, encoding::debug_quoted(name));
}

}  // namespace vexo::engine::proxy::group
