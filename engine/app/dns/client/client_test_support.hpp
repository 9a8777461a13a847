/*
 * Builds the inputs of the DNS client tests and watches what a client asks of its outbound. A
 * RecordingHandler forwards to a wrapped outbound and notes each session first; a datagram it
 * opens comes back inside a RecordingDatagram, which notes each payload. Both write to one shared
 * Recorded block, so a test reads everything through the handler, even after the client has taken
 * the datagram. Streams come back unwrapped, so bytes sent over them are not noted.
 */
#pragma once
// Test support for the DNS client tests: queries, name-server entries, and
// an outbound that records the sessions it is asked for and the datagrams
// sent through it before passing them on to the outbound it wraps.

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/dns_config.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::dns::client_test {

// `name` has to be a valid DNS name, as the parse result is dereferenced directly. Pass 0 as `id`
// for a query without an id.
inline DnsMessage query(std::string_view name, std::uint16_t type = rtype::A, std::uint16_t id = 0x4242) {
  DnsMessage message;
  message.header.id = id;
  message.header.rd = true;
  message.questions.push_back(DnsQuestion{*DnsName::parse(name), type, rclass::IN});
  return message;
}

// The first A record's address, or "" when there is none.
inline std::string first_a(const DnsMessage& message) {
  // Answers may begin with other records, such as a CNAME, so the loop goes on until one yields an
  // address.
  for (const auto& record : message.answers) {
    if (auto a = record.a()) return a->to_string();
  }
  return {};
}

inline config::NameServer name_server(config::DnsNetMode net, std::uint16_t port,
                                      std::optional<std::string> proxy = std::nullopt,
                                      std::string_view host = "127.0.0.1") {
  config::NameServer entry;
  entry.net = net;
  if (auto ip = session::BindAddress::parse_ip(host)) {
    entry.host.value = *ip;
  } else {
    entry.host.value = std::string(host);
  }
  entry.port = port;
  entry.proxy = std::move(proxy);
  return entry;
}

struct Recorded {
  std::mutex mutex;
  std::vector<session::Session> sessions;
  std::vector<std::vector<std::uint8_t>> sent;
};

class RecordingDatagram final : public stream::ProxyDatagram {
 public:
  RecordingDatagram(stream::ProxyDatagramPtr inner, std::shared_ptr<Recorded> recorded)
      : inner_(std::move(inner)), recorded_(std::move(recorded)) {}
  boost::asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override { return inner_->recv_from(); }
  boost::asio::awaitable<session::IoResult<void>> send_to(stream::UdpPacket packet) override {
    {
      // The inner scope releases the lock before the co_await, so the mutex is not held while the
      // coroutine is suspended.
      std::lock_guard lock(recorded_->mutex);
      // Copied here because the packet itself is moved into the inner send.
      recorded_->sent.push_back(packet.data);
    }
    co_return co_await inner_->send_to(std::move(packet));
  }
  boost::asio::awaitable<session::IoResult<void>> close() override { return inner_->close(); }

 private:
  stream::ProxyDatagramPtr inner_;
  std::shared_ptr<Recorded> recorded_;
};

class RecordingHandler final : public stream::OutboundHandler {
 public:
  RecordingHandler(std::string name, stream::OutboundHandlerPtr inner)
      : name_(std::move(name)), inner_(std::move(inner)), recorded_(std::make_shared<Recorded>()) {}

  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return inner_->outbound_type(); }
  boost::asio::awaitable<bool> support_udp() const override { return inner_->support_udp(); }
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    return inner_->support_connector();
  }
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override {
    record(session);
    co_return co_await inner_->connect_stream(session, resolver);
  }
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override {
    // Noted before the connect, so an attempt that fails is in the list too.
    record(session);
    auto datagram = co_await inner_->connect_datagram(session, resolver);
    if (!datagram) co_return std::unexpected(datagram.error());
    // The datagram holds its own reference to the block, so it may outlive this handler.
    co_return std::make_unique<RecordingDatagram>(std::move(*datagram), recorded_);
  }

  std::vector<session::Session> sessions() const {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->sessions;
  }
  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->sent;
  }

 private:
  // Const like the connect methods that call it: it changes the block behind the pointer, not the
  // handler.
  void record(const session::Session& session) const {
    std::lock_guard lock(recorded_->mutex);
    recorded_->sessions.push_back(session);
  }

  std::string name_;
  stream::OutboundHandlerPtr inner_;
  std::shared_ptr<Recorded> recorded_;
};

}  // namespace vexo::engine::dns::client_test
