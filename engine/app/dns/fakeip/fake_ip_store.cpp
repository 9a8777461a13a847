#include <boost/asio/ip/address.hpp>

#include "engine/app/dns/cache/lru_map.hpp"
#include "engine/app/dns/fakeip/fake_ip_pool.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace {

class MemoryFakeIpStore final : public FakeIpStore {
 public:
  explicit MemoryFakeIpStore(std::size_t capacity) : by_host_(capacity), by_ip_(capacity) {}

  asio::awaitable<std::optional<session::IpAddr>> get_by_host(std::string host) override {
    const session::IpAddr* address = by_host_.find(host);
    if (address == nullptr) co_return std::nullopt;
    by_ip_.find(*address);  // the pair is in use in both maps
    co_return *address;
  }
  asio::awaitable<void> put_by_host(std::string host, session::IpAddr address) override {
    by_host_.insert_or_assign(host, address);
    co_return;
  }
  asio::awaitable<std::optional<std::string>> get_by_ip(session::IpAddr address) override {
    const std::string* host = by_ip_.find(address);
    if (host == nullptr) co_return std::nullopt;
    by_host_.find(*host);
    co_return *host;
  }
  asio::awaitable<void> put_by_ip(session::IpAddr address, std::string host) override {
    by_ip_.insert_or_assign(address, std::move(host));
    co_return;
  }
  asio::awaitable<void> del_by_ip(session::IpAddr address) override {
    if (auto host = by_ip_.erase(address)) by_host_.erase(*host);
    co_return;
  }
  asio::awaitable<bool> exist(session::IpAddr address) override { co_return by_ip_.peek(address) != nullptr; }
  asio::awaitable<void> flush() override { co_return; }

 private:
  LruMap<std::string, session::IpAddr> by_host_;
  LruMap<session::IpAddr, std::string> by_ip_;
};

// The pairs live in the cache store's maps as texts; the store does its
// own locking for each access.
class FileFakeIpStore final : public FakeIpStore {
 public:
  explicit FileFakeIpStore(std::shared_ptr<profile::CacheStore> cache) : cache_(std::move(cache)) {}

  asio::awaitable<std::optional<session::IpAddr>> get_by_host(std::string host) override {
    auto op = cache_->lookup_fake_ip(std::move(host));
    const auto text = co_await std::move(op);
    if (!text) co_return std::nullopt;
    // The file is outside input: a text that is no address is no pair.
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(*text, ec);
    if (ec) co_return std::nullopt;
    co_return address;
  }
  asio::awaitable<void> put_by_host(std::string host, session::IpAddr address) override {
    auto op = cache_->put_host_to_ip(std::move(host), address.to_string());
    co_await std::move(op);
  }
  asio::awaitable<std::optional<std::string>> get_by_ip(session::IpAddr address) override {
    auto op = cache_->lookup_fake_ip(address.to_string());
    co_return co_await std::move(op);
  }
  asio::awaitable<void> put_by_ip(session::IpAddr address, std::string host) override {
    auto op = cache_->put_ip_to_host(address.to_string(), std::move(host));
    co_await std::move(op);
  }
  asio::awaitable<void> del_by_ip(session::IpAddr address) override {
    auto get = get_by_ip(address);
    const auto host = co_await std::move(get);
    auto remove = cache_->remove_fake_ip_pair(address.to_string(), host.value_or(std::string()));
    co_await std::move(remove);
  }
  asio::awaitable<bool> exist(session::IpAddr address) override {
    auto get = get_by_ip(address);
    const auto host = co_await std::move(get);
    co_return host.has_value();
  }
  asio::awaitable<void> flush() override { co_return; }

 private:
  std::shared_ptr<profile::CacheStore> cache_;
};

}  // namespace

FakeIpStorePtr make_memory_fake_ip_store(std::size_t capacity) { return std::make_unique<MemoryFakeIpStore>(capacity); }

FakeIpStorePtr make_file_fake_ip_store(std::shared_ptr<profile::CacheStore> cache) {
  return std::make_unique<FileFakeIpStore>(std::move(cache));
}

}  // namespace vexo::engine::dns
