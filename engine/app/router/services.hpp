#pragma once
// What the router and its rules use of other parts of the engine, as small
// interfaces the engine assembly fills in: the resolver, the country and
// ASN databases, the geosite data, rule providers and the process lookup.
// Each is shared and may be absent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/engine_error.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/vehicle_type.hpp"

namespace vexo::engine::router {

using session::IpAddr;
using session::Session;

// The part of the engine's DNS resolver that routing needs.
class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // One address of `host`, none for an empty answer. The router calls it
  // with `enhanced` off and ignores errors.
  virtual boost::asio::awaitable<std::expected<std::optional<IpAddr>, EngineError>> resolve(std::string host,
                                                                                            bool enhanced) = 0;
  // The static hosts table.
  virtual std::optional<IpAddr> lookup_hosts(std::string_view host) const = 0;
};

// A country or ASN database. Errors carry a text ("country not found",
// "asn not found").
class MmdbLookup {
 public:
  virtual ~MmdbLookup() = default;
  virtual std::expected<std::string, std::string> lookup_country(const IpAddr& address) const = 0;
  virtual std::expected<std::string, std::string> lookup_asn(const IpAddr& address) const = 0;
};

// One domain entry of a geosite list.
struct GeoSiteAttribute {
  std::string key;
};
struct GeoSiteDomain {
  // 0 plain (substring), 1 regular expression, 2 root domain, 3 full domain.
  std::string value;
  std::int32_t kind = 0;
  std::vector<GeoSiteAttribute> attributes;
};

class GeoDataLookup {
 public:
  virtual ~GeoDataLookup() = default;
  // The entries of one list code, or none for an unknown code. The span
  // stays valid while the lookup lives.
  virtual std::optional<std::span<const GeoSiteDomain>> lookup(std::string_view code) const = 0;
};

// A rule provider's vehicle is the proxy providers' kind.
using stream::VehicleType;
using stream::vehicle_type_text;

class RuleProvider {
 public:
  virtual ~RuleProvider() = default;
  virtual std::string_view provider_name() const = 0;
  virtual VehicleType vehicle_type() const = 0;
  // Loads the provider's content; the error is a text for the log.
  virtual boost::asio::awaitable<std::expected<void, std::string>> initialize() = 0;
  // Whether the session is in the provider's list. A classical provider's
  // own process rules may fill the session's process path.
  virtual bool search(Session& session) const = 0;
};

// Rule providers by name, while the rules are built.
using RuleProviderTable = std::map<std::string, std::shared_ptr<RuleProvider>, std::less<>>;

// The owner of a connection's local socket.
class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  // Blocking; the lower-cased path of the owning process, or none.
  virtual std::optional<std::string> lookup_session_process(const Session& session) const = 0;
  // Where the router runs the lookup, off its own threads; none: on the
  // thread that matches (only for lookups that do not block).
  virtual std::optional<boost::asio::any_io_executor> blocking_executor() const { return std::nullopt; }
};

}  // namespace vexo::engine::router
