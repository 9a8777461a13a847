#include "engine/proxy/transport/h2_pool/pool_registry.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"
#include "engine/stream/network_change.hpp"

namespace vexo::engine::proxy::transport::h2_pool {

namespace {

constexpr log::Logger kLog("vexo_wg_core::h2_pool");

}  // namespace

PoolRegistry& PoolRegistry::instance() {
  static PoolRegistry* registry = new PoolRegistry;  // process-wide, never dropped
  return *registry;
}

PoolRegistry::PoolRegistry() {
  // The network record calls this outside its own lock; the list's lock is
  // taken only to copy the pools out, and each pool's lock after it.
  stream::add_network_change_observer([this](std::uint64_t id, std::uint64_t epoch) { on_network_change(id, epoch); });
}

void PoolRegistry::add(const std::shared_ptr<H2Pool>& pool) {
  std::lock_guard lock(mutex_);
  std::erase_if(pools_, [](const std::weak_ptr<H2Pool>& p) { return p.expired(); });
  pools_.push_back(pool);
}

std::vector<std::shared_ptr<H2Pool>> PoolRegistry::alive() {
  std::vector<std::shared_ptr<H2Pool>> out;
  std::lock_guard lock(mutex_);
  std::erase_if(pools_, [&out](const std::weak_ptr<H2Pool>& p) {
    auto pool = p.lock();
    if (!pool) return true;
    out.push_back(std::move(pool));
    return false;
  });
  return out;
}

void PoolRegistry::on_network_change(std::uint64_t id, std::uint64_t epoch) {
  const auto pools = alive();
  kLog.info("network changed (id {}): epoch {}, {} HTTP/2 pool(s) redial", id, epoch, pools.size());
  for (const auto& pool : pools) pool->on_network_change();
}

void drop_pooled_on_network_change(std::uint64_t network_id) {
  // The registry must be listening before the change is reported.
  PoolRegistry::instance();
  stream::report_network_change(network_id);
}

}  // namespace vexo::engine::proxy::transport::h2_pool
