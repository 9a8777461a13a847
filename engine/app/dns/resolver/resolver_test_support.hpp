/*
 * Lets resolver tests run without a network. A test registers fake servers by host text, and the
 * builder made from that registry hands them out as clients, which record what they were asked
 * before they wait, fail or answer. Registry and clock live behind shared pointers, so a test can
 * go on changing them after the resolver has taken its copies. The counters and the clock have no
 * lock, so the test and the code it drives must not touch them from different threads at once.
 */
#pragma once
// Shared by the resolver's tests: scripted upstream servers, a client
// builder over them, a clock the test moves, and small message helpers.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/app/dns/resolver/client_builder.hpp"
#include "engine/app/dns/resolver/enhanced_resolver.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::dns::testing {

namespace asio = boost::asio;

// Throws on text that is not an IP address, so a mistyped literal fails the test at once.
inline session::IpAddr ip(const char* text) { return asio::ip::make_address(text); }

// An upstream server that answers every question from `answer` (by
// default: one A record of `a` and one AAAA record of `aaaa` when set, TTL
// 30) after `delay`, or fails with `failure`.
class FakeServer final : public UpstreamClient {
 public:
  explicit FakeServer(std::string name) : name_(std::move(name)) {}
  std::string debug_text() const override { return "FakeServer " + name_; }
  std::string id() const override { return "fake#" + name_; }

  // Order matters here: the query is recorded, then the delay runs, and only then is `failure`
  // looked at. A test can therefore see a query that is still waiting, and a failing server can
  // also be a slow one.
  asio::awaitable<MessageResult> exchange(DnsMessage message) override {
    ++queries;
    if (!message.questions.empty()) asked.push_back(message.questions.front());
    auto wait = delay;
    // A delay for the type replaces the general one, it is not added: with `delay` 50 ms and an
    // AAAA entry of 0 ms, AAAA is answered at once and A after 50 ms.
    if (!message.questions.empty()) {
      if (auto it = delay_by_type.find(message.questions.front().type); it != delay_by_type.end()) wait = it->second;
    }
    if (wait.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // A cancelled timer ends the exchange with an error, so a dropped query never yields an
      // answer.
      if (ec) co_return std::unexpected(std::string("dropped"));
    }
    if (failure) co_return std::unexpected(*failure);
    // Starting from a copy keeps the query's id and question in the response.
    DnsMessage response = message;
    response.header.qr = true;
    response.header.ra = true;
    // A set `answer` replaces the default records entirely; it is not merged with them.
    if (!response.questions.empty())
      response.answers = answer ? answer(response.questions.front()) : records(response.questions.front());
    co_return response;
  }

  std::vector<DnsRecord> records(const DnsQuestion& q) const {
    std::vector<DnsRecord> out;
    // With `a` empty the answer is still a success, just without records, which differs from
    // `failure`.
    if (q.type == rtype::A && !a.empty()) out.push_back(DnsRecord::make_a(q.name, 30, asio::ip::make_address_v4(a)));
    if (q.type == rtype::AAAA && !aaaa.empty()) {
      out.push_back(DnsRecord::make_aaaa(q.name, 30, asio::ip::make_address_v6(aaaa)));
    }
    // MX and TXT questions both get a TXT record holding the server's name, so a test can tell
    // which server answered.
    if (q.type == rtype::MX || q.type == rtype::TXT) out.push_back(DnsRecord::make_txt(q.name, 30, {name_}));
    return out;
  }

  std::string a;
  std::string aaaa;
  std::function<std::vector<DnsRecord>(const DnsQuestion&)> answer;
  std::optional<std::string> failure;
  std::chrono::milliseconds delay{0};
  // Overrides `delay` for questions of a type.
  std::map<std::uint16_t, std::chrono::milliseconds> delay_by_type;
  // Counts each exchange, while `asked` grows only for messages with a question.
  int queries = 0;
  std::vector<DnsQuestion> asked;

 private:
  std::string name_;
};
using FakeServerPtr = std::shared_ptr<FakeServer>;

