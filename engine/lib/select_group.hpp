#pragma once
// The group kinds this build can assemble: the select group (and with it
// the built-in "GLOBAL"). A select group carries each connection through
// its chosen member; the member is chosen through the control API and
// remembered by the cache store. The automatic kinds come with their own
// subsystem; until then a configuration that uses one is refused.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/outbound/outbound_manager.hpp"
#include "engine/app/profile/cache_store.hpp"

namespace vexo::engine::lib {

class SelectGroup final : public outbound::OutboundHandler,
                          public outbound::ProxyGroup,
                          public outbound::SelectorControl {
 public:
  SelectGroup(std::string name, std::vector<outbound::ProxyProviderPtr> providers,
              std::optional<std::string> member, std::optional<bool> udp);

  std::string_view handler_name() const override { return name_; }
  outbound::OutboundType outbound_type() const override { return outbound::OutboundType::Selector; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<outbound::IoResult<outbound::ProxyStreamPtr>> connect_stream(
      const outbound::Session& session, const outbound::ResolverPtr& resolver) const override;
  boost::asio::awaitable<outbound::IoResult<outbound::ProxyDatagramPtr>> connect_datagram(
      const outbound::Session& session, const outbound::ResolverPtr& resolver) const override;
  boost::asio::awaitable<outbound::ConnectorSupport> support_connector() const override;
  const outbound::ProxyGroup* as_group() const override { return this; }

  boost::asio::awaitable<nlohmann::ordered_json> group_json() const override;
  boost::asio::awaitable<outbound::OutboundHandlerPtr> current_member() const override;
  boost::asio::awaitable<std::expected<void, EngineError>> select(const std::string& member) override;

 private:
  boost::asio::awaitable<std::vector<outbound::OutboundHandlerPtr>> members() const;

  std::string name_;
  std::vector<outbound::ProxyProviderPtr> providers_;
  std::optional<bool> udp_;
  mutable std::mutex mutex_;
  std::optional<std::string> member_;
};

// Builds select groups; the other kinds fail with "invalid config: proxy
// group NAME: TYPE groups are not available in this build".
class BuiltinGroupFactory final : public outbound::GroupFactory {
 public:
  boost::asio::awaitable<std::expected<outbound::BuiltGroup, EngineError>> build_group(
      const config::OutboundGroupProtocol& definition, std::vector<outbound::ProxyProviderPtr> providers,
      std::optional<std::string> member) override;
};

// The cache store as the outbound manager's memory of member choices.
class CacheSelectionMemory final : public outbound::SelectionMemory {
 public:
  explicit CacheSelectionMemory(profile::CacheStore store) : store_(std::move(store)) {}
  boost::asio::awaitable<std::optional<std::string>> selected_member(std::string group) override;
  boost::asio::awaitable<void> remember_selection(std::string group, std::string member) override;

 private:
  profile::CacheStore store_;
};

}  // namespace vexo::engine::lib
