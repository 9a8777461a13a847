#pragma once
// For tests: an XHTTP server on nghttp2 that relays each session to a TCP
// target, as an XHTTP server in front of a plain proxy server would. It
// listens on 127.0.0.1 (port 0; cleartext HTTP/2 with prior knowledge, or
// TLS with a server context of the caller's) and serves, under its base
// path:
// - stream-one: a POST to the base path itself; its body goes to a fresh
//   TCP connection to the target, the target's bytes come back as the
//   response body;
// - packet-up: a GET to "{base}{session}" whose response body carries the
//   target's bytes, and POSTs to "{base}{session}/{seq}" whose bodies go to
//   the target in sequence order.
// It records every request (method, path, query, headers, padding length,
// sequence number, body size, the connection it came on), the connections
// (ALPN) and the most streams open at once on each, and answers as its
// options say for the error cases. Everything runs on one strand of the
// given executor; read what it saw from that executor (tests run one
// thread). Header-only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/proxy/transport/h2/h2_test_relay.hpp"
#include "engine/proxy/transport/h2/h2_test_server.hpp"
#include "engine/proxy/transport/tls_stream.hpp"

namespace vexo::engine::proxy::transport::xhttp {

struct XhttpTestServerOptions {
  // The configured path of the clients, as the stream-one path ("/x/").
  std::string base = "/";
  std::string target_host = "127.0.0.1";
  std::uint16_t target_port = 0;
  // With a server context (certificate, key, ALPN "h2"; the caller's), the
  // requests come over TLS.
  SSL_CTX* tls = nullptr;
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_window_size = 1024 * 1024;
  // Answers of the error cases: the stream-one POST's and the download
  // GET's status, one upload answered with `failing_status`, one never
  // answered.
  int stream_one_status = 200;
  int download_status = 200;
  std::optional<std::uint64_t> failing_post = std::nullopt;
  int failing_status = 500;
  std::optional<std::uint64_t> silent_post = std::nullopt;
  // Bytes of body in every upload's answer.
  std::size_t upload_answer_body = 0;
};

class XhttpTestServer : public std::enable_shared_from_this<XhttpTestServer> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Plain: a GET to the base path itself with its body open, as the plain
  // HTTP/2 transport sends, relayed like stream-one (for comparisons).
  enum class Kind : std::uint8_t { StreamOne, Download, Upload, Plain, Unknown };

  struct Seen {
    Kind kind = Kind::Unknown;
    std::string method, authority, path, query;
    std::vector<h2::Header> headers;
    // Length of the "x_padding" parameter; none without one.
    std::optional<std::size_t> padding;
    std::string session;
    std::optional<std::uint64_t> seq;
    std::size_t body = 0;  // bytes received so far
    std::size_t connection = 0;
  };

  struct ConnectionInfo {
    std::string alpn;
    std::size_t open = 0;
    std::size_t peak = 0;  // most streams open at once
    std::size_t streams = 0;
    std::shared_ptr<h2::H2TestServer> h2;
  };

  static std::shared_ptr<XhttpTestServer> start(const boost::asio::any_io_executor& executor,
                                                XhttpTestServerOptions options) {
    namespace asio = boost::asio;
    auto self = std::shared_ptr<XhttpTestServer>(new XhttpTestServer(asio::make_strand(executor), std::move(options)));
    self->port_ = h2::listen_on_loopback(self->acceptor_);
    asio::co_spawn(self->strand_, accept_loop(self), asio::detached);
    return self;
  }

  std::uint16_t port() const { return port_; }
  const std::vector<Seen>& seen() const { return seen_; }
  std::vector<const Seen*> seen_of(Kind kind) const {
    std::vector<const Seen*> out;
    for (const auto& s : seen_) {
      if (s.kind == kind) out.push_back(&s);
    }
    return out;
  }
  const std::vector<ConnectionInfo>& connections() const { return connections_; }
  std::size_t sessions() const { return sessions_.size(); }

