#pragma once
// The fake-IP pool: hands out addresses of a private IPv4 range to names,
// cyclically, and keeps the pairs in a store (two bounded LRU maps in
// memory, or the engine cache file). Every operation holds the pool's
// lock for writing for its whole run, store awaits included.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/app/profile/cache_store.hpp"
#include "engine/session/ip_network.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dns {

class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;
  virtual boost::asio::awaitable<std::optional<session::IpAddr>> get_by_host(std::string host) = 0;
  virtual boost::asio::awaitable<void> put_by_host(std::string host, session::IpAddr address) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> get_by_ip(session::IpAddr address) = 0;
  virtual boost::asio::awaitable<void> put_by_ip(session::IpAddr address, std::string host) = 0;
  // Removes the address's pair in both directions.
  virtual boost::asio::awaitable<void> del_by_ip(session::IpAddr address) = 0;
  virtual boost::asio::awaitable<bool> exist(session::IpAddr address) = 0;
  virtual boost::asio::awaitable<void> flush() = 0;
};
using FakeIpStorePtr = std::unique_ptr<FakeIpStore>;

// Two LRU maps of `capacity` entries each, without expiry.
FakeIpStorePtr make_memory_fake_ip_store(std::size_t capacity = 1000);
// The "host_to_ip" and "ip_to_host" maps of the engine cache file.
FakeIpStorePtr make_file_fake_ip_store(std::shared_ptr<profile::CacheStore> cache);

class FakeIpPool {
 public:
  // Only IPv4 ranges with a prefix of 1 to 30 can be built.
  static std::expected<std::shared_ptr<FakeIpPool>, std::string> create(FakeIpStorePtr store,
                                                                        const session::IpNetwork& range);
  virtual ~FakeIpPool() = default;

  // The name's fake address, allocating the next free one when it has none.
  virtual boost::asio::awaitable<boost::asio::ip::address_v4> lookup(std::string host) = 0;
  // The name behind the address; none for IPv6.
  virtual boost::asio::awaitable<std::optional<std::string>> reverse_lookup(session::IpAddr address) = 0;
  // Whether the address is a live fake address of this pool.
  virtual boost::asio::awaitable<bool> contains(session::IpAddr address) = 0;
  virtual const session::IpNetwork& range() const = 0;
};
using FakeIpPoolPtr = std::shared_ptr<FakeIpPool>;

// The process-wide memory-store pool of the range (host bits cleared), made
// on first use: a resolver built again with the same range keeps the pairs
// and the cycle position. Holders at the same time share one pool object;
// once none is left, the next call builds a fresh one (with a fresh lock,
// for a later io_context) over the same pairs.
std::expected<FakeIpPoolPtr, std::string> memory_fake_ip_pool(const session::IpNetwork& range);

}  // namespace vexo::engine::dns
