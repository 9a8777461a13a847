/*
 * Runs a real ApiRunner against a Unix socket in a temporary runtime directory and talks to it
 * with raw HTTP, curl and a WebSocket client, checking statuses, close behaviour, file modes and
 * log lines. The fixture's start() copies settings_ into the runner and runs io_ on its own
 * thread, while the test thread uses blocking sockets on client_io_. Settings, fake pipe behaviour
 * and log capture therefore have to be set up before start(). stop() ends the runner on its own
 * executor and joins the thread, after which logs and counters no longer change.
 */
#include "engine/app/api/api_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "platform/fake/fake_local_pipes.hpp"
#include "platform/fake/fake_user_environment.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

// Goes unescaped into a header, a query string and a single-quoted shell argument, so it must hold
// only characters that are plain in all three.
constexpr std::string_view kSecret = "s3cret-Value";

// What the streaming test route saw.
struct StreamSeen {
  std::atomic<int> closed{0};  // streams whose sink closed
  // Starts true so that a stream route that never reaches its last step cannot pass for one whose
  // late send was refused.
  std::atomic<bool> send_after_close{true};
};

// The stream handler is a coroutine lambda, so its capture lives in the closure object, which has
// to outlive each coroutine started from it. The shared pointer lets the fixture read the counters
// after the runner is gone.
std::vector<Route> test_routes(std::shared_ptr<StreamSeen> seen) {
  std::vector<Route> routes;
  // Answers the content type it was given.
  routes.push_back(
      Route{{http::verb::get, http::verb::post}, "/echo", [](RouteContext c) -> asio::awaitable<HttpResponse> {
              auto type = c.request.find(http::field::content_type);
              // The dash marks an absent header, which keeps it apart from a header with an empty
              // value.
              std::string seen_type = type == c.request.end() ? "-" : std::string(type->value());
              co_return plain_answer(http::status::ok, "ok " + seen_type);
            }});
  routes.push_back(Route{{http::verb::get}, "/items/{id}", [](RouteContext c) -> asio::awaitable<HttpResponse> {
                           co_return plain_answer(http::status::ok, *c.params.get("id"));
                         }});
  // The plain handler is null: this path has only a WebSocket handler.
  routes.push_back(
      Route{{http::verb::get}, "/stream", nullptr, [seen](RouteContext, WsSinkPtr sink) -> asio::awaitable<void> {
              // The greeting tells the client that the route is running, so a client that has read
              // it knows its stream counts as open.
              co_await sink->send_text("hello");
              co_await sink->wait_closed();
              // Counted before the late send, so a reader that sees the new count may still see
              // the old send_after_close. Read that flag only once the server thread has been
              // joined.
              ++seen->closed;
              seen->send_after_close = co_await sink->send_text("late");
            }});
  return routes;
}

class ApiServerTest : public ::testing::Test {
 protected:
  // The fakes must be in place before a runner starts, because the endpoint is created through
  // them: the pipe name "\\.\pipe\api-test" becomes the file api-test in XDG_RUNTIME_DIR.
  void SetUp() override {
    auto name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = platform::testing::fresh_test_dir("api_server", name);
    // Short: a socket path has room for about 100 bytes.
    char runtime[] = "/tmp/vexo-api-XXXXXX";
    // mkdtemp writes the unique name over the X characters in place, so the array must be writable
    // and is read only after success.
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    env_->set_variable("XDG_RUNTIME_DIR", runtime_.string());
    platform::set_user_environment(env_);
    platform::set_local_pipes(pipes_);
    settings_.external_controller_ipc = "\\\\.\\pipe\\api-test";
    settings_.secret = std::string(kSecret);
  }
  // The server must end before the fakes are taken away, as it works through them. stop() does
  // nothing the second time, so a test may already have called it.
  void TearDown() override {
    stop();
    platform::set_local_pipes(nullptr);
    platform::set_user_environment(nullptr);
    fs::remove_all(runtime_);
  }

  fs::path endpoint() const { return runtime_ / "api-test"; }

