#include "engine/app/dns/fakeip/fake_ip_pool.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "base/log/log.hpp"
#include "engine/stream/async_rw_lock.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

std::uint32_t v4_of(const session::IpNetwork& range) {
  return std::uint32_t{range.octets[0]} << 24 | std::uint32_t{range.octets[1]} << 16 |
         std::uint32_t{range.octets[2]} << 8 | std::uint32_t{range.octets[3]};
}

std::uint32_t mask_of(std::uint8_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

std::expected<void, std::string> check_range(const session::IpNetwork& range) {
  if (range.v6) return std::unexpected("fake-ip range " + range.to_string() + " is not an IPv4 network");
  // Prefixes 0, 31 and 32 leave no cycle of addresses inside the network.
  if (range.prefix < 1 || range.prefix > 30) {
    return std::unexpected("fake-ip range " + range.to_string() + " has prefix length " + std::to_string(range.prefix) +
                           "; it must be 1 to 30");
  }
  return {};
}

// What a pool remembers: the pairs and the position in the cycle.
struct PoolState {
  explicit PoolState(FakeIpStorePtr s) : store(std::move(s)) {}
  FakeIpStorePtr store;
  std::uint32_t offset = 0;
};

class Pool final : public FakeIpPool {
 public:
  Pool(std::shared_ptr<PoolState> state, const session::IpNetwork& range)
      : state_(std::move(state)),
        store_(*state_->store),
        offset_(state_->offset),
        range_(range),
        mask_(mask_of(range.prefix)),
        network_(v4_of(range) & mask_),
        max_(network_ + ~mask_),
        min_(network_ + 2) {}

  asio::awaitable<asio::ip::address_v4> lookup(std::string host) override {
    auto locking = lock_.write();
    auto guard = co_await std::move(locking);
    auto get = store_.get_by_host(host);
    const auto stored = co_await std::move(get);
    // An address that is not one of this range's (an IPv6 text or the pair
    // of another range, both possible in the cache file) is no pair: the
    // name would otherwise be answered with an address no one maps back.
    if (stored && stored->is_v4() && in_range(stored->to_v4().to_uint())) co_return stored->to_v4();

    const std::uint32_t start = offset_;
    const std::uint32_t count = max_ - min_;
    std::uint32_t candidate = 0;
    for (;;) {
      offset_ = (offset_ + 1) % count;
      if (offset_ == start) {
        // A whole cycle without a free address: the next one is taken
        // from the name that holds it.
        offset_ = (offset_ + 1) % count;
        candidate = min_ + offset_ - 1;
        auto del = store_.del_by_ip(address(candidate));
        co_await std::move(del);
        break;
      }
      candidate = min_ + offset_ - 1;
      auto exist = store_.exist(address(candidate));
      if (!co_await std::move(exist)) break;
    }
    const auto chosen = asio::ip::address_v4(candidate);
    auto put_ip = store_.put_by_ip(chosen, host);
    co_await std::move(put_ip);
    auto put_host = store_.put_by_host(host, chosen);
    co_await std::move(put_host);
    kLog.debug("fake dns lookup: {} -> {}", host, chosen.to_string());
    co_return chosen;
  }

  asio::awaitable<std::optional<std::string>> reverse_lookup(session::IpAddr address) override {
    auto locking = lock_.write();
    auto guard = co_await std::move(locking);
    if (!address.is_v4()) co_return std::nullopt;
    auto get = store_.get_by_ip(address);
    co_return co_await std::move(get);
  }

  asio::awaitable<bool> contains(session::IpAddr address) override {
    auto locking = lock_.write();
    auto guard = co_await std::move(locking);
    if (!address.is_v4()) co_return false;
    const auto v4 = address.to_v4();
    if (v4 == asio::ip::address_v4::broadcast() || v4.is_multicast() || !in_range(v4.to_uint())) co_return false;
    auto exist = store_.exist(address);
    co_return co_await std::move(exist);
  }

  const session::IpNetwork& range() const override { return range_; }

 private:
  static session::IpAddr address(std::uint32_t value) { return asio::ip::address_v4(value); }
  bool in_range(std::uint32_t value) const { return (value & mask_) == network_; }

  std::shared_ptr<PoolState> state_;
  FakeIpStore& store_;
  std::uint32_t& offset_;
  session::IpNetwork range_;
  std::uint32_t mask_;
  std::uint32_t network_;
  std::uint32_t max_;
  std::uint32_t min_;
  stream::AsyncRwLock lock_;
};

}  // namespace

std::expected<std::shared_ptr<FakeIpPool>, std::string> FakeIpPool::create(FakeIpStorePtr store,
                                                                           const session::IpNetwork& range) {
  if (auto ok = check_range(range); !ok) return std::unexpected(std::move(ok).error());
  if (!store) return std::unexpected(std::string("fake-ip pool has no store"));
  return std::make_shared<Pool>(std::make_shared<PoolState>(std::move(store)), range);
}

std::expected<FakeIpPoolPtr, std::string> memory_fake_ip_pool(const session::IpNetwork& range) {
  if (auto ok = check_range(range); !ok) return std::unexpected(std::move(ok).error());
  // The pairs and the cycle position are kept for the whole process, so a
  // resolver built again keeps them. The pool itself, whose lock parks its
  // waiters on timers of the executors that used it, is shared only while
  // someone holds it: a later engine run, on another io_context, gets a
  // fresh one over the same state. Never destroyed, so no task still
  // running at exit finds it gone.
  struct Entry {
    std::shared_ptr<PoolState> state;
    std::weak_ptr<FakeIpPool> pool;
  };
  static std::mutex mutex;
  static auto* pools = new std::map<std::pair<std::uint32_t, std::uint8_t>, Entry>();
  const std::pair key{v4_of(range) & mask_of(range.prefix), range.prefix};
  std::lock_guard lock(mutex);
  auto& entry = (*pools)[key];
  if (auto live = entry.pool.lock()) return live;
  if (!entry.state) entry.state = std::make_shared<PoolState>(make_memory_fake_ip_store());
  FakeIpPoolPtr pool = std::make_shared<Pool>(entry.state, range);
  entry.pool = pool;
  return pool;
}

}  // namespace vexo::engine::dns
