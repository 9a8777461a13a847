#pragma once
// The corporate routing layer of one component set and the slot through
// which an engine run publishes it. This build carries no corporate
// connections: a layer routes nothing and answers NotCorporate, but the
// publishing protocol (one current layer per process, retired on
// replacement and at shutdown) is the one the core's corporate functions
// rely on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/app/dispatcher/tcp_dispatch.hpp"
#include "engine/app/dns/resolver/split_dns.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/stream/handler_map.hpp"

namespace vexo::engine::lib {


class CorporateLayer final : public dispatcher::CorporateRouter {
 public:
  CorporateLayer(boost::asio::any_io_executor executor, dns::SplitDnsTablePtr split_dns,
                 stream::HandlerMapPtr bootstrap_outbounds, dns::DnsResolverPtr resolver);

  boost::asio::awaitable<dispatcher::CorporateDecision> route_decision(const session::Session& session) const override;

  // Marks the layer retired and empties its routing state.
  void retire();
  bool retired() const { return retired_.load(); }
  // Whether the routing tables route anything.
  bool routes_anything() const { return routes_anything_.load(); }

 private:
  boost::asio::any_io_executor executor_;
  // The run's split-DNS table, which the main resolver reads; the layer
  // writes it once it carries corporate connections.
  dns::SplitDnsTablePtr split_dns_;
  stream::HandlerMapPtr bootstrap_outbounds_;
  dns::DnsResolverPtr resolver_;
  std::atomic<bool> retired_{false};
  std::atomic<bool> routes_anything_{false};
};

using CorporateLayerPtr = std::shared_ptr<CorporateLayer>;

// One per engine run; holds at most one layer.
class CorporateLayerSlot {
 public:
  CorporateLayerSlot();
  std::uint64_t number() const { return number_; }
  // The layer held now (none after close).
  CorporateLayerPtr current() const;
  bool closed() const;

 private:
  friend void publish_corporate_layer(CorporateLayerSlot& slot, CorporateLayerPtr layer);
  friend void close_corporate_layer_slot(CorporateLayerSlot& slot);

  std::uint64_t number_;
  mutable std::mutex mutex_;
  CorporateLayerPtr layer_;
  bool closed_ = false;
};

using CorporateLayerSlotPtr = std::shared_ptr<CorporateLayerSlot>;

// The layer last published by a live slot, with that slot's number.
struct CurrentCorporateLayer {
  CorporateLayerPtr layer;
  std::uint64_t slot_number = 0;
};

// The process-wide record under its lock.
class CurrentCorporateLayerGuard {
 public:
  CurrentCorporateLayerGuard(std::unique_lock<std::mutex> lock, CurrentCorporateLayer& record)
      : lock_(std::move(lock)), record_(&record) {}
  CurrentCorporateLayer& operator*() const { return *record_; }
  CurrentCorporateLayer* operator->() const { return record_; }

 private:
  std::unique_lock<std::mutex> lock_;
  CurrentCorporateLayer* record_;
};

CurrentCorporateLayerGuard lock_current_corporate_layer();

// Stores the layer in the slot and makes it the process-wide current one,
// retiring the layer it replaces; a closed slot retires the layer at once.
void publish_corporate_layer(CorporateLayerSlot& slot, CorporateLayerPtr layer);
// Closes the slot, empties it, clears the process-wide record when it holds
// this slot's layer, and retires the layer it held.
void close_corporate_layer_slot(CorporateLayerSlot& slot);
void retire_corporate_layer(const CorporateLayerPtr& layer);

}  // namespace vexo::engine::lib
