#pragma once
// Session: the record of one TCP connection or UDP flow, made by the
// inbound that accepted it and passed by value into dispatch. Its
// destination is a SocksAddr: an IP socket address, or a host name of at
// most 255 bytes with a port.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/session/io_error.hpp"

namespace vexo::engine::session {

using IpAddr = boost::asio::ip::address;

// ---------------------------------------------------------------- enums

enum class Network : std::uint8_t { Tcp = 0, Udp = 1 };
// "TCP", "UDP": the text of log lines.
std::string_view network_text(Network network);
// "Tcp", "Udp": the control API's name.
std::string_view network_name(Network network);

// The kind of inbound that accepted the connection.
enum class Type : std::uint8_t {
  Http = 0,
  HttpConnect = 1,
  Socks5 = 2,
  Tun = 3,
  Tunnel = 4,  // the port-forward listener
  Shadowsocks = 5,
  Anytls = 6,
  Ignore = 7,
};
// The control API's name: "Http", "HttpConnect", "Socks5", "Tun", "Tunnel",
// "Shadowsocks", "Anytls", "Ignore".
std::string_view type_name(Type type);

// ---------------------------------------------------------------- addresses

// An IP address with a port.
struct SocketAddr {
  IpAddr ip;  // 0.0.0.0 by default
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};
// "1.2.3.4:80", "[2001:db8::1]:443".
std::string to_string(const SocketAddr& addr);

// Longest host name a SocksAddr holds (the wire form's length byte).
inline constexpr std::size_t kMaxDomainLength = 255;

class SocksAddr {
 public:
  struct Domain {
    std::string name;  // UTF-8, at most kMaxDomainLength bytes
    std::uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };

  // The IP form 0.0.0.0:0.
  SocksAddr() = default;
  SocksAddr(SocketAddr addr) : value_(addr) {}  // NOLINT: an IP address is a destination
  SocksAddr(IpAddr ip, std::uint16_t port) : value_(SocketAddr{ip, port}) {}
  // The name form exactly as given, even when the text is an IP literal
  // (copying turns that into the IP form). Refuses a name over 255 bytes
  // with "domain too long" and one that is not UTF-8 with "invalid domain"
  // (kind Other): every codec can then write what any other one read.
  static std::expected<SocksAddr, IoError> domain(std::string name, std::uint16_t port);

  // A copy normalises: a name form holding an IP literal becomes the IP form.
  SocksAddr(const SocksAddr& other);
  SocksAddr& operator=(const SocksAddr& other);
  SocksAddr(SocksAddr&&) noexcept = default;
  SocksAddr& operator=(SocksAddr&&) noexcept = default;

  bool is_ip() const { return std::holds_alternative<SocketAddr>(value_); }
  bool is_domain() const { return !is_ip(); }
  // The IP form's address, or nullptr.
  const SocketAddr* socket_addr() const { return std::get_if<SocketAddr>(&value_); }
  // The name form's name, or nullptr.
  const std::string* domain_name() const;
  std::uint16_t port() const;

  // Structural, byte for byte.
  bool operator==(const SocksAddr&) const = default;

