/*
 * Moves layers in and out of each run's slot and keeps the process-wide record in step. Publishing
 * and closing both lock the record first and the slot second, an order that other code taking both
 * must follow to avoid a deadlock, and retire the outgoing layer after both locks are released.
 */
#include "engine/lib/corporate_layer.hpp"

namespace vexo::engine::lib {
namespace {

// Incremented before use, so slot numbers start at 1 and 0 is left to mean that no slot owns the
// record.
std::atomic<std::uint64_t> g_slot_counter{0};

struct CurrentRecord {
  std::mutex mutex;
  CurrentCorporateLayer record;
};

CurrentRecord& current_record() {
  static CurrentRecord instance;
  return instance;
}

}  // namespace

CorporateLayer::CorporateLayer(boost::asio::any_io_executor executor, dns::SplitDnsTablePtr split_dns,
                               stream::HandlerMapPtr bootstrap_outbounds, dns::DnsResolverPtr resolver)
    : executor_(std::move(executor)),
      split_dns_(std::move(split_dns)),
      bootstrap_outbounds_(std::move(bootstrap_outbounds)),
      resolver_(std::move(resolver)) {}

boost::asio::awaitable<dispatcher::CorporateDecision> CorporateLayer::route_decision(const session::Session&) const {
  co_return dispatcher::CorporateDecision{};
}

void CorporateLayer::retire() {
  retired_.store(true);
  routes_anything_.store(false);
}

CorporateLayerSlot::CorporateLayerSlot() : number_(++g_slot_counter) {}

CorporateLayerPtr CorporateLayerSlot::current() const {
  std::lock_guard guard(mutex_);
  return layer_;
}

bool CorporateLayerSlot::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

CurrentCorporateLayerGuard lock_current_corporate_layer() {
  auto& r = current_record();
  // The lock travels inside the guard; a thread that still holds one must not call this again, as
  // the mutex is not recursive.
  return CurrentCorporateLayerGuard(std::unique_lock(r.mutex), r.record);
}

void retire_corporate_layer(const CorporateLayerPtr& layer) {
  if (layer) layer->retire();
}

void publish_corporate_layer(CorporateLayerSlot& slot, CorporateLayerPtr layer) {
  CorporateLayerPtr replaced;
  {
    auto current = lock_current_corporate_layer();
    std::lock_guard guard(slot.mutex_);
    if (slot.closed_) {
      replaced = std::move(layer);
    } else {
      // Copied into the slot first and moved into the record second; the other way round would
      // store null in the slot.
      replaced = std::exchange(slot.layer_, layer);
      current->layer = std::move(layer);
      current->slot_number = slot.number_;
    }
  }
  retire_corporate_layer(replaced);
}

void close_corporate_layer_slot(CorporateLayerSlot& slot) {
  CorporateLayerPtr held;
  {
    auto current = lock_current_corporate_layer();
    std::lock_guard guard(slot.mutex_);
    slot.closed_ = true;
    held = std::exchange(slot.layer_, nullptr);
    // If slot 1 published and then slot 2, closing slot 1 finds number 2 here and leaves the newer
    // layer current.
    if (current->slot_number == slot.number_) {
      current->layer = nullptr;
      current->slot_number = 0;
    }
  }
  retire_corporate_layer(held);
}

}  // namespace vexo::engine::lib
