#pragma once
// PoolRegistry: every H2Pool of the process, held weakly, so that a change
// of network retires the pooled connections of all of them. It listens to
// the engine's network-change record (engine/stream/network_change): the
// counter there is the pools' network epoch, and the adapter's report of a
// change reaches every pool through it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vexo::engine::proxy::transport::h2_pool {

class H2Pool;

class PoolRegistry {
 public:
  // Made on first use (the first pool), never dropped.
  static PoolRegistry& instance();

  void add(const std::shared_ptr<H2Pool>& pool);
  // The pools still alive; the dead ones leave the list.
  std::vector<std::shared_ptr<H2Pool>> alive();

 private:
  PoolRegistry();
  // The network-change record's observer: "network changed (id {}): epoch
  // {}, {} HTTP/2 pool(s) redial", then every pool's change.
  void on_network_change(std::uint64_t id, std::uint64_t epoch);

  std::mutex mutex_;
  std::vector<std::weak_ptr<H2Pool>> pools_;
};

// The adapter's entry after a change of network (`network_id` names the
// network the machine is on now; the same id twice changes nothing): every
// pooled connection of an older network takes no new streams.
void drop_pooled_on_network_change(std::uint64_t network_id);

}  // namespace vexo::engine::proxy::transport::h2_pool
