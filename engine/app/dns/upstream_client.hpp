#pragma once
// UpstreamClient: one upstream name server as the resolver asks it (a
// DnsClient over UDP, TCP, TLS or HTTPS, a DhcpClient, the corporate
// servers). The resolver always asks a whole set at once and takes the
// first answer (batch_exchange).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/dns_message.hpp"

namespace vexo::engine::dns {

// An answer message, or the failure's display text.
using MessageResult = std::expected<DnsMessage, std::string>;

// The display text of the engine's DNS error kind: "dns error: " + text.
std::string dns_failure(std::string_view text);

class UpstreamClient {
 public:
  virtual ~UpstreamClient() = default;
  // The Debug form ("DnsClient { host: ..., ... }").
  virtual std::string debug_text() const = 0;
  // Names the client in logs: "UDP#192.0.2.1:53", "dhcp#eth0".
  virtual std::string id() const = 0;
  // Sends one message and answers the server's answer. Safe to call from
  // many tasks at once.
  virtual boost::asio::awaitable<MessageResult> exchange(DnsMessage message) = 0;
};

using UpstreamClientPtr = std::shared_ptr<UpstreamClient>;
using ClientSet = std::vector<UpstreamClientPtr>;
using ClientSetPtr = std::shared_ptr<const ClientSet>;

inline constexpr std::chrono::seconds kBatchLimit{10};

// Asks every client at once; the first answer wins and the others are
// dropped. An empty set: dns_failure("no DNS clients available for
// query"); all failed: the error of the last to fail; `limit` passed:
// dns_failure("DNS query timeout").
boost::asio::awaitable<MessageResult> batch_exchange(std::span<const UpstreamClientPtr> clients, DnsMessage message,
                                                     std::chrono::milliseconds limit = kBatchLimit);

// "[UDP#1.2.3.4:53, TCP#...]", for logs.
std::string client_ids_text(std::span<const UpstreamClientPtr> clients);

}  // namespace vexo::engine::dns
