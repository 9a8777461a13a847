// DNS over HTTPS on HTTP/2: the request rules, the client against the
// server session over loopback TCP, and the server session against curl.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/encoding/base64.hpp"
#include "engine/app/dns/doh/doh_request.hpp"
#include "engine/app/dns/doh/doh_session.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

DnsMessage make_query(std::string_view name, std::uint16_t id) {
  DnsMessage m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back(DnsQuestion{*DnsName::parse(name), rtype::A, rclass::IN});
  return m;
}

// The handler's answer: one A record, 192.0.2.<last byte of the id>.
DnsMessage answer_for(const DnsMessage& query) {
  DnsMessage a;
  a.header = query.header;
  a.header.qr = true;
  a.header.ra = true;
  a.questions = query.questions;
  a.answers.push_back(
      DnsRecord::make_a(query.questions.at(0).name, 60, asio::ip::address_v4(0xC0000200u | (query.header.id & 0xff))));
  return a;
}

struct Seen {
  std::atomic<int> requests = 0;
  DnsTransport transport = DnsTransport::Udp;
  session::SocketAddr client;
};

// "none.test." gets no answer, "hang.test." one only after a minute,
// "slow.test." one after 50 ms; every other name its A record.
DnsRequestHandler test_handler(std::shared_ptr<Seen> seen) {
  return [seen](DnsServerRequest request) -> asio::awaitable<std::optional<DnsMessage>> {
    ++seen->requests;
    seen->transport = request.transport;
    seen->client = request.client;
    const auto name = request.message.questions.empty() ? std::string() : request.message.questions[0].name.to_string();
    if (name == "none.test.") co_return std::nullopt;
    if (name == "hang.test." || name == "slow.test.") {
      asio::steady_timer timer(co_await asio::this_coro::executor, name == "hang.test." ? 60s : 50ms);
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
    co_return answer_for(request.message);
  };
}

// A DoH server session on every connection accepted on 127.0.0.1.
class DohServerPeer {
 public:
  DohServerPeer(asio::io_context& io, DohServerOptions options, std::string scheme = "https")
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), seen_(std::make_shared<Seen>()) {
    asio::co_spawn(io, accept_loop(acceptor_, std::move(options), std::move(scheme), test_handler(seen_)),
                   asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const Seen& seen() const { return *seen_; }

 private:
  static asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, DohServerOptions options, std::string scheme,
                                           DnsRequestHandler handler) {
    for (;;) {
      auto accept = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(accept);
      if (ec) co_return;
      auto stream = std::make_unique<stream::TcpStream>(std::move(socket));
      const auto peer = stream->peer_addr().value_or(session::SocketAddr{});
      asio::co_spawn(acceptor.get_executor(), doh::serve_doh_session(std::move(stream), peer, options, handler, scheme),
                     asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<Seen> seen_;
};

asio::awaitable<DnsConnectionPtr> connect_client(std::uint16_t port, DohClientOptions options,
                                                 std::size_t max_pending = doh::kMaxPendingQueries) {
  const session::SocketAddr addr{asio::ip::address_v4::loopback(), port};
  auto dial = stream::connect_tcp_stream(addr);
  auto tcp = co_await std::move(dial);
  if (!tcp) throw std::runtime_error(tcp.error().display());
  auto op = doh::connect_doh_session(std::move(*tcp), std::move(options), max_pending);
  auto connection = co_await std::move(op);
  if (!connection) throw std::runtime_error(connection.error());
  co_return *connection;
}

using QueryResult = std::expected<DnsMessage, QueryFailure>;

// Starts a query as a task of its own; its result lands in `out`.
void start_query(const DnsConnectionPtr& connection, DnsMessage query, std::shared_ptr<std::optional<QueryResult>> out,
                 const asio::any_io_executor& ex) {
  asio::co_spawn(
      ex,
      [](DnsConnectionPtr c, DnsMessage q, std::shared_ptr<std::optional<QueryResult>> o) -> asio::awaitable<void> {
        auto op = c->query(std::move(q));
        *o = co_await std::move(op);
      }(connection, std::move(query), out),
      asio::detached);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
}

// Runs a test coroutine (which may end early through CO_ASSERT) with the
// server on the same io_context.
void run_on(asio::io_context& io, asio::awaitable<void> task) {
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task));
  test_support::run(io, std::move(wrapped));
}

DohServerOptions server_options(std::optional<std::string> hostname, std::chrono::milliseconds timeout = 5s) {
  DohServerOptions options;
  options.hostname = std::move(hostname);
  options.request_timeout = timeout;
  return options;
}

// ---------------------------------------------------------------- rules

doh::DohRequestHead good_post() {
  return {"POST", "https", "dns.test", "/dns-query", "application/dns-message", "application/dns-message", 33};
}

TEST(DohRequestRules, HeadsAreAcceptedOrRefusedWithTheirStatus) {
  const doh::DohRequestRules rules{"dns.test", "/dns-query", "https"};
  const std::string small_get = "/dns-query?dns=" + encoding::base64_encode(std::vector<std::uint8_t>{1, 2, 3},
                                                                            encoding::Base64Alphabet::UrlSafe, false);
  struct Case {
    const char* what;
    std::function<void(doh::DohRequestHead&)> change;
    int status;  // 0: accepted
  };
  const std::vector<Case> cases = {
      {"POST as a DoH client sends it", [](auto&) {}, 0},
      {"authority with port and another letter case", [](auto& h) { h.authority = "DNS.test:8443"; }, 0},
      {"accept among others with parameters", [](auto& h) { h.accept = "text/html, application/dns-message;q=0.9"; },
       0},
      {"accept application/*", [](auto& h) { h.accept = "application/*"; }, 0},
      {"content type with a parameter", [](auto& h) { h.content_type = "Application/DNS-Message; x=1"; }, 0},
      {"GET with the dns parameter",
       [&](auto& h) {
         h.method = "GET";
         h.path = small_get + "&x=1";
         h.content_type.reset();
         h.content_length.reset();
       },
       0},
      {"other path", [](auto& h) { h.path = "/resolve"; }, 404},
      {"path prefix", [](auto& h) { h.path = "/dns-query/x"; }, 404},
      {"other method", [](auto& h) { h.method = "PUT"; }, 405},
      {"http scheme", [](auto& h) { h.scheme = "http"; }, 400},
      {"other authority", [](auto& h) { h.authority = "evil.test"; }, 421},
      {"malformed authority", [](auto& h) { h.authority = "dns.test:x"; }, 400},
      {"no accept", [](auto& h) { h.accept.reset(); }, 406},
      {"accept of other types only", [](auto& h) { h.accept = "text/plain, */*"; }, 406},
      {"accept refusing with q=0", [](auto& h) { h.accept = "application/dns-message;q=0"; }, 406},
      {"text/plain body", [](auto& h) { h.content_type = "text/plain"; }, 415},
      {"POST without content type", [](auto& h) { h.content_type.reset(); }, 415},
      {"body longer than a message", [](auto& h) { h.content_length = 65536; }, 413},
      {"GET without dns",
       [](auto& h) {
         h.method = "GET";
         h.path = "/dns-query?name=x";
       },
       400},
      {"GET with standard base64",
       [](auto& h) {
         h.method = "GET";
         h.path = "/dns-query?dns=AA+/";
       },
       400},
      {"GET with a huge parameter",
       [](auto& h) {
         h.method = "GET";
         h.path = "/dns-query?dns=" + std::string(90000, 'A');
       },
       413},
  };
  for (const auto& c : cases) {
    auto head = good_post();
    c.change(head);
    const auto got = doh::check_doh_head(head, rules);
    EXPECT_EQ(got ? 0 : got.error().status, c.status) << c.what;
  }
  // Without a configured host name any authority will do.
  auto head = good_post();
  head.authority = "anything:1";
  EXPECT_TRUE(doh::check_doh_head(head, doh::DohRequestRules{}));
  const auto get = doh::check_doh_head(
      {"GET", "https", "dns.test", small_get, std::nullopt, "application/dns-message", std::nullopt}, rules);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->get_message, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(DohRequestRules, MessageBytesDecodeOrAreRefused) {
  EXPECT_EQ(doh::decode_doh_message({}).error().status, 400);
  EXPECT_EQ(doh::decode_doh_message(std::vector<std::uint8_t>{1, 2, 3}).error().status, 400);
  EXPECT_EQ(doh::decode_doh_message(std::vector<std::uint8_t>(65536)).error().status, 413);
  const auto wire = encode_dns_message(make_query("example.org", 7));
  ASSERT_TRUE(wire);
  const auto message = doh::decode_doh_message(*wire);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->questions.at(0).name.to_string(), "example.org.");
}

// ---------------------------------------------------------------- client against the session

TEST(DohClient, ConcurrentQueriesShareOneConnectionAndKeepTheirIds) {
  asio::io_context io;
  DohServerPeer server(io, server_options("dns.test"));
  run_on(io, [&]() -> asio::awaitable<void> {
    auto connect = connect_client(server.port(), {"dns.test:443", "/dns-query"});
    auto connection = co_await std::move(connect);
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::optional<QueryResult>>> results;
    for (std::uint16_t id = 1; id <= 6; ++id) {
      results.push_back(std::make_shared<std::optional<QueryResult>>());
      // The slow ones answer last: answers come back out of order.
      start_query(connection, make_query(id % 2 ? "slow.test" : fmt::format("n{}.test", id), id), results.back(), ex);
    }
    for (int turn = 0; turn < 200 && std::any_of(results.begin(), results.end(), [](auto& r) { return !*r; }); ++turn) {
      co_await pause(5ms);
    }
    for (std::uint16_t id = 1; id <= 6; ++id) {
      const auto& r = *results[id - 1];
      CO_ASSERT_TRUE(r.has_value());
      CO_ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->header.id, id);
      EXPECT_EQ((*r)->answers.at(0).a(), asio::ip::address_v4(0xC0000200u));  // the server saw id 0
    }
    EXPECT_EQ(server.seen().requests, 6);
    EXPECT_EQ(server.seen().transport, DnsTransport::Https);
    EXPECT_EQ(server.seen().client.ip, asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(connection->alive());
    connection->close();
    co_await pause(20ms);
    EXPECT_FALSE(connection->alive());
    EXPECT_EQ(connection->end_reason(), "the connection closed");
    auto after = connection->query(make_query("a.test", 1));
    const auto late = co_await std::move(after);
    CO_ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, QueryFailureKind::Closed);
    EXPECT_EQ(late.error().text, "receiver was canceled");
  }());
}

TEST(DohClient, RefusedAndUnansweredRequestsFailWithTheirStatus) {
  asio::io_context io;
  DohServerPeer server(io, server_options("dns.test"));
  run_on(io, [&]() -> asio::awaitable<void> {
    struct Case {
      DohClientOptions options;
      const char* name;
      const char* text;
    };
    const std::vector<Case> cases = {
        {{"dns.test", "/other"}, "a.test", "the DoH server answered HTTP status 404"},
        {{"elsewhere.test", "/dns-query"}, "a.test", "the DoH server answered HTTP status 421"},
        {{"dns.test", "/dns-query"}, "none.test", "the DoH server answered HTTP status 500"},
    };
    for (const auto& c : cases) {
      auto connect = connect_client(server.port(), c.options);
      auto connection = co_await std::move(connect);
      auto op = connection->query(make_query(c.name, 9));
      const auto got = co_await std::move(op);
      CO_ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, QueryFailureKind::Other);
      EXPECT_EQ(got.error().text, c.text);
      EXPECT_TRUE(connection->alive());  // a refused request leaves the connection usable
    }
    EXPECT_EQ(server.seen().requests, 1);  // only the unanswered one reached the handler
  }());
}