 private:
  std::variant<SocketAddr, Domain> value_;
};

// An IP literal (IPv4, or IPv6 without brackets) gives the IP form; any
// other UTF-8 text shorter than 256 bytes the name form; longer text fails
// with "domain too long", other bytes with "invalid domain" (kind Other).
std::expected<SocksAddr, IoError> socks_addr_from_host_port(std::string_view host, std::uint16_t port);
// An owned copy; a name form holding an IP literal comes back as the IP form.
SocksAddr socks_addr_from_address(const SocksAddr& addr);
// The IP form's address; for the name form the name read as an IP literal.
std::optional<IpAddr> socks_addr_ip(const SocksAddr& addr);
// The name, or the address in standard text (no brackets, no port).
std::string socks_addr_host(const SocksAddr& addr);
inline std::uint16_t socks_addr_port(const SocksAddr& addr) { return addr.port(); }
// The IP form's socket address; none for the name form.
std::optional<SocketAddr> try_socket_addr(SocksAddr addr);
// For callers that resolved names first; a name form gives
// "not a socket address: NAME:PORT" (kind Other).
std::expected<SocketAddr, IoError> expect_socket_addr(const SocksAddr& addr);
// "name:port", "1.2.3.4:80", "[::1]:53"; control bytes of the name as
// \xHH, so that the text is safe in a log line.
std::string socks_addr_display(const SocksAddr& addr);

// Refuses a destination name from a peer that resolvers and rules would
// read differently: the empty name, which the system resolver answers with
// the local host, and a name holding a control byte (below 0x20, or 0x7f):
// the resolver stops at a NUL that the rules read past, so
// "localhost\0.example" would reach 127.0.0.1 beside a rule on "localhost".
// Errors (kind InvalidData): "empty domain", "invalid domain".
std::expected<void, IoError> check_destination_name(std::string_view name);
// The IP form passes; the name form as check_destination_name.
std::expected<void, IoError> check_destination(const SocksAddr& addr);

// SOCKS wire form: type byte (1 IPv4, 3 name, 4 IPv6), address, big-endian
// port. Reads one address from the front of `buf` and advances `buf` past
// it; failures ("invalid buf", "invalid address type", "invalid domain",
// kind Other) leave `buf` as it was. Any UTF-8 name is read, the empty one
// too (a server may answer with it); an inbound checks a destination with
// check_destination.
std::expected<SocksAddr, IoError> read_socks_addr(std::span<const std::uint8_t>& buf);
// Appends the wire form to `out` (an IPv4-mapped IPv6 address stays IPv6).
void write_socks_addr(const SocksAddr& addr, std::vector<std::uint8_t>& out);
// Bytes the wire form of `addr` takes.
std::size_t socks_addr_wire_size(const SocksAddr& addr);

// ---------------------------------------------------------------- session

// Per-connection traffic figures a session may carry; shown as JSON.
struct TrafficStats {
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::chrono::nanoseconds connection_duration{0};
  double average_throughput = 0;
  double peak_throughput = 0;
  double request_frequency = 0;
  bool is_bidirectional = false;
  bool operator==(const TrafficStats&) const = default;
};
// {"bytes_uploaded", "bytes_downloaded", "connection_duration": {"secs",
// "nanos"}, "average_throughput", "peak_throughput", "request_frequency",
// "is_bidirectional"} in that order.
nlohmann::ordered_json traffic_stats_json(const TrafficStats& stats);

// The lower-cased path of the process that owns the connection, looked up
// at most once. Copies share the answer once it is known.
class ProcessPath {
 public:
  bool is_set() const { return value_ != nullptr; }
  // The lookup's answer (none: no owner found); nullptr before the lookup.
  const std::optional<std::string>* get() const { return value_.get(); }
  // Keeps the first answer; later calls change nothing and return false.
  bool set(std::optional<std::string> path);

 private:
  std::shared_ptr<const std::optional<std::string>> value_;
};

struct OutboundInterface;  // engine/session/outbound_interface.hpp

struct Session {
  Network network = Network::Tcp;
  Type inbound_type = Type::Http;
  SocketAddr source;      // the client, 0.0.0.0:0 until the inbound sets it
  SocksAddr destination;  // 0.0.0.0:0 until the inbound sets it
  std::optional<IpAddr> resolved_ip;
  std::optional<std::uint32_t> so_mark;
  // The interface outbound sockets bind to; nullptr for none. Shared and
  // never changed once set, so copies may share it.
  std::shared_ptr<const OutboundInterface> iface;
  std::optional<std::string> asn;
  std::optional<std::string> inbound_user;
  std::optional<std::string> sniffed_host;
  std::optional<TrafficStats> traffic_stats;
  ProcessPath process_path;
};

// "[TCP] 192.168.1.5:50123 -> example.com:443", with "[203.0.113.7]"
// appended (no space) when resolved_ip is set.
std::string session_display(const Session& session);
// The name that name-matching rules compare against: the destination's
// name, else the sniffed host for an IP destination, else none, without
// one trailing dot: "x.example." is the same name as "x.example" to every
// resolver, so it must be to the rules too. The view points into the
// session.
std::optional<std::string_view> session_domain(const Session& session);
// The "metadata" object the control API shows for a connection. Members
// are in insertion order; readers must not rely on any order.
nlohmann::ordered_json session_metadata_map(const Session& session);

}  // namespace vexo::engine::session

template <>
struct std::hash<vexo::engine::session::SocketAddr> {
  std::size_t operator()(const vexo::engine::session::SocketAddr& addr) const noexcept;
};
template <>
struct std::hash<vexo::engine::session::SocksAddr> {
  std::size_t operator()(const vexo::engine::session::SocksAddr& addr) const noexcept;
};
