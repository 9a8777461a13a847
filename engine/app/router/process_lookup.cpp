/*
 * Finds the program that owns a session's source socket and remembers the answer for a short time.
 * A lookup canonicalises the source, tries the cache, and on a miss queries the system, with a
 * second round on wildcard addresses for some UDP sources; the outcome is stored either way.
 * SocketProcessLookup wraps this for the router, lower-cases the path and names the pool on which
 * the blocking call should run. The cache locks itself, but no lock is held during a query, so two
 * threads that miss the same key may both ask.
 */
#include "engine/app/router/process_lookup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/third_party/sock2proc/sock2proc.hpp"

namespace vexo::engine::router {

namespace {

constexpr log::Logger kLog("vexo_wg_core::router");

using session::Network;
using session::SocketAddr;

struct CacheKey {
  Network network = Network::Tcp;
  SocketAddr source;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept {
    return std::hash<SocketAddr>{}(key.source) * 31 + static_cast<std::size_t>(key.network);
  }
};

struct CacheEntry {
  std::optional<std::string> path;
  std::chrono::steady_clock::time_point stored;
};

std::uint8_t protocol_of(Network network) {
  return network == Network::Tcp ? third_party::sock2proc::kProtocolTcp : third_party::sock2proc::kProtocolUdp;
}

// Turns every query error into "no owner", so callers cannot tell a failed scan from a socket that
// was not found.
std::optional<std::string> ask(const SocketOwnerQuery& query, const SocketAddr& source, std::uint8_t protocol) {
  auto answer = query(source, protocol);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::expected<std::string, session::IoError> system_query(const SocketAddr& source, std::uint8_t protocol) {
  return third_party::sock2proc::find_process_by_socket(source, std::nullopt, protocol);
}

ProcessOwnerCache& process_cache() {
  static ProcessOwnerCache cache;
  return cache;
}

// The lookups block for a scan of the system's tables and processes. Two
// threads, so one slow scan does not hold up every new connection with a
// process rule; process-wide, named so they do not carry the name of the
// engine thread that first used them.
boost::asio::any_io_executor lookup_pool() {
  // Created on first use and never deleted, so process exit does not wait in the pool's destructor
  // for a scan that is still running.
  static boost::asio::thread_pool* pool = [] {
    auto* p = new boost::asio::thread_pool(2);
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(*p, [] { pthread_setname_np(pthread_self(), "vexo-proc-owner"); });
    }
    return p;
  }();
  return pool->get_executor();
}

class SocketProcessLookup final : public ProcessLookup {
 public:
  SocketProcessLookup(SocketOwnerQuery query, std::shared_ptr<ProcessOwnerCache> cache)
      : query_(std::move(query)), cache_(std::move(cache)) {}

  std::optional<std::string> lookup_session_process(const Session& session) const override {
    // Without a cache of its own the object shares the process-wide one.
    ProcessOwnerCache& cache = cache_ ? *cache_ : process_cache();
    // The qualifier is needed: inside the class the plain name finds this member function and not
    // the free one.
    auto path = router::lookup_session_process(session, cache, query_);
    // Rules compare without letter case.
    if (path) return encoding::unicode_lower(*path);
    return path;
  }

  std::optional<boost::asio::any_io_executor> blocking_executor() const override { return lookup_pool(); }

 private:
  SocketOwnerQuery query_;
  std::shared_ptr<ProcessOwnerCache> cache_;
};

}  // namespace

// Limits and clock are set in the constructor and not changed afterwards, so they are read without
// the mutex, which guards the entries.
struct ProcessOwnerCache::State {
  ProcessCacheLimits limits;
  Clock now;
  mutable std::mutex mutex;
  std::unordered_map<CacheKey, CacheEntry, CacheKeyHash> entries;
};

ProcessOwnerCache::ProcessOwnerCache(ProcessCacheLimits limits, Clock now) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->now = now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); });
}