TEST(DohClient, TheSessionEndingFailsPendingAndLaterQueriesAsClosed) {
  asio::io_context io;
  DohServerPeer server(io, server_options(std::nullopt, 300ms));
  run_on(io, [&]() -> asio::awaitable<void> {
    auto connect = connect_client(server.port(), {"dns.test", "/dns-query"}, 2);
    auto connection = co_await std::move(connect);
    auto ex = co_await asio::this_coro::executor;
    auto first = std::make_shared<std::optional<QueryResult>>();
    auto second = std::make_shared<std::optional<QueryResult>>();
    start_query(connection, make_query("hang.test", 1), first, ex);
    start_query(connection, make_query("hang.test", 2), second, ex);
    co_await pause(30ms);
    // The bound of waiting queries is reached.
    auto third = connection->query(make_query("a.test", 3));
    const auto busy = co_await std::move(third);
    CO_ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, QueryFailureKind::Busy);
    // The server closes the connection that completed no request in time.
    for (int turn = 0; turn < 200 && !*first; ++turn) co_await pause(5ms);
    for (const auto& r : {first, second}) {
      CO_ASSERT_TRUE(r->has_value());
      CO_ASSERT_FALSE((*r)->has_value());
      EXPECT_EQ((*r)->error().kind, QueryFailureKind::Closed);
      EXPECT_EQ((*r)->error().text, "receiver was canceled");
    }
    EXPECT_FALSE(connection->alive());
    EXPECT_EQ(connection->end_reason(), "the connection closed");
    auto later = connection->query(make_query("a.test", 4));
    const auto closed = co_await std::move(later);
    CO_ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().text, "receiver was canceled");
  }());
}