  // Works once per fixture: stop() leaves io_ stopped and nothing restarts it. Pass false when no
  // endpoint is expected, since the probe loop would otherwise run out and fail.
  void start(bool wait_ready = true) {
    auto state = std::make_shared<ApiState>();
    state->working_dir = dir_;
    runner_ = std::make_unique<ApiRunner>(io_.get_executor(), settings_, state, test_routes(seen_), cancel_);
    // Only queues the server task; nothing of it runs until the thread below enters io_.run().
    runner_->run();
    thread_ = std::thread([this] { io_.run(); });
    if (!wait_ready) return;
    // Up to 500 probes with 10 ms pauses give the server about 5 s, enough for the 200 ms and 400
    // ms retry waits of the creation failure test. A successful probe is itself a connection,
    // closed at once without a request.
    for (int i = 0; i < 500; ++i) {
      local::socket probe(client_io_);
      boost::system::error_code ec;
      probe.connect(local::endpoint(endpoint().string()), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL returns from start() only; the calling test goes on to its next statement.
    FAIL() << "the server never listened";
  }

  // Shuts the runner down and waits for its task.
  void stop() {
    // Covers a test that never started a runner as well as a second call from TearDown.
    if (!runner_) return;
    // Spawned on io_ so that shutdown() and join() run on the runner's executor, while the future
    // lets the test thread block until the server task has ended.
    auto joined = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          runner_->shutdown();
          co_await runner_->join();
        },
        asio::use_future);
    joined.wait();
    // Order matters: the runner goes only after its task has ended, and io_.stop() must come
    // before the join because work_ would keep io_.run() from returning.
    runner_.reset();
    io_.stop();
    thread_.join();
  }

  // Throws when nothing listens. client_io_ is never run; blocking calls on its sockets do not
  // need it.
  local::socket connect() {
    local::socket s(client_io_);
    s.connect(local::endpoint(endpoint().string()));
    return s;
  }

  // One request written as given; the answer, or none when the server
  // closed without one (a server that closes first breaks the write).
  std::optional<http::response<http::string_body>> exchange(local::socket& s, std::string_view raw) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(raw), ec);
    if (ec) return std::nullopt;
    // One buffer per answer: bytes after a 101 belong to that stream.
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    // A 101 answer has no body by definition, so this read ends with its head and does not wait
    // for the stream that follows.
    http::read(s, buffer, answer, ec);
    if (ec) return std::nullopt;
    return answer;
  }

  // Opens a new connection for each call and drops it on return. Each extra header must bring its
  // own CRLF, because only the blank line that ends the head is added here.
  std::optional<http::response<http::string_body>> get(std::string_view target, std::string_view extra_headers = "") {
    auto s = connect();
    return exchange(s, fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra_headers));
  }

  static std::string bearer() { return fmt::format("Authorization: Bearer {}\r\n", kSecret); }

  // A socket that sees end-of-stream next.
  static bool closed_by_server(local::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    // A reset counts as closed too: a server that closes with request bytes still unread can show
    // up that way instead of as a clean end. A byte that arrives gives false and is consumed.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  std::shared_ptr<platform::FakeUserEnvironment> env_ = std::make_shared<platform::FakeUserEnvironment>();
  // Kept by the fixture so that tests can refuse peers, make creations fail and count the
  // attempts.
  std::shared_ptr<platform::FakeLocalPipes> pipes_ = std::make_shared<platform::FakeLocalPipes>();
  fs::path dir_;
  fs::path runtime_;
  ApiSettings settings_;
  std::shared_ptr<StreamSeen> seen_ = std::make_shared<StreamSeen>();
  inbound::StopSignal cancel_;
  // Declared before work_, runner_ and thread_, so it is destroyed after them; both the work guard
  // and the runner refer to it.
  asio::io_context io_;
  // Keeps io_.run() going when the server task has ended on its own (no
  // pipe, or a shutdown from the test thread): stop() still needs it to
  // run the join.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context client_io_;
  std::unique_ptr<ApiRunner> runner_;
  std::thread thread_;
};

