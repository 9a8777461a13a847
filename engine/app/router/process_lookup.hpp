#pragma once
// Which program opened a session: the step between a Session and the
// system's socket-owner query, for the PROCESS-NAME and PROCESS-PATH rules.
// The source is canonicalised (an IPv4-mapped IPv6 address is looked up as
// IPv4), answers are kept for a short while in a process-wide cache
// (negative ones too), and a UDP source from the TUN inbound or from
// loopback is retried on the wildcard addresses its socket is usually
// bound to. Every query blocks; the router runs them on a small pool of
// its own, never on the event loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/app/router/services.hpp"
#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::router {

// The owner of a local socket: (source, protocol 6 or 17) -> image path.
using SocketOwnerQuery = std::function<std::expected<std::string, session::IoError>(const session::SocketAddr& source,
                                                                                    std::uint8_t protocol)>;

struct ProcessCacheLimits {
  std::size_t max_entries = 4096;
  std::chrono::steady_clock::duration life = std::chrono::seconds(10);
};

// Answers by (network, canonical source), with the moment each was stored.
// Expired entries are skipped on lookup and purged only when a store finds
// the cache full; when purging leaves it full still, it is emptied.
class ProcessOwnerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProcessOwnerCache(ProcessCacheLimits limits = {}, Clock now = {});
  ~ProcessOwnerCache();
  ProcessOwnerCache(const ProcessOwnerCache&) = delete;
  ProcessOwnerCache& operator=(const ProcessOwnerCache&) = delete;

  // The stored answer (itself none when no owner was found) while fresh.
  std::optional<std::optional<std::string>> find(session::Network network, const session::SocketAddr& source) const;
  void store(session::Network network, const session::SocketAddr& source, std::optional<std::string> path);
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ::ffff:a.b.c.d becomes a.b.c.d (the port stays); every other address
// stays as it is, ::a.b.c.d included.
session::SocketAddr canonical_source(const session::SocketAddr& source);

// Blocking; the path as the system reports it, or none (every failure of
// the query counts as none).
std::optional<std::string> lookup_session_process(const Session& session, ProcessOwnerCache& cache,
                                                  const SocketOwnerQuery& query);
// Over the process-wide cache and the system's socket tables.
std::optional<std::string> lookup_session_process(const Session& session);

// The router's ProcessLookup: lower-cased answers of the function above,
// run on the process-wide pool of owner lookups. `query` and `cache`
// replace the system's query and the process-wide cache (tests).
std::shared_ptr<const ProcessLookup> make_process_lookup(SocketOwnerQuery query = {},
                                                         std::shared_ptr<ProcessOwnerCache> cache = {});

}  // namespace vexo::engine::router
