#pragma once
// Corporate split DNS: while a corporate connection runs, the names of the
// company's domains go to the company's servers through the corporate
// tunnel. The corporate layer writes the table; the resolver only reads it,
// before its name-server policy, for every question type.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/dns/resolver/client_builder.hpp"
#include "engine/app/dns/upstream_client.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/handler_map.hpp"

namespace vexo::engine::dns {

// One per engine run, shared by the resolver and the corporate layer.
// Writers take `mutex` exclusively; the resolver holds it shared only for
// one synchronous match, never across a query.
struct SplitDnsTable {
  mutable std::shared_mutex mutex;
  // Cleaned domain names (lower case, no outer dots) to their client sets.
  std::map<std::string, ClientSetPtr, std::less<>> primary;
  // Searched when no name or parent is in `primary`.
  std::map<std::string, ClientSetPtr, std::less<>> secondary;
  // Names the table never routes.
  std::set<std::string, std::less<>> excluded;
  // For every other name; none: not routed.
  ClientSetPtr default_clients;
  // Nothing is routed while false.
  bool enabled = false;
};
using SplitDnsTablePtr = std::shared_ptr<SplitDnsTable>;

// The name of the message's first question without trailing dots; none
// without a question.
std::optional<std::string> query_name_text(const DnsMessage& message);

// The client set the table routes `query_name` to (the name of the first
// question without trailing dots), or null.
ClientSetPtr match_split_dns(const SplitDnsTable& table, std::string_view query_name);
// As above for the message's first question; null without one.
ClientSetPtr match_split_dns(const SplitDnsTable& table, const DnsMessage& message);

// The company's servers, asked through the corporate tunnel's outbound:
// plain UDP on port 53, all at once, the first answer wins. The clients are
// built at the first query, one builder at a time.
class CorpDnsServers final : public UpstreamClient {
 public:
  CorpDnsServers(std::string outbound, std::vector<session::IpAddr> servers, stream::HandlerMapPtr registry,
                 ClientBuilder build_clients, std::chrono::milliseconds batch_limit = kBatchLimit);
  CorpDnsServers(std::string outbound, std::vector<session::IpAddr> servers, stream::HandlerMapPtr registry)
      : CorpDnsServers(std::move(outbound), std::move(servers), std::move(registry), default_client_builder()) {}

  std::string debug_text() const override;
  // "corporate#OUTBOUND".
  std::string id() const override;
  boost::asio::awaitable<MessageResult> exchange(DnsMessage message) override;

  const std::string& outbound() const { return outbound_; }
  const std::vector<session::IpAddr>& servers() const { return servers_; }

 private:
  boost::asio::awaitable<ClientSetPtr> client_set();

  std::string outbound_;
  std::vector<session::IpAddr> servers_;
  stream::HandlerMapPtr registry_;
  ClientBuilder build_clients_;
  std::chrono::milliseconds batch_limit_;

  // The kept set: only one with clients is kept, so a tunnel that was not
  // up at the first query does not leave the names failing until restart.
  mutable std::mutex mutex_;
  ClientSetPtr clients_;
  // Counts finished builds: a query that waited through a build takes its
  // outcome (`last_`, also an empty one) instead of building once more.
  std::uint64_t builds_ = 0;
  ClientSetPtr last_;
  stream::AsyncRwLock build_lock_;
};

}  // namespace vexo::engine::dns