TEST(DohClient, AnAnswerLargerThanADnsMessageIsRefused) {
  asio::io_context io;
  run_on(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = stream::make_memory_stream_pair(ex);
    auto connect = doh::connect_doh_session(std::move(near), {"dns.test", "/dns-query"}, doh::kMaxPendingQueries);
    auto connection = co_await std::move(connect);
    CO_ASSERT_TRUE(connection.has_value());
    auto answer = std::make_shared<std::optional<QueryResult>>();
    start_query(*connection, make_query("a.test", 5), answer, ex);
    // The server's side by hand: its settings, then stream 1's answer head
    // announcing 70000 bytes (":status 200" from the static table, then
    // content-length as a literal with an indexed name).
    std::vector<std::uint8_t> seen(4096);
    auto read = far->read_some(std::span<std::uint8_t>(seen));
    const auto got = co_await std::move(read);
    CO_ASSERT_TRUE(got.has_value());
    const auto frames = test_support::hex("000000 04 00 00000000  000009 01 04 00000001 88 0f0d 05 3730303030");
    auto write = far->write(std::span<const std::uint8_t>(frames));
    const auto wrote = co_await std::move(write);
    CO_ASSERT_TRUE(wrote.has_value());
    for (int turn = 0; turn < 200 && !*answer; ++turn) co_await pause(5ms);
    CO_ASSERT_TRUE(answer->has_value());
    CO_ASSERT_FALSE((*answer)->has_value());
    EXPECT_EQ((*answer)->error().text, "the DoH answer is larger than 65535 bytes");
  }());
}

