#pragma once
// The routing layer's lookup tables, rebuilt whole from the connection list
// after every change and read without I/O: which connection an address or a
// name belongs to.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/app/corporate/route_set.hpp"
#include "engine/session/ip_network.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::corporate {

// Prefixes of one family to connection names, longest prefix first.
class PrefixTable {
 public:
  explicit PrefixTable(bool v6) : v6_(v6) {}
  // A prefix already in the table keeps its first connection. Networks of
  // the other family are ignored.
  void insert(const session::IpNetwork& network, const std::string& name);
  // The connection of the longest matching prefix.
  std::optional<std::string> match(const session::IpAddr& address) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::pair<std::uint8_t, std::array<std::uint8_t, 16>>;
  bool v6_;
  // Ordered by length, longest first.
  std::map<Key, std::string, std::greater<>> entries_;
};

struct CorporateTables {
  PrefixTable v4_include{false};
  PrefixTable v6_include{true};
  PrefixTable v4_exclude{false};
  PrefixTable v6_exclude{true};
  // Domain suffix to connection name.
  std::map<std::string, std::string, std::less<>> domains;
  // Claimed registrable domains of gateways, to connection name: they yield
  // to the gateway host set, so a gateway is never reached through a tunnel.
  std::map<std::string, std::string, std::less<>> claimed_domains;
  std::set<std::string, std::less<>> gateway_hosts;
  std::optional<std::string> default_connection;
  std::map<std::string, stream::OutboundHandlerPtr, std::less<>> outbounds;
  // The connections' name servers: connection name to servers.
  std::map<std::string, std::vector<session::IpAddr>, std::less<>> name_servers;
  bool has_includes = false;
  bool active = false;
};

// One connection as the tables see it.
struct TableInput {
  std::string name;
  std::optional<std::string> gateway_host;
  std::optional<CorpRouteSet> route_set;
  stream::OutboundHandlerPtr outbound;
};

CorporateTables build_corporate_tables(std::span<const TableInput> connections);

// The connection an address belongs to: none when an exclude prefix of its
// family matches or no include prefix does. An IPv4-mapped IPv6 address is
// looked up as its IPv4 address.
std::optional<std::string> match_corporate_address(const CorporateTables& tables, const session::IpAddr& address);

// What a cleaned name alone says.
struct NameMatch {
  enum class Kind : std::uint8_t {
    // `connection` names it.
    Connection,
    // Not corporate (a gateway's name, or no include networks to resolve into).
    NotCorporate,
    // Resolve it and match the address.
    Resolve,
  };
  Kind kind = Kind::NotCorporate;
  std::string connection;
};
NameMatch match_corporate_name(const CorporateTables& tables, std::string_view cleaned_name);

// Whether a session may go to a corporate tunnel at all: it came from the
// TUN inbound or from a loopback source (127.0.0.0/8, ::1, or either mapped
// into IPv6).
bool session_may_be_corporate(const session::Session& session);

}  // namespace vexo::engine::corporate