TEST_F(ApiServerTest, OnlyTheExactBearerFormPasses) {
  start();
  struct Case {
    std::string header;
    unsigned status;
  };
  const std::string s(kSecret);
  // Each refused form differs from the accepted one in a single way: scheme in lower case, second
  // space, extra last character, missing first character, other scheme, no header. A comparison by
  // prefix or without regard to case would let one of them through.
  const Case cases[] = {
      {"Authorization: Bearer " + s + "\r\n", 200},
      {"Authorization: bearer " + s + "\r\n", 401},
      {"Authorization: Bearer  " + s + "\r\n", 401},
      {"Authorization: Bearer " + s + "x\r\n", 401},
      {"Authorization: Bearer " + s.substr(1) + "\r\n", 401},
      {"Authorization: Basic " + s + "\r\n", 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    auto answer = get("/echo", c.header);
    ASSERT_TRUE(answer) << c.header;
    EXPECT_EQ(answer->result_int(), c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(answer->body(), "unauthorized");
      // The refusal is bare text without a content type, and clients may see exactly that.
      EXPECT_EQ(answer->count(http::field::content_type), 0u);
    }
  }
}

// curl as a real client over the socket: the secret passes, a path param
// is decoded, an unknown path is 404 without credentials.
TEST_F(ApiServerTest, CurlThroughTheSocket) {
  start();
  auto curl = [&](const std::string& args) {
    // The -w format appends a bar and the status to the body, so "a b/c|200" means body "a b/c"
    // with status 200. The doubled braces are fmt's escape for curl's own.
    std::string command = fmt::format("curl -s --unix-socket '{}' -o - -w '|%{{http_code}}' {}", endpoint().string(),
                                      args);
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char chunk[4096];
      while (std::size_t n = std::fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
      ::pclose(p);
    }
    return out;
  };
  std::string auth = fmt::format("-H 'Authorization: Bearer {}'", kSecret);
  // %20 becomes a space and %2F a slash, yet the value still fills the single {id} segment, so the
  // path is split before it is decoded.
  EXPECT_EQ(curl(auth + " http://localhost/items/a%20b%2Fc"), "a b/c|200");
  EXPECT_EQ(curl("http://localhost/nowhere"), "|404");
  // Compare the line above: a known route asks for credentials, while an unknown path is 404
  // without them.
  EXPECT_EQ(curl("http://localhost/items/x"), "unauthorized|401");
  // A trailing slash makes another path; it is not folded into /echo.
  EXPECT_EQ(curl(auth + " http://localhost/echo/"), "|404");
  // The JSON content type loses its parameters before the handler sees it.
  EXPECT_EQ(curl(auth + " -H 'Content-Type: application/json; charset=utf-8' -d '{}' http://localhost/echo"),
            "ok application/json|200");
  // The path matches but no route there takes the method, which gives 405 rather than 404.
  EXPECT_EQ(curl(auth + " -X DELETE http://localhost/echo"), "|405");
}

TEST_F(ApiServerTest, WebSocketTokenOnlyWithTheExactUpgradeHeader) {
  start();
  // These headers are the same for all upgrade attempts, so the spelling of the Upgrade value is
  // the only difference between the first two cases.
  const std::string upgrade =
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string target = fmt::format("/stream?token={}", kSecret);
  auto exact = get(target, "Upgrade: websocket\r\n" + upgrade);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->result_int(), 101);
  // The token in the query counts only beside the exact lower-case value "websocket". With other
  // capitals it is ignored and the request, lacking a bearer header, is 401.
  auto other_case = get(target, "Upgrade: WebSocket\r\n" + upgrade);
  ASSERT_TRUE(other_case);
  EXPECT_EQ(other_case->result_int(), 401);
  auto plain = get(fmt::format("/echo?token={}", kSecret));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->result_int(), 401);
  // A repeated token is refused even though both copies are right.
  auto twice = get(fmt::format("/stream?token={0}&token={0}", kSecret), "Upgrade: websocket\r\n" + upgrade);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->result_int(), 401);
}

