#include "engine/lib/select_group.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vexo::engine::lib {

using stream::OutboundHandlerPtr;

SelectGroup::SelectGroup(std::string name, std::vector<stream::ProxyProviderPtr> providers,
                         std::optional<std::string> member, std::optional<bool> udp)
    : name_(std::move(name)), providers_(std::move(providers)), udp_(udp), member_(std::move(member)) {}

boost::asio::awaitable<std::vector<OutboundHandlerPtr>> SelectGroup::members() const {
  std::vector<OutboundHandlerPtr> out;
  for (const auto& provider : providers_) {
    auto list = co_await provider->proxies();
    for (auto& handler : list) out.push_back(std::move(handler));
  }
  co_return out;
}

boost::asio::awaitable<OutboundHandlerPtr> SelectGroup::current_member() const {
  auto all = co_await members();
  std::optional<std::string> chosen;
  {
    std::lock_guard guard(mutex_);
    chosen = member_;
  }
  if (chosen) {
    for (const auto& handler : all) {
      if (handler->handler_name() == *chosen) co_return handler;
    }
  }
  // An unknown or unset choice uses the first member.
  co_return all.empty() ? nullptr : all.front();
}

boost::asio::awaitable<bool> SelectGroup::support_udp() const {
  if (udp_ && !*udp_) co_return false;
  auto member = co_await current_member();
  if (!member) co_return false;
  co_return co_await member->support_udp();
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> SelectGroup::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto member = co_await current_member();
  if (!member) co_return std::unexpected(session::IoError::other(fmt::format("{} has no members", name_)));
  co_return co_await member->connect_stream(session, resolver);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> SelectGroup::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto member = co_await current_member();
  if (!member) co_return std::unexpected(session::IoError::other(fmt::format("{} has no members", name_)));
  co_return co_await member->connect_datagram(session, resolver);
}

boost::asio::awaitable<stream::ConnectorSupport> SelectGroup::support_connector() const {
  co_return stream::ConnectorSupport::None;
}

boost::asio::awaitable<nlohmann::ordered_json> SelectGroup::group_as_map() const {
  auto all = co_await members();
  auto now = co_await current_member();
  nlohmann::ordered_json out;
  out["now"] = now ? std::string(now->handler_name()) : std::string();
  auto names = nlohmann::ordered_json::array();
  for (const auto& handler : all) names.push_back(std::string(handler->handler_name()));
  out["all"] = std::move(names);
  co_return out;
}

boost::asio::awaitable<std::expected<void, EngineError>> SelectGroup::select(const std::string& member) {
  auto all = co_await members();
  for (const auto& handler : all) {
    if (handler->handler_name() == member) {
      std::lock_guard guard(mutex_);
      member_ = member;
      co_return std::expected<void, EngineError>{};
    }
  }
  co_return std::unexpected(EngineError::Operation(fmt::format("proxy {} not found", member)));
}

boost::asio::awaitable<std::expected<outbound::BuiltGroup, EngineError>> BuiltinGroupFactory::build_group(
    const config::OutboundGroupProtocol& definition, std::vector<stream::ProxyProviderPtr> providers,
    std::optional<std::string> member) {
  const auto* select = std::get_if<config::OutboundGroupSelect>(&definition);
  if (select == nullptr) {
    co_return std::unexpected(EngineError::InvalidConfig(
        fmt::format("proxy group {}: {} groups are not available in this build", config::group_name(definition),
                    config::group_type(definition))));
  }
  auto group = std::make_shared<SelectGroup>(select->name, std::move(providers), std::move(member), select->udp);
  co_return outbound::BuiltGroup{group, group};
}

boost::asio::awaitable<std::optional<std::string>> CacheSelectionMemory::selected_member(std::string group) {
  co_return co_await store_.selected_member(std::move(group));
}

boost::asio::awaitable<void> CacheSelectionMemory::remember_selection(std::string group, std::string member) {
  co_await store_.remember_selection(std::move(group), std::move(member));
}

}  // namespace vexo::engine::lib