// Builds the fake server registered for each entry's host text; entries
// without one are left out, as servers that cannot be built are.
struct FakeServers {
  // Keys must equal what `host.to_string()` gives for the configured entry, or the server is not
  // found.
  std::map<std::string, FakeServerPtr> by_host;
  // Entries asked for, per host text, over all builds.
  std::map<std::string, int> builds;
  std::vector<config::NameServer> entries;
  // Counts builder runs, not entries: one build over two servers adds 1 here and 2 to `entries`.
  int calls = 0;
  std::chrono::milliseconds build_delay{0};

  // Adding a host again replaces its server for later builds; client lists already built keep the
  // old one.
  FakeServerPtr add(const std::string& host, const std::string& a = {}) {
    auto server = std::make_shared<FakeServer>(host);
    server->a = a;
    by_host[host] = server;
    return server;
  }

  // Both parameters are taken by value so that the coroutine owns them while it is suspended.
  static asio::awaitable<std::vector<UpstreamClientPtr>> build(std::shared_ptr<FakeServers> self,
                                                               std::vector<config::NameServer> servers) {
    // Counted before the delay, so a test can notice a second build starting while the first still
    // waits.
    ++self->calls;
    if (self->build_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, self->build_delay);
      // The wait's result is dropped: the build goes on even if the timer was cancelled.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<UpstreamClientPtr> out;
    for (const auto& s : servers) {
      const auto host = s.host.to_string();
      ++self->builds[host];
      self->entries.push_back(s);
      if (auto it = self->by_host.find(host); it != self->by_host.end()) out.push_back(it->second);
    }
    co_return out;
  }

  static ClientBuilder builder(std::shared_ptr<FakeServers> self) {
    return [self](std::span<const config::NameServer> servers, DnsResolverPtr, stream::HandlerMapPtr,
                  ClientBuildSettings) {
      // The span is copied here because the coroutine body runs only once awaited, when the
      // caller's array may be gone.
      return build(self, std::vector<config::NameServer>(servers.begin(), servers.end()));
    };
  }
};

// A clock that moves only when the test says so.
struct FakeClock {
  // Shared, so copies of the clock and the functions handed out by `function()` all follow one
  // time.
  std::shared_ptr<std::chrono::steady_clock::time_point> at = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now());
  SteadyClock function() const {
    return [t = at] { return *t; };
  }
  // Const because only the pointed-to time changes, not the pointer.
  void advance(std::chrono::steady_clock::duration d) const { *at += d; }
};

inline config::NameServer udp_server(const char* address) {
  config::NameServer s;
  s.net = config::DnsNetMode::Udp;
  // `address` must be IP text: the parse result is dereferenced without a check.
  s.host.value = *session::BindAddress::parse_ip(address);
  s.port = 53;
  return s;
}

inline DnsMessage query(const std::string& name, std::uint16_t type, bool rd = true) {
  DnsMessage m;
  m.header.id = 77;
  m.header.rd = rd;
  // The root dot is added here, so pass "example.com", not "example.com."; the name must parse.
  m.questions.push_back(DnsQuestion{*DnsName::parse(name + "."), type, rclass::IN});
  return m;
}

// The answer's addresses as texts; the error's text as the only entry.
inline std::vector<std::string> addresses_of(const MessageResult& result) {
  // A failed exchange with the error "dropped" gives the single entry "error: dropped", so tests
  // can compare both outcomes as plain lists.
  if (!result) return {"error: " + result.error()};
  std::vector<std::string> out;
  for (const auto& a : ip_list_of_message(*result)) out.push_back(a.to_string());
  return out;
}

// An outbound that reports a proxy server host name and carries nothing.
class NamedServerOutbound final : public stream::OutboundHandler {
 public:
  NamedServerOutbound(std::string name, std::optional<std::string> server)
      : name_(std::move(name)), server_(std::move(server)) {}
  std::string_view handler_name() const override { return name_; }
  std::optional<std::string> server_host() const override { return server_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(const session::Session&,
                                                                            const stream::ResolverPtr&) const override {
    // Connecting gives an error at once, so a test that wrongly sends traffic here fails instead
    // of hanging.
    co_return std::unexpected(session::IoError::other("not for traffic"));
  }
  asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session&, const stream::ResolverPtr&) const override {
    co_return std::unexpected(session::IoError::other("not for traffic"));
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }

 private:
  std::string name_;
  std::optional<std::string> server_;
};

}  // namespace vexo::engine::dns::testing
