#pragma once
// DnsClient: the upstream client of one name server over UDP, TCP, DNS over
// TLS or DNS over HTTPS. It keeps at most one connection (ConnectionSlot),
// made by the first query and made again when it died, with a back-off
// between failed attempts; its sockets come from a DnsSocketRuntime over
// the entry's outbound.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/app/dns/client/connection_slot.hpp"
#include "engine/app/dns/client/dns_connection.hpp"
#include "engine/app/dns/client/socket_runtime.hpp"
#include "engine/app/dns/upstream_client.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::dns {

// The limits of a client; tests shorten them.
struct DnsClientTimings {
  // One connect attempt, whatever the transport.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
  // Establishing a TCP connection (also under DoT and DoH).
  std::chrono::nanoseconds tcp_connect_limit = std::chrono::seconds(5);
  // One query's answer on UDP, TCP and DoT (DoH has none of its own).
  std::chrono::nanoseconds query_limit = std::chrono::seconds(5);
  // Queries waiting for a connection's writer.
  std::size_t queue_depth = 32;
};

// How the client reaches its server, fixed at creation.
struct ConnectionSettings {
  config::DnsNetMode net = config::DnsNetMode::Udp;
  SocketAddr server;
  // The TLS server name (DoT, DoH): the entry's host.
  std::string server_name;
  InterfaceChoice iface;
  std::optional<std::uint32_t> routing_mark;
  // The entry's outbound ("DIRECT" when it names none).
  stream::OutboundHandlerPtr proxy;
  std::string proxy_name;
  // DoT and DoH trust anchors; none: the system store.
  tls::TrustedRootsPtr trust_roots;

  // "UDP: 192.0.2.1:53 bind: eth0 via proxy: DIRECT", "TLS: ... host: dns.example via proxy: ...".
  std::string display() const;
};

// One connection to the server as `settings` say (the transport's set-up).
boost::asio::awaitable<std::expected<DnsConnectionPtr, std::string>> connect_transport(
    const ConnectionSettings& settings, const DnsClientTimings& timings);

// Makes one connection; the client runs it under its connect limit.
using TransportConnect = std::function<boost::asio::awaitable<std::expected<DnsConnectionPtr, std::string>>()>;

class DnsClient final : public UpstreamClient {
 public:
  struct Identity {
    std::string host;
    std::uint16_t port = 0;
    config::DnsNetMode net = config::DnsNetMode::Udp;
    std::string iface_debug;
    std::string proxy_debug;
    std::string settings_text;
  };

  DnsClient(Identity identity, std::optional<config::ClientSubnet> client_subnet, TransportConnect connect,
            std::chrono::nanoseconds connect_limit = std::chrono::seconds(10), SlotNow now = &SlotClock::now);
  ~DnsClient() override;

  // DnsClient { host: "...", port: 53, net: UDP, iface: ..., proxy: ... }
  std::string debug_text() const override;
  // "UDP#192.0.2.1:53".
  std::string id() const override;
  boost::asio::awaitable<MessageResult> exchange(DnsMessage message) override;

  // For tests: the slot's state and how many attempts it started.
  const ConnectionSlot& slot() const { return shared_->slot; }

 private:
  struct Shared {
    Shared(std::string id, std::string settings, SlotNow now)
        : slot(std::move(id), std::move(settings), std::move(now)) {}
    ConnectionSlot slot;
  };

  boost::asio::awaitable<ConnectResult> current_connection();
  static boost::asio::awaitable<void> run_connect(std::weak_ptr<Shared> shared, TransportConnect connect,
                                                  std::chrono::nanoseconds limit, ConnectionSlot::Start start);
  void add_client_subnet_option(DnsMessage& message) const;

  Identity identity_;
  std::string id_;
  std::optional<config::ClientSubnet> client_subnet_;
  TransportConnect connect_;
  std::chrono::nanoseconds connect_limit_;
  std::shared_ptr<Shared> shared_;
};

// A client that connects with connect_transport.
std::shared_ptr<DnsClient> make_dns_client(std::string host, std::uint16_t port, ConnectionSettings settings,
                                           std::optional<config::ClientSubnet> client_subnet,
                                           DnsClientTimings timings = {});

}  // namespace vexo::engine::dns
