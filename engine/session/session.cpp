#include "base/encoding/debug_text.hpp"
#include "base/encoding/host_port.hpp"
#include "base/encoding/utf8.hpp"
#include "engine/session/session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace vexo::engine::session {

namespace {

// Plain IPv4 or IPv6 literal; IPv6 scope suffixes and brackets are not
// address text here, so such hosts stay names.
std::optional<IpAddr> parse_ip_literal(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  IpAddr ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

IoError invalid_buf() { return IoError::other("invalid buf"); }

std::uint16_t read_port(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put_port(std::uint16_t port, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace

std::string_view network_text(Network network) { return network == Network::Tcp ? "TCP" : "UDP"; }

std::string_view network_name(Network network) { return network == Network::Tcp ? "Tcp" : "Udp"; }

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Http:
      return "Http";
    case Type::HttpConnect:
      return "HttpConnect";
    case Type::Socks5:
      return "Socks5";
    case Type::Tun:
      return "Tun";
    case Type::Tunnel:
      return "Tunnel";
    case Type::Shadowsocks:
      return "Shadowsocks";
    case Type::Anytls:
      return "Anytls";
    case Type::Ignore:
      return "Ignore";
  }
  return "Http";
}

std::string to_string(const SocketAddr& addr) { return encoding::join_host_port(addr.ip.to_string(), addr.port); }

// ---------------------------------------------------------------- SocksAddr

std::expected<SocksAddr, IoError> SocksAddr::domain(std::string name, std::uint16_t port) {
  if (name.size() > kMaxDomainLength) return std::unexpected(IoError::other("domain too long"));
  // Checked here, once for every reader and codec: a name that one codec
  // takes and another refuses could not be relayed.
  if (!encoding::is_valid_utf8(name)) return std::unexpected(IoError::other("invalid domain"));
  SocksAddr a;
  a.value_ = Domain{std::move(name), port};
  return a;
}

SocksAddr::SocksAddr(const SocksAddr& other) : value_(other.value_) {
  if (const auto* d = std::get_if<Domain>(&value_)) {
    if (auto ip = parse_ip_literal(d->name)) value_ = SocketAddr{*ip, d->port};
  }
}

SocksAddr& SocksAddr::operator=(const SocksAddr& other) {
  if (this != &other) *this = SocksAddr(other);
  return *this;
}

const std::string* SocksAddr::domain_name() const {
  const auto* d = std::get_if<Domain>(&value_);
  return d ? &d->name : nullptr;
}

std::uint16_t SocksAddr::port() const {
  if (const auto* s = socket_addr()) return s->port;
  return std::get<Domain>(value_).port;
}

std::expected<SocksAddr, IoError> socks_addr_from_host_port(std::string_view host, std::uint16_t port) {
  if (auto ip = parse_ip_literal(host)) return SocksAddr(*ip, port);
  return SocksAddr::domain(std::string(host), port);
}

SocksAddr socks_addr_from_address(const SocksAddr& addr) { return SocksAddr(addr); }

std::optional<IpAddr> socks_addr_ip(const SocksAddr& addr) {
  if (const auto* s = addr.socket_addr()) return s->ip;
  return parse_ip_literal(*addr.domain_name());
}

std::string socks_addr_host(const SocksAddr& addr) {
  if (const auto* s = addr.socket_addr()) return s->ip.to_string();
  return *addr.domain_name();
}

std::optional<SocketAddr> try_socket_addr(SocksAddr addr) {
  if (const auto* s = addr.socket_addr()) return *s;
  return std::nullopt;
}

std::expected<SocketAddr, IoError> expect_socket_addr(const SocksAddr& addr) {
  if (const auto* s = addr.socket_addr()) return *s;
  return std::unexpected(IoError::other(fmt::format("not a socket address: {}", socks_addr_display(addr))));
}

std::string socks_addr_display(const SocksAddr& addr) {
  if (const auto* s = addr.socket_addr()) return to_string(*s);
  // Names come from peers; escaped, one cannot forge a log line.
  return fmt::format("{}:{}", encoding::escape_control_bytes(*addr.domain_name()), addr.port());
}

std::expected<void, IoError> check_destination_name(std::string_view name) {
  if (name.empty()) return std::unexpected(IoError(IoErrorKind::InvalidData, "empty domain"));
  const bool control = std::ranges::any_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control) return std::unexpected(IoError(IoErrorKind::InvalidData, "invalid domain"));
  return {};
}

std::expected<void, IoError> check_destination(const SocksAddr& addr) {
  if (const auto* name = addr.domain_name()) return check_destination_name(*name);
  return {};
}

std::expected<SocksAddr, IoError> read_socks_addr(std::span<const std::uint8_t>& buf) {
  if (buf.size() < 2) return std::unexpected(invalid_buf());
  const std::span<const std::uint8_t> rest = buf.subspan(1);
  switch (buf[0]) {
    case 1: {
      if (rest.size() < 6) return std::unexpected(invalid_buf());
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(rest.begin(), 4, b.begin());
      SocksAddr a(IpAddr(boost::asio::ip::address_v4(b)), read_port(rest.data() + 4));
      buf = rest.subspan(6);
      return a;
    }
    case 3: {
      const std::size_t len = rest[0];
      const std::span<const std::uint8_t> tail = rest.subspan(1);
      if (tail.size() < len + 2) return std::unexpected(invalid_buf());
      const auto name = tail.first(len);
      auto a = SocksAddr::domain(std::string(name.begin(), name.end()), read_port(tail.data() + len));
      if (!a) return a;
      buf = tail.subspan(len + 2);
      return a;
    }
    case 4: {
      if (rest.size() < 18) return std::unexpected(invalid_buf());
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(rest.begin(), 16, b.begin());
      SocksAddr a(IpAddr(boost::asio::ip::address_v6(b)), read_port(rest.data() + 16));
      buf = rest.subspan(18);
      return a;
    }
    default:
      return std::unexpected(IoError::other("invalid address type"));
  }
}

void write_socks_addr(const SocksAddr& addr, std::vector<std::uint8_t>& out) {
  if (const auto* s = addr.socket_addr()) {
    if (s->ip.is_v4()) {
      out.push_back(1);
      const auto b = s->ip.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(4);
      const auto b = s->ip.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    put_port(s->port, out);
    return;
  }
  const std::string& name = *addr.domain_name();
  out.push_back(3);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  put_port(addr.port(), out);
}

std::size_t socks_addr_wire_size(const SocksAddr& addr) {
  if (const auto* s = addr.socket_addr()) return s->ip.is_v4() ? 1 + 4 + 2 : 1 + 16 + 2;
  return 1 + 1 + addr.domain_name()->size() + 2;
}

// ---------------------------------------------------------------- Session

nlohmann::ordered_json traffic_stats_json(const TrafficStats& stats) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(stats.connection_duration);
  const auto nanos = stats.connection_duration - secs;
  nlohmann::ordered_json duration;
  duration["secs"] = static_cast<std::uint64_t>(secs.count());
  duration["nanos"] = static_cast<std::uint32_t>(nanos.count());
  nlohmann::ordered_json j;
  j["bytes_uploaded"] = stats.bytes_uploaded;
  j["bytes_downloaded"] = stats.bytes_downloaded;
  j["connection_duration"] = std::move(duration);
  j["average_throughput"] = stats.average_throughput;
  j["peak_throughput"] = stats.peak_throughput;
  j["request_frequency"] = stats.request_frequency;
  j["is_bidirectional"] = stats.is_bidirectional;
  return j;
}

bool ProcessPath::set(std::optional<std::string> path) {
  if (value_) return false;
  value_ = std::make_shared<const std::optional<std::string>>(std::move(path));
  return true;
}

std::string session_display(const Session& session) {
  if (session.resolved_ip) {
    return fmt::format("[{}] {} -> {}[{}]", network_text(session.network), to_string(session.source),
                       socks_addr_display(session.destination), session.resolved_ip->to_string());
  }
  return fmt::format("[{}] {} -> {}", network_text(session.network), to_string(session.source),
                     socks_addr_display(session.destination));
}

std::optional<std::string_view> session_domain(const Session& session) {
  std::string_view name;
  if (const auto* destination = session.destination.domain_name()) {
    name = *destination;
  } else if (session.sniffed_host) {
    name = *session.sniffed_host;
  } else {
    return std::nullopt;
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

nlohmann::ordered_json session_metadata_map(const Session& session) {
  std::string destination_ip;
  const std::optional<IpAddr> ip = session.resolved_ip ? session.resolved_ip : socks_addr_ip(session.destination);
  if (ip) {
    destination_ip = session.asn ? fmt::format("{}({})", ip->to_string(), *session.asn) : ip->to_string();
  }
  std::string host;
  if (const auto* name = session.destination.domain_name()) {
    host = *name;
  } else if (session.sniffed_host) {
    host = *session.sniffed_host;
  } else {
    host = socks_addr_host(session.destination);
  }
  nlohmann::ordered_json m;
  m["network"] = network_name(session.network);
  m["type"] = type_name(session.inbound_type);
  m["sourceIP"] = session.source.ip.to_string();
  m["sourcePort"] = session.source.port;
  m["destinationIP"] = std::move(destination_ip);
  m["destinationPort"] = session.destination.port();
  m["host"] = std::move(host);
  m["asn"] = session.asn ? nlohmann::ordered_json(*session.asn) : nlohmann::ordered_json(nullptr);
  m["traffic_stats"] = session.traffic_stats ? traffic_stats_json(*session.traffic_stats)
                                             : nlohmann::ordered_json(nullptr);
  if (session.inbound_user) m["inboundUser"] = *session.inbound_user;
  return m;
}

}  // namespace vexo::engine::session

std::size_t std::hash<vexo::engine::session::SocketAddr>::operator()(
    const vexo::engine::session::SocketAddr& addr) const noexcept {
  const std::size_t h = std::hash<boost::asio::ip::address>()(addr.ip);
  return h ^ (static_cast<std::size_t>(addr.port) * 0x9E3779B97F4A7C15ULL);
}

std::size_t std::hash<vexo::engine::session::SocksAddr>::operator()(
    const vexo::engine::session::SocksAddr& addr) const noexcept {
  if (const auto* s = addr.socket_addr()) return std::hash<vexo::engine::session::SocketAddr>()(*s);
  const std::size_t h = std::hash<std::string>()(*addr.domain_name());
  return h ^ (static_cast<std::size_t>(addr.port()) * 0x9E3779B97F4A7C15ULL + 1);
}
