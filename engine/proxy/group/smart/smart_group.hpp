#pragma once
// The smart group ("smart"): chooses a member for every new connection by
// a score made of the member's URL-test record, what the group learnt of it
// per destination and per member penalty, and weights that depend on what
// the connection looks like. TCP connects are retried over other members
// with growing pauses and every attempt teaches the statistics; UDP and
// connects over a connector make one choice.
//
// The statistics are loaded from the store while the group is built (on
// the caller's runtime, without blocking it) and saved at once and then
// every 30 seconds by a task that ends with the group, after one last save.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/group_common.hpp"
#include "engine/proxy/group/smart/smart_stats.hpp"
#include "engine/proxy/group/smart/smart_stats_store.hpp"

namespace vexo::engine::proxy::group::smart {

inline constexpr std::chrono::seconds kSavePeriod{30};

struct SmartOptions {
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> test_url;
  // Unset counts as 0.
  std::optional<double> bandwidth_weight;
  // Unset or 0: the limit adapts to the destination's record.
  std::optional<std::uint32_t> max_retries;
  bool udp = true;
};

using Clock = std::function<Now()>;

class SmartGroup;
using SmartGroupPtr = std::shared_ptr<SmartGroup>;

// Loads the group's saved statistics from `store` (none: starts empty and
// saves nothing) and starts the save task on `executor`.
boost::asio::awaitable<SmartGroupPtr> make_smart_group(SmartOptions options, std::vector<ProxyProviderPtr> providers,
                                                       proxy_manager::ProxyManager manager, SmartStatsStorePtr store,
                                                       boost::asio::any_io_executor executor, Clock clock = system_now);

class SmartGroup final : public stream::OutboundHandler, public stream::ProxyGroup {
 public:
  struct Shared;
  struct SaveTask;

  SmartGroup(SmartOptions options, std::vector<ProxyProviderPtr> providers, proxy_manager::ProxyManager manager,
             std::shared_ptr<Shared> shared, std::shared_ptr<SaveTask> save);
  // Tells the save task to make its last save and end.
  ~SmartGroup() override;
  SmartGroup(const SmartGroup&) = delete;
  SmartGroup& operator=(const SmartGroup&) = delete;

  // `SmartHandler { name: "NAME", udp: true, max_retries: None }`
  std::string debug_text() const override;
  std::string_view handler_name() const override { return options_.name; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Smart; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream_with_connector(
      const session::Session& session, const stream::ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const override;
  const stream::ProxyGroup* as_group() const override { return this; }

  boost::asio::awaitable<std::vector<OutboundHandlerPtr>> group_members() const override;
  boost::asio::awaitable<OutboundHandlerPtr> current_member() const override;
  std::optional<std::string> group_test_url() const override { return options_.test_url; }
  boost::asio::awaitable<nlohmann::ordered_json> group_as_map() const override;
  std::optional<std::string> group_icon() const override { return options_.icon; }

  // The member for a connection and its score; none without members.
  boost::asio::awaitable<std::optional<std::pair<OutboundHandlerPtr, double>>> smart_select(
      const session::Session& session) const;
  // A copy of what would be saved now.
  SmartStateData statistics() const;

 private:
  SmartOptions options_;
  std::vector<ProxyProviderPtr> providers_;
  proxy_manager::ProxyManager manager_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SaveTask> save_;
};

// "TCP:SOURCE->DESTINATION", the key the traffic analysis files a session
// under.
std::string session_key(const session::Session& session);

}  // namespace vexo::engine::proxy::group::smart