  // Closes the listener and every connection (posted to the strand).
  void stop() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      for (auto& c : self->connections_) c.h2->drop();
      for (auto& [k, r] : self->relays_) r->close();
      self->relays_.clear();
      self->sessions_.clear();
    });
  }

 private:
  // One TCP connection to the target and the HTTP/2 request its bytes go
  // back on.
  struct Relay : h2::TargetLeg {
    using TargetLeg::TargetLeg;
    std::shared_ptr<h2::H2TestServer> h2;  // where the target's bytes go
    std::int32_t id = 0;
  };
  using RelayPtr = std::shared_ptr<Relay>;

  struct Session {
    RelayPtr relay;
    std::uint64_t next_seq = 0;
    std::map<std::uint64_t, Bytes> early;  // uploads that came before their turn
  };

  using Key = std::pair<const void*, std::int32_t>;

  XhttpTestServer(boost::asio::any_io_executor strand, XhttpTestServerOptions options)
      : strand_(std::move(strand)), options_(std::move(options)), acceptor_(strand_) {}

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<XhttpTestServer> self) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string alpn;
      auto link = co_await h2::accept_link(self->strand_, std::move(socket), self->options_.tls, &alpn);
      if (!link) continue;
      h2::H2TestServerOptions h2_options;
      h2_options.max_concurrent_streams = self->options_.max_concurrent_streams;
      h2_options.initial_window_size = self->options_.initial_window_size;
      auto server = h2::H2TestServer::create(self->strand_, std::move(link), h2_options);
      const std::size_t index = self->connections_.size();
      std::weak_ptr<XhttpTestServer> weak = self;
      server->on_request = [weak, index](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        if (auto me = weak.lock()) me->take_request(index, s, r);
      };
      server->on_data = [weak](h2::H2TestServer& s, h2::H2TestServer::Request& r, std::span<const std::uint8_t> data) {
        if (auto me = weak.lock()) me->request_data(s, r, data);
      };
      server->on_end = [weak](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        if (auto me = weak.lock()) me->request_end(s, r);
      };
      server->on_close = [weak, index](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        if (auto me = weak.lock()) me->request_close(index, s, r);
      };
      self->connections_.push_back(ConnectionInfo{alpn, 0, 0, 0, server});
      server->start();
    }
  }

  static Key key_of(const h2::H2TestServer& s, const h2::H2TestServer::Request& r) { return {&s, r.id}; }

  static std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
  }

  static std::optional<std::size_t> padding_of(std::string_view query) {
    std::size_t at = 0;
    while (at <= query.size()) {
      const std::size_t amp = std::min(query.find('&', at), query.size());
      const std::string_view part = query.substr(at, amp - at);
      if (part.starts_with("x_padding=")) return part.size() - 10;
      at = amp + 1;
    }
    return std::nullopt;
  }

  void take_request(std::size_t index, h2::H2TestServer& s, h2::H2TestServer::Request& r) {
    auto& info = connections_[index];
    ++info.open;
    ++info.streams;
    info.peak = std::max(info.peak, info.open);
    Seen seen;
    seen.method = r.method;
    seen.authority = r.authority;
    const std::size_t q = r.path.find('?');
    seen.path = r.path.substr(0, q);
    if (q != std::string::npos) seen.query = r.path.substr(q + 1);
    seen.headers = r.headers;
    seen.padding = padding_of(seen.query);
    seen.connection = index;
    const std::string& base = options_.base;
    std::string rest = seen.path.starts_with(base) ? seen.path.substr(base.size()) : std::string("\x01");
    if (rest.empty() && r.method == "POST") {
      seen.kind = Kind::StreamOne;
    } else if (rest.empty() && r.method == "GET") {
      seen.kind = Kind::Plain;
    } else if (const auto slash = rest.find('/'); slash == std::string::npos && !rest.empty() && r.method == "GET") {
      seen.kind = Kind::Download;
      seen.session = rest;
    } else if (slash != std::string::npos && r.method == "POST") {
      if (auto seq = number(std::string_view(rest).substr(slash + 1))) {
        seen.kind = Kind::Upload;
        seen.session = rest.substr(0, slash);
        seen.seq = *seq;
      }
    }
    by_request_[key_of(s, r)] = seen_.size();
    seen_.push_back(seen);
    const Seen& me = seen_.back();
    switch (me.kind) {
      case Kind::Plain:
        s.respond(r.id, 200);
        start_relay(s, r.id, key_of(s, r));
        return;
      case Kind::StreamOne:
        if (options_.stream_one_status / 100 != 2) {
          s.respond(r.id, options_.stream_one_status, {{"x-test", "refused"}}, true);
          return;
        }
        s.respond(r.id, options_.stream_one_status);
        start_relay(s, r.id, key_of(s, r));
        return;
      case Kind::Download: {
        if (options_.download_status / 100 != 2) {
          s.respond(r.id, options_.download_status, {}, true);
          return;
        }
        s.respond(r.id, options_.download_status);
        Session& session = sessions_[me.session];
        session.relay = start_relay(s, r.id, std::nullopt);
        for (auto it = session.early.begin(); it != session.early.end() && it->first == session.next_seq;) {
          session.relay->push(it->second);
          ++session.next_seq;
          it = session.early.erase(it);
        }
        return;
      }
      case Kind::Upload:
        return;  // answered at its end
      case Kind::Unknown:
        s.respond(r.id, 404, {}, true);
        return;
    }
  }

  void request_data(const h2::H2TestServer& s, const h2::H2TestServer::Request& r, std::span<const std::uint8_t> data) {
    if (auto at = by_request_.find(key_of(s, r)); at != by_request_.end()) seen_[at->second].body += data.size();
    auto it = relays_.find(key_of(s, r));
    if (it != relays_.end()) it->second->push(data);
  }

  void request_end(h2::H2TestServer& s, h2::H2TestServer::Request& r) {
    auto at = by_request_.find(key_of(s, r));
    if (at == by_request_.end()) return;
    Seen& me = seen_[at->second];
    if (me.kind == Kind::StreamOne || me.kind == Kind::Plain) {
      if (auto it = relays_.find(key_of(s, r)); it != relays_.end()) it->second->end_upload();
    }
    if (me.kind != Kind::Upload) return;
    if (options_.silent_post && *me.seq == *options_.silent_post) return;
    if (options_.failing_post && *me.seq == *options_.failing_post) {
      s.respond(r.id, options_.failing_status, {}, true);
      return;
    }
    Session& session = sessions_[me.session];
    if (*me.seq == session.next_seq && session.relay) {
      session.relay->push(r.body);
      ++session.next_seq;
      for (auto it = session.early.begin(); it != session.early.end() && it->first == session.next_seq;) {
        session.relay->push(it->second);
        ++session.next_seq;
        it = session.early.erase(it);
      }
    } else {
      session.early[*me.seq] = r.body;
    }
    if (options_.upload_answer_body == 0) {
      s.respond(r.id, 200, {}, true);
    } else {
      s.respond(r.id, 200);
      s.send(r.id, Bytes(options_.upload_answer_body, 0x55), true);
    }
  }

  void request_close(std::size_t index, const h2::H2TestServer& s, const h2::H2TestServer::Request& r) {
    auto& info = connections_[index];
    if (info.open > 0) --info.open;
    if (auto it = relays_.find(key_of(s, r)); it != relays_.end()) {
      it->second->close();
      relays_.erase(it);
    }
  }

  // A relay of the target's bytes onto request `id`; `upload_key` names the
  // request whose body feeds the target (stream-one), none for packet-up.
  RelayPtr start_relay(h2::H2TestServer& s, std::int32_t id, std::optional<Key> upload_key) {
    auto relay = std::make_shared<Relay>(strand_);
    relay->h2 = s.shared_from_this();
    relay->id = id;
    relays_[upload_key ? *upload_key : Key{&s, id}] = relay;
    boost::asio::co_spawn(strand_, run_relay(shared_from_this(), relay), boost::asio::detached);
    return relay;
  }

  static boost::asio::awaitable<void> run_relay(std::shared_ptr<XhttpTestServer> self, RelayPtr relay) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    const tcp::endpoint target(asio::ip::make_address(self->options_.target_host), self->options_.target_port);
    auto [ec] = co_await relay->target.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      relay->h2->reset(relay->id, NGHTTP2_CONNECT_ERROR);
      co_return;
    }
    boost::system::error_code ignored;
    relay->target.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(self->strand_, h2::upload_to_target(relay), asio::detached);
    std::array<std::uint8_t, 16 * 1024> buf{};
    for (;;) {
      auto [rec, n] = co_await relay->target.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (relay->closed) co_return;
      if (rec) break;
      relay->h2->send(relay->id, std::span<const std::uint8_t>(buf.data(), n));
    }
    relay->h2->send(relay->id, {}, true);
  }

  boost::asio::any_io_executor strand_;
  XhttpTestServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<ConnectionInfo> connections_;
  std::vector<Seen> seen_;
  std::map<Key, std::size_t> by_request_;
  std::map<Key, RelayPtr> relays_;
  std::map<std::string, Session> sessions_;
};

}  // namespace vexo::engine::proxy::transport::xhttp
