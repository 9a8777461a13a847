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

class SelectGroup final : public stream::OutboundHandler,
                          public stream::ProxyGroup,
                          public outbound::SelectorControl {
 public:
  SelectGroup(std::string name, std::vector<stream::ProxyProviderPtr> providers,
              std::optional<std::string> member, std::optional<bool> udp);

  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Selector; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  const stream::ProxyGroup* as_group() const override { return this; }

  boost::asio::awaitable<std::vector<stream::OutboundHandlerPtr>> group_members() const override {
    return members();
  }
  boost::asio::awaitable<nlohmann::ordered_json> group_as_map() const override;
  boost::asio::awaitable<stream::OutboundHandlerPtr> current_member() const override;
  std::optional<std::string> group_test_url() const override { return std::nullopt; }
  std::optional<std::string> group_icon() const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, EngineError>> select(const std::string& member) override;

 private:
  boost::asio::awaitable<std::vector<stream::OutboundHandlerPtr>> members() const;

  std::string name_;
  std::vector<stream::ProxyProviderPtr> providers_;
  std::optional<bool> udp_;
  mutable std::mutex mutex_;
  std::optional<std::string> member_;
};

// Builds select groups; the other kinds fail with "invalid config: proxy
// group NAME: TYPE groups are not available in this build".
class BuiltinGroupFactory final : public outbound::GroupFactory {
 public:
  boost::asio::awaitable<std::expected<outbound::BuiltGroup, EngineError>> build_group(
      const config::OutboundGroupProtocol& definition, std::vector<stream::ProxyProviderPtr> providers,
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