ProcessOwnerCache::~ProcessOwnerCache() = default;

// The two levels of optional differ in meaning: an empty outer one says to ask the system, while a
// present outer one with an empty inner one says that no owner was found and the answer is still
// fresh.
std::optional<std::optional<std::string>> ProcessOwnerCache::find(Network network, const SocketAddr& source) const {
  const auto now = state_->now();
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(CacheKey{network, source});
  // An entry whose age equals the life is already stale: with ten seconds, one stored at 0 s is
  // refused at 10 s.
  if (it == state_->entries.end() || now - it->second.stored >= state_->limits.life) return std::nullopt;
  return it->second.path;
}

void ProcessOwnerCache::store(Network network, const SocketAddr& source, std::optional<std::string> path) {
  const auto now = state_->now();
  std::lock_guard lock(state_->mutex);
  auto& entries = state_->entries;
  // Room is made before the insert, so with a limit of at least one the map never grows past it.
  // The check does not look whether the key is already present, so replacing an entry in a full
  // cache can purge as well.
  if (entries.size() >= state_->limits.max_entries) {
    std::erase_if(entries, [&](const auto& item) { return now - item.second.stored >= state_->limits.life; });
    if (entries.size() >= state_->limits.max_entries) entries.clear();
  }
  entries.insert_or_assign(CacheKey{network, source}, CacheEntry{std::move(path), now});
}

std::size_t ProcessOwnerCache::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

SocketAddr canonical_source(const SocketAddr& source) {
  if (source.ip.is_v6() && source.ip.to_v6().is_v4_mapped()) {
    return SocketAddr{boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, source.ip.to_v6()), source.port};
  }
  return source;
}

std::optional<std::string> lookup_session_process(const Session& session, ProcessOwnerCache& cache,
                                                  const SocketOwnerQuery& query) {
  const SocketAddr source = canonical_source(session.source);
  // A remembered miss returns here too, which spares a repeated scan for sources without a known
  // owner.
  if (auto cached = cache.find(session.network, source)) return std::move(*cached);

  // An empty query selects the system's own; the reference extends the life of the temporary to
  // the end of the function.
  const SocketOwnerQuery& ask_system = query ? query : SocketOwnerQuery(system_query);
  const std::uint8_t protocol = protocol_of(session.network);
  std::optional<std::string> path = ask(ask_system, source, protocol);
  // A UDP socket that never connected is listed under the address it was
  // bound to, usually a wildcard, not under the source of its packets.
  if (!path && session.network == Network::Udp &&
      (session.inbound_type == session::Type::Tun || source.ip.is_loopback())) {
    const session::IpAddr any4 = boost::asio::ip::address_v4::any();
    const session::IpAddr any6 = boost::asio::ip::address_v6::any();
    std::array<session::IpAddr, 2> wildcards{any4, any6};
    const std::size_t first = source.ip.is_v4() ? 0 : 1;
    for (std::size_t i = first; i < wildcards.size() && !path; ++i) {
      path = ask(ask_system, SocketAddr{wildcards[i], source.port}, protocol);
    }
  }
  // A file name may hold any byte but the slash and NUL.
  if (path) kLog.debug("process of {} is {}", session::to_string(source), encoding::escape_control_bytes(*path));
  // Stored under the session's source even when a wildcard gave the answer, so the next lookup for
  // that source needs no retry. The path keeps its letter case here; lower-casing happens in
  // SocketProcessLookup.
  cache.store(session.network, source, path);
  return path;
}

std::optional<std::string> lookup_session_process(const Session& session) {
  return lookup_session_process(session, process_cache(), SocketOwnerQuery{});
}

std::shared_ptr<const ProcessLookup> make_process_lookup(SocketOwnerQuery query,
                                                         std::shared_ptr<ProcessOwnerCache> cache) {
  return std::make_shared<SocketProcessLookup>(std::move(query), std::move(cache));
}

}  // namespace vexo::engine::router