TEST_F(ApiServerTest, OversizeHeadAndBodyAreRefusedOthersGoOn) {
  start();
  // Stays open across both refusals below, to show that they end only their own connections.
  auto other = connect();
  auto first = exchange(other, "GET /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);

  auto big_head = connect();
  // 17 KiB of padding passes the 16 KiB head limit. The request carries no credentials and still
  // gets 431, not 401, so the size is judged first.
  auto refused = exchange(big_head, "GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(17 * 1024, 'a') +
                                        "\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 431);
  EXPECT_TRUE(closed_by_server(big_head));

  auto big_body = connect();
  // Only announces 8388609 bytes, one over the limit, and sends none of them: the 413 has to come
  // from the Content-Length alone, or this read would wait for an answer.
  auto too_large = exchange(big_body,
                            fmt::format("POST /echo HTTP/1.1\r\nHost: localhost\r\n{}Content-Length: {}\r\n\r\n",
                                        bearer(), kMaxRequestBody + 1));
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->result_int(), 413);
  EXPECT_TRUE(closed_by_server(big_body));

  // The keep-alive connection opened first is still served.
  auto again = exchange(other, "GET /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200);
}

// A head that is not HTTP as it must be (a repeated Content-Length among
// them) is answered 400 and closed, not dropped unanswered.
TEST_F(ApiServerTest, MalformedHeadsAreAnsweredBadRequest) {
  start();
  // Two equal Content-Length headers are refused just like two that disagree. The other cases are
  // a length that is no number and an HTTP version that does not exist.
  const std::string cases[] = {
      "POST /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
      "POST /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      "POST /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "Content-Length: x\r\n\r\n",
      "GET /echo HTTP/9\r\n\r\n",
  };
  for (const auto& raw : cases) {
    auto s = connect();
    auto answer = exchange(s, raw);
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->result_int(), 400) << raw;
    EXPECT_TRUE(closed_by_server(s)) << raw;
  }
}

// Connections whose head never completes are closed once the read deadline
// has passed; a client that then asks in time is served.
TEST_F(ApiServerTest, HalfHeadsAreClosedAtTheReadDeadline) {
  start();
  // Holds the sockets open; if they were destroyed in the loop, the client would be the one
  // closing.
  std::vector<local::socket> halves;
  for (int i = 0; i < 50; ++i) {
    halves.push_back(connect());
    boost::system::error_code ec;
    asio::write(halves.back(), asio::buffer(std::string_view("GET /echo HTTP/1.1\r\nHost: loc")), ec);
    ASSERT_FALSE(ec);
  }
  // Each connection has its own deadline and all began at about the same time, so the loop takes
  // about one deadline, not fifty.
  for (auto& s : halves) {
    // Blocks until the server closes: at the deadline, or never.
    timeval limit{static_cast<time_t>(kRequestReadDeadline.count() * 3), 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_TRUE(closed_by_server(s));
  }
  auto ok = get("/echo", bearer());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->result_int(), 200);
}

// A blocking WebSocket client for the /stream route. Call open() first; write_raw() and
// read_close() work on the established stream.
class WsClient {
 public:
  explicit WsClient(local::socket s) : ws_(std::move(s)) {}
  void open() {
    // Authenticates by query token, which works because Beast sends the Upgrade value in the exact
    // lower-case form the server asks for. Throws when the handshake is refused.
    ws_.handshake("localhost", fmt::format("/stream?token={}", kSecret));
    beast::flat_buffer b;
    ws_.read(b);
    first_ = beast::buffers_to_string(b.data());
  }
  // Raw bytes past the WebSocket layer (frames it would never send).
  void write_raw(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v(bytes);
    asio::write(ws_.next_layer(), asio::buffer(v));
  }
  // The close code the server ended with (0 when it sent none).
  unsigned read_close() {
    beast::flat_buffer b;
    // Reads and drops messages until an error ends the loop. Beast reports the peer's close frame
    // as error::closed; any other error, such as a connection cut without a close frame, gives 0.
    boost::system::error_code ec;
    while (!ec) ws_.read(b, ec);
    return ec == websocket::error::closed ? ws_.reason().code : 0;
  }
  std::string first_;
  websocket::stream<local::socket> ws_;
};

TEST_F(ApiServerTest, BadClientFramesEndOnlyTheirOwnStream) {
  start();
  WsClient unmasked(connect());
  unmasked.open();
  EXPECT_EQ(unmasked.first_, "hello");
  WsClient oversize(connect());
  oversize.open();
  WsClient good(connect());
  good.open();

  // The second byte holds the length 2 without the mask bit. A client must mask its frames, so the
  // server ends the stream with 1002, protocol error.
  unmasked.write_raw({0x81, 0x02, 'h', 'i'});
  EXPECT_EQ(unmasked.read_close(), 1002u);
  // A binary frame announcing 70000 bytes, over the read limit.
  oversize.write_raw({0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70, 1, 2, 3, 4});
  // 1009 means message too big. Only the frame header was sent, so the announced length alone
  // causes the close.
  EXPECT_EQ(oversize.read_close(), 1009u);

  // Ping and a discarded message leave the good stream open; the shutdown
  // ends it with "going away" and the route sees it closed.
  good.ws_.ping({});
  good.ws_.write(asio::buffer(std::string("ignored")));
  // The two bad streams' routes see their sinks close; the good one's not.
  for (int i = 0; i < 500 && seen_->closed < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The routes run on the server thread, hence the polling above, with about 1 s of pauses at
  // most. Exactly 2 also shows that the good stream has not been closed with them.
  EXPECT_EQ(seen_->closed, 2);
  auto plain = get("/echo", bearer());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->result_int(), 200);
  // Called directly so that the close code can be read while the server winds down; stop() below
  // calls shutdown() again and then waits.
  runner_->shutdown();
  EXPECT_EQ(good.read_close(), 1001u);
  stop();
  // The third close is the good stream's. stop() has joined the server thread, so the counter and
  // the flag are final here.
  EXPECT_EQ(seen_->closed, 3);
  EXPECT_FALSE(seen_->send_after_close);
}

TEST_F(ApiServerTest, OnlyThePipeIsServedWithUserOnlyModes) {
  // A port that was free a moment ago; the runner must not open it.
  asio::ip::tcp::acceptor probe(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 let the system choose a free port; closing the acceptor leaves nobody listening on it.
  auto port = probe.local_endpoint().port();
  probe.close();
  settings_.external_controller = fmt::format("127.0.0.1:{}", port);
  // Must exist before start(), because the warning counted below is logged as the server comes up.
  log::CaptureSink logs;
  start();
  EXPECT_EQ(platform::testing::file_mode(runtime_), 0700u);
  EXPECT_EQ(platform::testing::file_mode(endpoint()), 0600u);
  asio::ip::tcp::socket tcp(client_io_);
  boost::system::error_code ec;
  tcp.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // A refused connection shows that nothing listens on the configured TCP address.
  EXPECT_EQ(ec, asio::error::connection_refused);
  int warnings = 0;
  for (const auto& e : logs.events()) {
    // Adds 0 or 1 for each event, so the sum also catches a warning logged twice.
    warnings += e.message ==
                "this build has no TCP control listener (feature `controller-tcp` is off); the control plane is "
                "IPC-only";
  }
  EXPECT_EQ(warnings, 1);
  stop();
  EXPECT_TRUE(logs.contains("Shutting down API server"));
  EXPECT_TRUE(logs.contains("API server closed"));
  // symlink_status does not follow links, so even a dangling link left at the endpoint would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint())));
}

TEST_F(ApiServerTest, RefusedPeerIsClosedUnanswered) {
  // The connection is still accepted, so the probe in start() succeeds. The refusal shows only as
  // a close without an answer, although the request itself is valid.
  pipes_->force_peers(false);
  start();
  auto s = connect();
  EXPECT_FALSE(exchange(s, "GET /echo HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "\r\n"));
}

TEST_F(ApiServerTest, TraceShowsTokenAsStarsAndNeverTheSecret) {
  // The filter is global to the process, so it is put back below for the tests that follow.
  log::set_filter("debug");
  log::CaptureSink logs;
  start();
  // The bearer header authenticates this plain request; the query token is there only to be
  // logged.
  auto answer = get(fmt::format("/echo?a=1&token={}", kSecret), bearer());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  stop();
  log::set_filter("info");
  bool redacted = false;
  // Looks through whole formatted lines at every captured level, so the secret would be found in
  // any field that is printed, not just in the message.
  for (const auto& e : logs.events()) {
    std::string line = log::format_event(e);
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    redacted |= e.level == log::Level::Debug && line.find("/echo?a=1&token=***") != std::string::npos;
  }
  EXPECT_TRUE(redacted);
}

TEST_F(ApiServerTest, CreationFailuresAreRetriedThenServed) {
  // The first two creations fail and the third succeeds, so the endpoint appears after waits of
  // 200 ms and 400 ms, within the time start() allows.
  pipes_->fail_next(2, platform::OsError{"bind x", EADDRINUSE});
  log::CaptureSink logs;
  start();
  auto answer = get("/echo", bearer());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  std::string error = platform::OsError{"bind x", EADDRINUSE}.message();
  EXPECT_TRUE(logs.contains("Failed to create named pipe (attempt 1): " + error + ". Retrying in 200ms..."));
  EXPECT_TRUE(logs.contains("Failed to create named pipe (attempt 2): " + error + ". Retrying in 400ms..."));
  // Failed attempts are counted too: two failures and one success.
  EXPECT_EQ(pipes_->created().size(), 3u);
}

TEST(PipeRetry, DelaysGrowToThirtySecondsAndEveryTenthIsAnError) {
  struct Case {
    std::uint32_t attempt;
    log::Level level;
    std::string text;
  };
  // The wait is 200 ms times the attempt: 5 gives 1000 ms, written "1s", and 6 gives "1.2s".
  // Attempt 149 gives 29.8 s, just under the cap, while 151 would give 30.2 s and is cut to 30 s.
  // Attempt 150 is left out because every tenth one takes the error text, which names no delay.
  const Case cases[] = {
      {1, log::Level::Warn, "Failed to create named pipe (attempt 1): e. Retrying in 200ms..."},
      {4, log::Level::Warn, "Failed to create named pipe (attempt 4): e. Retrying in 800ms..."},
      {5, log::Level::Warn, "Failed to create named pipe (attempt 5): e. Retrying in 1s..."},
      {6, log::Level::Warn, "Failed to create named pipe (attempt 6): e. Retrying in 1.2s..."},
      {10, log::Level::Error, "Failed to create named pipe after 10 attempts: e. Continuing to retry..."},
      {149, log::Level::Warn, "Failed to create named pipe (attempt 149): e. Retrying in 29.8s..."},
      {151, log::Level::Warn, "Failed to create named pipe (attempt 151): e. Retrying in 30s..."},
  };
  for (const auto& c : cases) {
    auto line = pipe_retry_line(c.attempt, "e");
    EXPECT_EQ(line.level, c.level) << c.attempt;
    EXPECT_EQ(line.text, c.text);
  }
}

TEST_F(ApiServerTest, MissingSecretIsGeneratedAndWarned) {
  std::string s = generate_secret();
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls must differ; a constant of the right shape would pass the two checks above.
  EXPECT_NE(s, generate_secret());
  settings_.secret = "";
  log::CaptureSink logs;
  start();
  EXPECT_TRUE(logs.contains(
      "no `secret` set for the control API; generated a random one for this process, so an external client cannot "
      "authenticate until `secret` is set in the configuration"));
  // A scheme with nothing after it must not pass when the secret was generated.
  auto answer = get("/echo", "Authorization: Bearer \r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 401);
}

TEST_F(ApiServerTest, NoPipeMeansNoServer) {
  settings_.external_controller_ipc.reset();
  log::CaptureSink logs;
  // With no pipe there is nothing to probe for, and the server task ends on its own.
  start(false);
  stop();
  EXPECT_TRUE(logs.contains("API server: no listener configured, skipping"));
  // Not even an attempt to create an endpoint was made.
  EXPECT_TRUE(pipes_->created().empty());
}

TEST_F(ApiServerTest, DashboardFilesOnlyInsideTheFolder) {
  fs::create_directories(dir_ / "ui" / "assets");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(dir_ / "ui" / "index.html") << "<html>";
  std::ofstream(dir_ / "ui" / "assets" / "app.js") << "js";
  std::ofstream(dir_ / "secret.txt") << "outside";
  // The link lies inside the folder but leads out of it, so a check of the path text alone would
  // let it through.
  fs::create_symlink(dir_ / "secret.txt", dir_ / "ui" / "out.txt");
  // Resolved against working_dir, which start() sets to dir_.
  settings_.external_ui = "ui";
  start();
  auto redirect = get("/ui", bearer());
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->result_int(), 303);
  EXPECT_EQ((*redirect)[http::field::location], "/ui/");
  // The dashboard asks for credentials as well, even for its redirect.
  EXPECT_EQ(get("/ui")->result_int(), 401);
  auto index = get("/ui/", bearer());
  EXPECT_EQ(index->body(), "<html>");
  EXPECT_EQ((*index)[http::field::content_type], "text/html; charset=utf-8");
  auto script = get("/ui/assets/app.js", bearer());
  EXPECT_EQ(script->body(), "js");
  EXPECT_EQ((*script)[http::field::content_type], "text/javascript; charset=utf-8");
  // Tried in turn: a link leading out, plain dot segments, encoded ones and a missing file. From
  // ui/assets, two decoded ".." steps reach secret.txt. get() writes the target as given, so no
  // client tidies the dots away first. All answer 404, so an outside file looks the same as an
  // absent one.
  for (auto target : {"/ui/out.txt", "/ui/../secret.txt", "/ui/assets/%2e%2e/%2e%2e/secret.txt", "/ui/missing"}) {
    auto answer = get(target, bearer());
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->result_int(), 404) << target;
  }
}

}  // namespace
}  // namespace vexo::engine::api