// ---------------------------------------------------------------- the session against curl

class DohServerCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test_support::require_program("curl", "curl");
    if (!found) GTEST_SKIP() << found.error();
    curl_ = *found;
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // curl's HTTP status and the body it saved.
  std::pair<std::string, std::string> curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        curl_, "-s", "--http2-prior-knowledge", "-o", (dir_ / "body").string(), "-w", "%{http_code} %{http_version}"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::remove(dir_ / "body");
    const auto run = test_support::run_program(argv, dir_.path(), 10s);
    return {run.out, dir_.read("body")};
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_.port(), path); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  DohServerPeer server_{io_, DohServerOptions{}, "http"};
  test_support::ScratchDir dir_{"doh-curl"};
  std::string curl_;
  std::thread thread_;
};

TEST_F(DohServerCurlTest, PostAndGetAreAnsweredAndWrongRequestsRefused) {
  const auto wire = *encode_dns_message(make_query("example.org", 0x1234));
  const auto query_file = dir_.write("query.bin", std::string(wire.begin(), wire.end()));
  const std::string dns_type = "application/dns-message";
  const auto expect_answer = [&](const std::pair<std::string, std::string>& got, const char* what) {
    EXPECT_EQ(got.first, "200 2") << what;
    const auto answer = decode_dns_message(
        std::span(reinterpret_cast<const std::uint8_t*>(got.second.data()), got.second.size()));
    ASSERT_TRUE(answer) << what;
    EXPECT_EQ(answer->header.id, 0x1234) << what;
    EXPECT_EQ(answer->answers.at(0).a(), asio::ip::address_v4(0xC0000234u)) << what;
  };
  expect_answer(curl({"-H", "content-type: " + dns_type, "-H", "accept: " + dns_type, "--data-binary",
                      "@" + query_file.string(), url("/dns-query")}),
                "POST");
  const auto param = encoding::base64_encode(wire, encoding::Base64Alphabet::UrlSafe, false);
  expect_answer(curl({"-H", "accept: " + dns_type, url("/dns-query?dns=" + param)}), "GET");

  EXPECT_EQ(curl({"-H", "content-type: " + dns_type, "-H", "accept: " + dns_type, "--data-binary",
                  "@" + query_file.string(), url("/resolve")})
                .first,
            "404 2");
  EXPECT_EQ(curl({"-H", "content-type: text/plain", "-H", "accept: " + dns_type, "--data-binary",
                  "@" + query_file.string(), url("/dns-query")})
                .first,
            "415 2");
  EXPECT_EQ(server_.seen().requests, 2);
}

}  // namespace
}  // namespace vexo::engine::dns
