/*
 * Tests the HTTP proxy inbound at two levels: tables call the URI, authorization and framing
 * functions directly, and the later tests drive a running listener over loopback sockets, with
 * curl or a blocking client. There a request travels from the client to the inbound, then as a
 * session to a dispatcher that dials on loopback, and on to an origin server that answers by path
 * or records the bytes it received. Proxy and origins run on threads of their own while the test
 * thread plays the client, so sessions, heads and records sit behind mutexes and are handed out as
 * copies. A harness must be built before a client connects, because its constructor starts the
 * listener and waits until it accepts.
 */
#include "engine/proxy/http/http_inbound.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/inbound_test_support.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using session::SocksAddr;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Views the caller's characters without copying them, so the string must outlive every use of the
// span, including a write that suspends.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Packs three input bytes into 24 bits and emits four 6-bit digits; '=' replaces the digits that
// have no input byte behind them. For "al", v is 0x616C00, the digits are 24, 22 and 48, and the
// result is "YWw=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast to an unsigned byte matters where char is signed: the 0xff in "al\xff:x" would
    // otherwise be sign-extended and, once OR-ed in, overwrite the bits of its neighbours.
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<std::uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "s3cret-pw";

// Accepts exactly one user and password. The two switches are independent of that check, and the
// exemption ignores the address, so it covers whichever client connects.
class TestAuth final : public inbound::Authenticator {
 public:
  TestAuth(bool enabled, bool exempt) : enabled_(enabled), exempt_(exempt) {}
  bool authenticate(std::string_view user, std::string_view password) const override {
    return user == kUser && password == kPassword;
  }
  std::vector<std::string> list_users() const override { return {std::string(kUser)}; }
  bool auth_enabled() const override { return enabled_; }
  bool should_skip_auth(const asio::ip::address&) const override { return exempt_; }

 private:
  bool enabled_;
  bool exempt_;
};

// Copies one way until the end, then ends the other side's sending.
asio::awaitable<void> pump(stream::ProxyStream& from, stream::ProxyStream& to) {
  // One buffer is enough because each piece is written out before the next read. The two
  // parameters may name the same stream, which is how the origin echoes after an upgrade.
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    auto n = co_await from.read_some(buf);
    // A read error, a zero-byte read and a failed write all leave the loop the same way, so the
    // receiving side gets its shutdown however the copy ended.
    if (!n || *n == 0) break;
    if (!co_await to.write(std::span(buf).first(*n))) break;
  }
  (void)co_await to.shutdown();
}

// Stands in for the engine's dispatcher: dials the destination on
// loopback ("localhost" is 127.0.0.1) and relays both ways. With `hold`
// set it keeps the stream unread instead.
class LoopbackDispatcher final : public inbound::InboundDispatcher {
 public:
  // Records the session before deciding anything, so a destination that is then not dialled still
  // counts in snapshot(). On the early returns without `hold` the stream is dropped unrelayed; a
  // forwarded request to such a destination gets a 502 from the inbound.
  asio::awaitable<void> dispatch_stream(session::Session session, stream::ProxyStreamPtr stream) const override {
    {
      // The lock lives in a block that closes before the first co_await. Held across a suspension
      // it would stall a test thread in snapshot(), and the coroutine could resume with the mutex
      // still taken.
      std::lock_guard lock(mutex);
      sessions.push_back(session);
      if (hold) {
        // Keeping the far end alive but unread lets the connector test fill the pipe and later
        // drain it by hand.
        held.push_back(std::move(stream));
        co_return;
      }
    }
    SocketAddr target;
    // A destination holds either an address or a name, and the null pointer tells which, so the
    // name is dereferenced only in the second branch. "localhost" is mapped here without a lookup;
    // another name, such as unreachable.test, is given up.
    if (const auto* ip = session.destination.socket_addr()) {
      target = *ip;
    } else if (*session.destination.domain_name() == "localhost") {
      target = SocketAddr{asio::ip::make_address("127.0.0.1"), session.destination.port()};
    } else {
      co_return;
    }
    auto remote = co_await stream::connect_tcp_stream(target);
    if (!remote) co_return;
    using namespace asio::experimental::awaitable_operators;
    // Both directions run at once and the && waits for both, so one side may finish sending while
    // the other still answers. The streams belong to this coroutine's frame, which stays until
    // both pumps are done, so their references hold. The awaitables are move-only, hence the
    // moves.
    auto up = pump(*stream, **remote);
    auto down = pump(**remote, *stream);
    auto both = std::move(up) && std::move(down);
    co_await std::move(both);
  }
  asio::awaitable<inbound::FlowCloseHandle> dispatch_datagram(session::Session,
                                                              stream::ProxyDatagramPtr) const override {
    co_return inbound::FlowCloseHandle{};
  }
  // Returns a copy made under the lock, so a test can walk it while the harness thread goes on
  // adding sessions.
  std::vector<session::Session> snapshot() const {
    std::lock_guard lock(mutex);
    return sessions;
  }

  // Set before the first stream is dispatched; dispatch_stream then consults it for each one.
  bool hold = false;
  // Mutable, like the two lists it guards, because the interface declares dispatch_stream const.
  mutable std::mutex mutex;
  mutable std::vector<session::Session> sessions;
  mutable std::vector<stream::ProxyStreamPtr> held;
};

// Collects a body.
class Sink final : public stream::ProxyStream {
 public:
  // Only the writing side matters to relay_body's caller here; a read reports the end at once.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    text.append(data.begin(), data.end());
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::string text;
};

// A small origin server: one request per connection, answered by path,
// every received head and body recorded.
struct Origin {
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is already
  // listening when the constructor returns, so connections can queue before origin_loop starts.
  explicit Origin(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Copies under the lock because connections add heads on the harness thread while the test
  // thread reads.
  std::vector<std::string> heads_snapshot() {
    std::lock_guard lock(mutex);
    return heads;
  }

  tcp::acceptor acceptor;
  std::mutex mutex;
  std::vector<std::string> heads;
};

// Each path picks another way to end a body: a length, chunks, the end of the connection, or a
// protocol switch. "/echo" sends the request body back, so a test can tell whether the body
// arrived whole.
std::string origin_answer(std::string_view path, const std::string& body) {
  if (path == "/len") return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Origin-CASE: kept\r\n\r\nhello";
  // Two chunks of 5 and 6 bytes, the first with an extension, which a client must see as the 11
  // bytes "hello world".
  if (path == "/chunked") {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  }
  // With neither a length nor chunks, the body ends only when the connection does; the shutdown in
  // origin_connection marks that end.
  if (path == "/close") return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close";
  if (path == "/upgrade") return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  if (path == "/echo") return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

// Holds the origin by reference, so the origin must outlive the connection. Anything that fails
// before the answer simply drops the socket, and the head of a request whose body broke off is not
// recorded.
asio::awaitable<void> origin_connection(Origin& origin, tcp::socket socket) {
  stream::TcpStream stream(std::move(socket));
  BufferedReader reader(stream);
  auto head = co_await reader.read_head();
  // There are two levels to check before the double dereference: the read may fail, or it may
  // succeed without yielding a head.
  if (!head || !*head) co_return;
  auto req = parse_request_head(**head);
  if (!req) co_return;
  auto framing = request_body_framing(*req);
  if (!framing) co_return;
  Sink body;
  if (!co_await relay_body(reader, body, *framing, BodyOut::Raw)) co_return;
  {
    // The head is recorded before the answer goes out, so a client that has its response can look
    // at the list at once, without waiting for the origin.
    std::lock_guard lock(origin.mutex);
    origin.heads.push_back(**head);
  }
  // The answer needs a name of its own: the span only refers to it and has to stay valid while the
  // write is suspended.
  const std::string answer = origin_answer(req->target, body.text);
  const auto out = bytes_of(answer);
  (void)co_await stream.write(out);
  if (req->target == "/upgrade") {
    // After the switch: echo until the client ends.
    co_await pump(stream, stream);
    co_return;
  }
  (void)co_await stream.shutdown();
}

// Gives each connection its own coroutine, so a slow one does not hold up the next accept. Errors
// come back as values here, and closing the acceptor is what ends the loop.
asio::awaitable<void> origin_loop(Origin& origin) {
  for (;;) {
    auto [ec, socket] = co_await origin.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(origin.acceptor.get_executor(), origin_connection(origin, std::move(socket)), asio::detached);
  }
}

// An origin that keeps, per connection, every byte it received until the
// proxy closed it, and answers each complete request with kRecordedAnswer.
// It reads the framing itself, so it takes nothing from the code under test.
constexpr std::string_view kRecordedAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
    "Proxy-Connection: keep-alive\r\nX-End: kept\r\n\r\nok";

// Runs on its own io_context and thread, apart from the harness. A record appears only when its
// connection has ended, so it also holds whatever the proxy sent after the request was complete.
class RecordingOrigin {
 public:
  RecordingOrigin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The accept loop is queued before the thread starts; without pending work run() would return
    // at once and nothing would be served. The thread is started in the constructor's body, when
    // the mutex and records declared after it already exist.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingOrigin() {
    asio::post(io_, [this] { acceptor_.close(); });
    // stop() makes run() return even with connections still open, and the join then keeps the
    // thread from touching members that are about to be destroyed.
    io_.stop();
    thread_.join();
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The records once `n` connections have ended (or what there is after 5 s).
  std::vector<std::string> records(std::size_t n) {
    // Polls 500 times at 10 ms. The result can hold fewer than `n` records, so callers assert its
    // size before indexing, and the order is that in which the connections ended.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (records_.size() >= n) return records_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  // Looks at everything received so far on each call and keeps no state. Header names are matched
  // in the exact spelling used here, so another spelling would be taken for a request without a
  // body.
  static bool request_complete(std::string_view got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const auto head = got.substr(0, end);
    const auto body = got.substr(end + 4);
    if (contains(head, "Transfer-Encoding: chunked")) {
      // The last chunk, then trailers up to a blank line.
      const std::string lines = "\r\n" + std::string(body);
      // The CRLF put in front lets a last chunk at the very start of the body match as well:
      // "0\r\n\r\n" becomes "\r\n0\r\n\r\n" and is complete. With a trailer, "0\r\nX-Sum: 1\r\n"
      // is not yet complete, and the closing blank line makes it so.
      const auto last = lines.find("\r\n0\r\n");
      return last != std::string::npos && lines.substr(last).ends_with("\r\n\r\n");
    }
    if (const auto at = head.find("Content-Length: "); at != std::string_view::npos) {
      // The 16 skips "Content-Length: " itself, and stoul stops at the first character that is not
      // a digit. With a length of 3, "ab" is still incomplete and "abc" is enough.
      return body.size() >= std::stoul(std::string(head.substr(at + 16)));
    }
    return true;
  }
  // Answers once, at the first moment the request is whole, and then goes on reading until the
  // proxy closes. Stopping at the answer would hide surplus bytes from the test.
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string got;
    bool answered = false;
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // The peer's orderly end arrives as an error code too, so this is the normal way out and
      // leads to the record being stored.
      if (ec) break;
      got.append(buf.data(), n);
      if (!answered && request_complete(got)) {
        answered = true;
        co_await asio::async_write(socket, asio::buffer(kRecordedAnswer.data(), kRecordedAnswer.size()),
                                   asio::as_tuple(asio::use_awaitable));
      }
    }
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(got));
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// The acceptor closes on return, which releases the port again; the inbound takes an address
// rather than an open socket and binds it itself.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The inbound, the origin and the dispatcher on a thread of their own; the
// test thread plays the client (curl or a plain socket).
class Harness {
 public:
  // Members are initialised in the order of their declaration, not of this list: `dispatcher` and
  // proxy_addr_ are declared before inbound_, which needs both. The 7 is the firewall mark that
  // tests look for as so_mark, and the final false is allow_lan.
  explicit Harness(bool auth_enabled, bool exempt = false, inbound::ClientDeadlines deadlines = {})
      : origin_(io_),
        proxy_addr_{asio::ip::make_address("127.0.0.1"), free_port()},
        inbound_(std::make_shared<HttpInbound>(7, proxy_addr_, dispatcher,
                                               std::make_shared<TestAuth>(auth_enabled, exempt), false)) {
    // The deadlines go in before the listener is spawned and the thread starts, so no connection
    // is served with the earlier values.
    inbound_->set_client_deadlines(deadlines);
    asio::co_spawn(io_, origin_loop(origin_), asio::detached);
    // Binding the slot ties the listener to stop_, through which the destructor can ask it to end.
    asio::co_spawn(io_, inbound_->listen_tcp(), asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    thread_ = std::thread([this] { io_.run(); });
    // Wait until the listener takes connections.
    for (int i = 0; i < 200; ++i) {
      asio::io_context probe;
      tcp::socket s(probe);
      boost::system::error_code ec;
      s.connect(stream::to_tcp_endpoint(proxy_addr_), ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Harness() {
    // Neither a cancellation signal nor an acceptor may be used from two threads at once, so both
    // calls are posted to the thread that runs the coroutines.
    asio::post(io_, [this] {
      stop_.emit(asio::cancellation_type::terminal);
      origin_.acceptor.close();
    });
    io_.stop();
    // The join comes before any member is destroyed, since the thread works on the origin, the
    // inbound and the dispatcher.
    thread_.join();
  }

  std::uint16_t proxy_port() const { return proxy_addr_.port; }
  std::uint16_t origin_port() const { return origin_.port(); }
  std::string origin_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(origin_port()) + std::string(path);
  }
  std::vector<std::string> origin_heads() { return origin_.heads_snapshot(); }
  // Public so that tests can read its sessions. It has to stay declared ahead of inbound_, whose
  // construction takes a copy of this pointer.
  std::shared_ptr<LoopbackDispatcher> dispatcher = std::make_shared<LoopbackDispatcher>();

 private:
  asio::io_context io_;
  // Keeps run() from returning in moments when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Origin origin_;
  SocketAddr proxy_addr_;
  std::shared_ptr<HttpInbound> inbound_;
  asio::cancellation_signal stop_;
  std::thread thread_;
};

// Checks the same absolute path that curl() runs; tests that need it skip themselves when it is
// missing.
bool have_curl() { return ::access("/usr/bin/curl", X_OK) == 0; }

// Runs curl through the proxy; returns what it printed (stdout and stderr).
std::string curl(const Harness& h, const std::string& args) {
  // The line goes through a shell, so quoting inside `args` is up to the caller. -sS hides the
  // progress meter but not errors, and with stderr merged in, a curl error lands in the string
  // under comparison and shows up in the failure.
  const std::string cmd = "/usr/bin/curl -sS --max-time 10 -x http://127.0.0.1:" + std::to_string(h.proxy_port()) +
                          " " + args + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return "popen failed";
  std::array<char, 4096> buf{};
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// A blocking client socket with a receive time limit, so a broken server
// fails the test instead of hanging it.
class RawClient {
 public:
  // Connects in the constructor and throws if that fails, so the listener must already be up,
  // which the harness sees to.
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view data) { asio::write(socket_, asio::buffer(data.data(), data.size())); }
  // Ends only the sending half; answers can still be read afterwards.
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

  struct Response {
    std::string head;  // up to the blank line
    std::string body;
  };
  // One response framed by its Content-Length (none: to the end).
  Response read_response() {
    // A connection that ends before the blank line gives an empty head, which then fails the
    // caller's check of the status line.
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    // npos stands for "no length": the loop below then reads until the server closes, and min()
    // takes the whole buffer as the body.
    std::size_t length = std::string::npos;
    if (const auto at = r.head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(r.head.substr(at + 16));
    }
    // A 101 has no body. What follows belongs to the new protocol and stays in buf_ for
    // read_to_end.
    if (r.head.starts_with("HTTP/1.1 101")) length = 0;
    // Reads only as much as is missing: with a length of 5 and "he" buffered it fills again, with
    // 5 bytes buffered it does not. If the server closes early, the body comes out shorter than
    // announced.
    while (length == std::string::npos ? fill() : buf_.size() < length && fill()) {
    }
    const std::size_t take = std::min(length, buf_.size());
    r.body = buf_.substr(0, take);
    // Only this response is removed; bytes read beyond it remain for the next call, which is what
    // lets one client read several responses in a row.
    buf_.erase(0, take);
    return r;
  }
  // Everything until the server closes.
  std::string read_to_end() {
    while (fill()) {
    }
    // Starts from whatever read_response left behind, and leaves the buffer empty.
    return std::exchange(buf_, {});
  }
  // Sends a byte every `every` until the server closes; whether it did
  // within `limit`.
  bool trickle_until_closed(std::chrono::milliseconds every, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const int fd = socket_.native_handle();
    while (std::chrono::steady_clock::now() < until) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default signal
      // would kill the test process.
      if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) return true;
      pollfd p{fd, POLLIN, 0};
      // The poll is both the pause between bytes and the check for a close. Readable with zero
      // bytes or an error means the server has gone; a real byte is dropped and the loop
      // continues.
      if (::poll(&p, 1, static_cast<int>(every.count())) == 1) {
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) <= 0) return true;
      }
    }
    return false;
  }

 private:
  // An orderly end and an error both return false, and the reading loops treat that as "nothing
  // more will come".
  bool fill() {
    std::array<char, 4096> chunk{};
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) return false;
    buf_.append(chunk.data(), n);
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string buf_;
};

// Whether any captured event shows `secret` in its message or fields.
bool logged_anywhere(const log::CaptureSink& logs, std::string_view secret) {
  // Searches the structured fields as well as the message, since a password would be just as
  // exposed there.
  for (const auto& e : logs.events()) {
    if (contains(e.message, secret)) return true;
    for (const auto& f : e.fields) {
      if (contains(f.value, secret)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- tables

TEST(UriToSocksAddr, Table) {
  const auto ip = [](std::string_view a, std::uint16_t p) { return SocksAddr(asio::ip::make_address(a), p); };
  // The dereference assumes a name that domain() accepts, which holds for the names in this table.
  const auto name = [](std::string n, std::uint16_t p) { return *SocksAddr::domain(std::move(n), p); };
  struct Case {
    std::string_view uri;
    std::optional<SocksAddr> want;  // none: refused
  };
  // Covers the default ports 80 and 443, a scheme in capitals, and a host whose case is kept.
  // "example.com:8443" must be read as host and port rather than as a scheme, and user information
  // is dropped. Among the refusals, an ftp URI fails even with an explicit port, and an IPv6
  // address needs its brackets.
  const std::vector<Case> cases{
      {"http://example.com/x?y=1", name("example.com", 80)},
      {"https://example.com", name("example.com", 443)},
      {"HTTP://Example.com:81/", name("Example.com", 81)},
      {"example.com:8443", name("example.com", 8443)},
      {"1.2.3.4", ip("1.2.3.4", 80)},
      {"10.0.0.1:443", ip("10.0.0.1", 443)},
      {"[::1]:8080", ip("::1", 8080)},
      {"http://[2001:db8::1]/a", ip("2001:db8::1", 80)},
      {"http://user:pw@host.test:82/", name("host.test", 82)},
      {"ftp://example.com/file", std::nullopt},
      {"ftp://example.com:21/file", std::nullopt},
      {"/index.html", std::nullopt},
      {"http://:80/", std::nullopt},
      {"example.com:99999", std::nullopt},
      {"example.com:0", std::nullopt},
      {"http://example.com:00/", std::nullopt},
      {"example.com:8o", std::nullopt},
      {"[::1", std::nullopt},
      {"[example.com]:80", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = uri_to_socks_addr(c.uri);
    if (c.want) {
      ASSERT_TRUE(got) << c.uri << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.uri;
    } else {
      // The dereference in the message is evaluated only when the check fails, and that is exactly
      // when `got` holds an address.
      EXPECT_FALSE(got) << c.uri << " gave " << session::socks_addr_display(*got);
    }
  }
}

// Calls the function without a listener. The client address is not loopback, so a warning can only
// name it if the argument was used.
TEST(CheckProxyAuthorization, Table) {
  const TestAuth auth(true, false);
  const auto client = asio::ip::make_address("192.0.2.7");
  const std::string decode_warning = "failed to decode proxy authorization header from 192.0.2.7";
  const std::string good = base64("alice:s3cret-pw");
  struct Case {
    std::string_view name;
    std::optional<std::string> header;  // Proxy-Authorization value
    bool passes;
    std::string warning;  // empty: none
  };
  // The scheme must be a whole word followed by a space or tab, in any case and with extra blanks
  // allowed. Whatever cannot be decoded shares one warning, while decoded but refused credentials
  // name the user. A newline in that name must appear as \x0a, so that it cannot break the log
  // line.
  const std::vector<Case> cases{
      {"no header", std::nullopt, false, ""},
      {"Basic", "Basic " + good, true, ""},
      {"lower-case scheme", "basic " + good, true, ""},
      {"upper-case scheme", "BASIC " + good, true, ""},
      {"mixed-case scheme", "bAsIc " + good, true, ""},
      {"extra spaces after the scheme", "Basic    " + good, true, ""},
      {"a tab after the scheme", "basic\t " + good, true, ""},
      {"scheme glued to the token", "Basic" + good, false, decode_warning},
      {"scheme alone", "Basic", false, decode_warning},
      {"scheme as a prefix of another", "Basically " + good, false, decode_warning},
      {"other scheme", "Bearer " + good, false, decode_warning},
      {"no colon", "Basic " + base64("alices3cret-pw"), false, decode_warning},
      {"not base64", "Basic !!!!", false, decode_warning},
      {"unpadded", "Basic YWxpY2U6cw", false, decode_warning},
      {"not UTF-8", "Basic " + base64("al\xff:x"), false, decode_warning},
      {"wrong password", "Basic " + base64("alice:guess-pw"), false,
       "proxy authentication failed from 192.0.2.7 for user: alice"},
      {"wrong password, lower-case scheme", "basic " + base64("alice:guess-pw"), false,
       "proxy authentication failed from 192.0.2.7 for user: alice"},
      {"control bytes in user", "Basic " + base64("a\nb:guess-pw"), false,
       "proxy authentication failed from 192.0.2.7 for user: a\\x0ab"},
  };
  for (const auto& c : cases) {
    // Sink and failure log are new for each case: the failure log holds back repeated lines from
    // one address, and all cases use the same one, so a shared log would swallow the later
    // warnings.
    log::CaptureSink logs;
    inbound::AuthFailureLog failures;
    // An unrelated header comes first and the credentials use a lower-case name, so the lookup has
    // to search the list and ignore case.
    std::vector<HttpHeader> headers{{"Host", "x"}};
    if (c.header) headers.push_back({"proxy-authorization", *c.header});
    const auto refusal = check_proxy_authorization(headers, auth, client, failures);
    EXPECT_EQ(!refusal, c.passes) << c.name;
    if (refusal) {
      EXPECT_EQ(refusal->status, 407) << c.name;
      EXPECT_EQ(refusal->body, "Proxy Auth Required") << c.name;
      // Asserted rather than expected, because the next line indexes the list.
      ASSERT_EQ(refusal->headers.size(), 1u) << c.name;
      EXPECT_EQ(refusal->headers[0], (HttpHeader{"Proxy-Authenticate", "Basic realm=\"Vexo Zavira\""})) << c.name;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(logs.events().empty()) << c.name;
    } else {
      EXPECT_TRUE(logs.contains(c.warning)) << c.name;
    }
    EXPECT_FALSE(logged_anywhere(logs, "guess-pw")) << c.name;
    EXPECT_FALSE(logged_anywhere(logs, kPassword)) << c.name;
  }
}

TEST(HttpMessage, BoundsAndFraming) {
  struct Case {
    std::string_view name;
    std::string head;
    std::optional<BodyKind> want;  // none: refused
  };
  // A body whose end could be read in two ways must be refused: a length next to chunked,
  // differing lengths, or a coding after chunked. Equal lengths agree and count as one, so "3, 3"
  // plus "3" is a length of 3. The huge length has 20 nines, more than 64 bits can hold.
  const std::vector<Case> cases{
      {"plain GET", "GET / HTTP/1.1\r\nHost: a", BodyKind::None},
      {"length", "POST / HTTP/1.1\r\nContent-Length: 3", BodyKind::Length},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked", BodyKind::Chunked},
      {"both", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3", std::nullopt},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4", std::nullopt},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999", std::nullopt},
      {"not chunked last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip", std::nullopt},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", std::nullopt},
      {"chunked from HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked", std::nullopt},
      {"repeated equal lengths", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 3", BodyKind::Length},
      {"folded", "GET / HTTP/1.1\r\nX: a\r\n b", std::nullopt},
      {"space before colon", "GET / HTTP/1.1\r\nX : a", std::nullopt},
      {"HTTP/2", "GET / HTTP/2.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto head = parse_request_head(c.head);
    // A head that does not parse and a framing that is refused both end up as an error in
    // `framing`, so the table does not say which of the two steps refuses a case.
    IoResult<BodyFraming> framing = head ? request_body_framing(*head) : std::unexpected(head.error());
    if (c.want) {
      ASSERT_TRUE(framing) << c.name << ": " << framing.error().message();
      EXPECT_EQ(framing->kind, *c.want) << c.name;
    } else {
      EXPECT_FALSE(framing) << c.name;
    }
  }
}

// Runs everything on the test's own thread, step by step, so the dispatcher's lists can be read
// here without the lock.
TEST(LocalDispatchConnector, PipeHoldsOneMebibyteEachWay) {
  asio::io_context io;
  auto dispatcher = std::make_shared<LoopbackDispatcher>();
  dispatcher->hold = true;
  const LocalDispatchConnector connector({asio::ip::make_address("127.0.0.1"), 5000}, 9, dispatcher);
  stream::ProxyStreamPtr near;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await connector.connect(*SocksAddr::domain("example.com", 80));
        if (s) near = std::move(*s);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(near);
  ASSERT_EQ(dispatcher->held.size(), 1u);
  const auto& s = dispatcher->sessions.at(0);
  EXPECT_EQ(s.inbound_type, session::Type::Http);
  EXPECT_EQ(s.so_mark, 9u);
  EXPECT_EQ(s.destination, *SocksAddr::domain("example.com", 80));

  // 1024 * 1024 = 1048576 bytes fill the pipe exactly; the single byte after them is the first
  // that has to wait.
  const std::vector<std::uint8_t> full(kForwardPipeBytes, 0x61);
  const std::vector<std::uint8_t> one(1, 0x62);
  bool first_done = false;
  bool second_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first_done = (co_await near->write(full)).has_value();
        second_done = (co_await near->write(one)).has_value();
      },
      asio::detached);
  // run() left the context stopped when its work ran out, so nothing would execute without
  // restart(). poll() runs what is ready and returns, whereas run() could block on the write that
  // is meant to stay pending.
  io.restart();
  io.poll();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_done);  // waits: the pipe is full
  std::size_t drained = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(64 * 1024);
        // Expects 1048577 bytes in all; the last of them can arrive only after draining has made
        // room and resumed the second write. An early end or an error leaves the loop, and the
        // count below then fails.
        while (drained < kForwardPipeBytes + 1) {
          auto n = co_await dispatcher->held[0]->read_some(buf);
          if (!n || *n == 0) break;
          drained += *n;
        }
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(second_done);
  EXPECT_EQ(drained, kForwardPipeBytes + 1);
}

// ---------------------------------------------------------------- with peers

TEST(HttpInbound, CurlForwardsPlainRequestsOnOneKeptAliveConnection) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  log::CaptureSink logs;
  Harness h(false);
  // One curl run fetches four URLs and prints the bodies without separators. "/close" stands in
  // the middle on purpose: its body ends with the origin's connection, and the request after it
  // must still travel on the same client connection.
  const auto out = curl(h, h.origin_url("/len") + " " + h.origin_url("/chunked") + " " + h.origin_url("/close") + " " +
                               h.origin_url("/len"));
  EXPECT_EQ(out, "hellohello worlduntil closehello");
  const auto sessions = h.dispatcher->snapshot();
  // Each request opens its own session, even though the client keeps a single connection.
  ASSERT_EQ(sessions.size(), 4u);
  for (const auto& s : sessions) {
    EXPECT_EQ(s.inbound_type, session::Type::Http);
    EXPECT_EQ(s.network, session::Network::Tcp);
    EXPECT_EQ(s.so_mark, 7u);
    EXPECT_EQ(s.destination, SocksAddr(asio::ip::make_address("127.0.0.1"), h.origin_port()));
    // One client connection carried every request.
    EXPECT_EQ(s.source, sessions[0].source);
  }
  const auto heads = h.origin_heads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_TRUE(heads[0].starts_with("GET /len HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(contains(heads[0], "Host: 127.0.0.1:" + std::to_string(h.origin_port()))) << heads[0];

  // A POST body, by length and chunked.
  EXPECT_EQ(curl(h, "--data-binary posted " + h.origin_url("/echo")), "posted");
  // The same body without a length: curl sends it in chunks, and the echo shows it was put
  // together correctly at the origin.
  EXPECT_EQ(curl(h, "-H 'Transfer-Encoding: chunked' --data-binary chunky " + h.origin_url("/echo")), "chunky");
  EXPECT_FALSE(logged_anywhere(logs, "Error while serving"));
}

TEST(HttpInbound, CurlTunnelsThroughConnect) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  Harness h(false);
  // -p makes curl use CONNECT even for a plain http URL, so the same origin path is reached
  // through a raw tunnel and the session type becomes HttpConnect.
  EXPECT_EQ(curl(h, "-p " + h.origin_url("/len")), "hello");
  const auto sessions = h.dispatcher->snapshot();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].inbound_type, session::Type::HttpConnect);
  EXPECT_EQ(sessions[0].destination, SocksAddr(asio::ip::make_address("127.0.0.1"), h.origin_port()));
  EXPECT_EQ(sessions[0].so_mark, 7u);
}

TEST(HttpInbound, CurlWithProxyAuthentication) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  log::CaptureSink logs;
  Harness h(true);
  const std::string good = "--proxy-user alice:s3cret-pw ";
  EXPECT_EQ(curl(h, good + h.origin_url("/len")), "hello");
  EXPECT_EQ(curl(h, good + "-p " + h.origin_url("/len")), "hello");
  // The origin never sees the proxy credentials.
  for (const auto& head : h.origin_heads()) EXPECT_FALSE(contains(head, "Proxy-Authorization")) << head;

  // -D - prints the response headers to standard output and -o /dev/null drops the body, so only
  // the 407 head is examined.
  const auto refused = curl(h, "--proxy-user alice:guess-pw -D - -o /dev/null " + h.origin_url("/len"));
  EXPECT_TRUE(contains(refused, "HTTP/1.1 407 Proxy Authentication Required")) << refused;
  EXPECT_TRUE(contains(refused, "Proxy-Authenticate: Basic realm=\"Vexo Zavira\"")) << refused;
  EXPECT_TRUE(logs.contains("proxy authentication failed from 127.0.0.1 for user: alice"));
  const auto anonymous = curl(h, "-D - " + h.origin_url("/len"));
  EXPECT_TRUE(contains(anonymous, "407")) << anonymous;
  EXPECT_TRUE(contains(anonymous, "Proxy Auth Required")) << anonymous;
  // Only the two accepted requests reached the dispatcher; the wrong password and the missing
  // header were answered by the inbound itself.
  EXPECT_EQ(h.dispatcher->snapshot().size(), 2u);
  EXPECT_FALSE(logged_anywhere(logs, "guess-pw"));
  EXPECT_FALSE(logged_anywhere(logs, kPassword));
}

TEST(HttpInbound, ExemptSourceNeedsNoCredentials) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  // Authentication is on, but the authenticator exempts the source, so a request without
  // credentials passes.
  Harness h(true, true);
  EXPECT_EQ(curl(h, h.origin_url("/len")), "hello");
}

TEST(HttpInbound, RawRequestsOnOneConnection) {
  log::CaptureSink logs;
  Harness h(true);
  const std::string port = std::to_string(h.origin_port());
  const std::string good_auth = "Proxy-Authorization: Basic " + base64("alice:s3cret-pw") + "\r\n";
  // All steps share this connection, which shows that a 407, 400 or 502 for a well-framed request
  // leaves it usable.
  RawClient c(h.proxy_port());
  struct Step {
    std::string_view name;
    std::string request;
    std::string status;  // start of the status line
    std::string body;
  };
  // Only the second step and the last may reach the origin, and the checks on heads[1] below rely
  // on the last one being the header case. The refused URIs mostly carry the origin's real port,
  // so a wrongly forwarded request would come back as a 200.
  const std::vector<Step> steps{
      {"other scheme",
       "GET http://127.0.0.1:" + port + "/len HTTP/1.1\r\nProxy-Authorization: Digest " + base64("alice:s3cret-pw") +
           "\r\n\r\n",
       "HTTP/1.1 407", "Proxy Auth Required"},
      {"retry after 407", "GET http://127.0.0.1:" + port + "/len HTTP/1.1\r\n" + good_auth + "\r\n", "HTTP/1.1 200",
       "hello"},
      {"ftp scheme", "GET ftp://127.0.0.1:" + port + "/len HTTP/1.1\r\nHost: x\r\n" + good_auth + "\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      // An https URI is never sent on in plain text (to the origin's port
      // here, so that a forwarded request would be answered).
      {"https scheme", "GET https://127.0.0.1:" + port + "/len HTTP/1.1\r\n" + good_auth + "\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"HTTPS scheme", "GET HTTPS://127.0.0.1:" + port + "/len HTTP/1.1\r\n" + good_auth + "\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"origin form", "GET /len HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + good_auth + "\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"unreachable destination", "GET http://unreachable.test/ HTTP/1.1\r\n" + good_auth + "\r\n", "HTTP/1.1 502", ""},
      {"bad CONNECT target", "CONNECT bad:host:x HTTP/1.1\r\n" + good_auth + "\r\n", "HTTP/1.1 400",
       "invalid request uri: bad:host:x"},
      {"case kept, credentials stripped",
       "GET http://127.0.0.1:" + port + "/len HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\nX-MiXeD-Case: 1\r\n" +
           good_auth + "\r\n",
       "HTTP/1.1 200", "hello"},
  };
  for (const auto& s : steps) {
    // Strictly one request, then its whole response: the body has to be consumed before the next
    // status line can be matched.
    c.send(s.request);
    const auto r = c.read_response();
    EXPECT_TRUE(r.head.starts_with(s.status)) << s.name << ": " << r.head;
    EXPECT_EQ(r.body, s.body) << s.name;
  }
  EXPECT_TRUE(logs.contains("failed to decode proxy authorization header from 127.0.0.1"));
  int proxy_errors = 0;
  for (const auto& e : logs.events()) proxy_errors += e.message.starts_with("http proxy error: ") ? 1 : 0;
  EXPECT_EQ(proxy_errors, 5);

  const auto heads = h.origin_heads();
  // Two heads for nine requests confirm that no refused request was passed on, and make the index
  // below valid.
  ASSERT_EQ(heads.size(), 2u);
  const auto& last = heads[1];
  EXPECT_TRUE(last.starts_with("GET /len HTTP/1.1\r\n")) << last;
  EXPECT_TRUE(contains(last, "\r\nhost: 127.0.0.1:" + port + "\r\n")) << last;
  EXPECT_FALSE(contains(last, "Host:")) << last;  // the client's own Host header is enough
  EXPECT_TRUE(contains(last, "\r\nX-MiXeD-Case: 1")) << last;
  EXPECT_FALSE(contains(last, "Proxy-Authorization")) << last;
  EXPECT_FALSE(logged_anywhere(logs, kPassword));
}

TEST(HttpInbound, RefusedClientIsLoggedOnceWithItsAddress) {
  log::CaptureSink logs;
  Harness h(true);
  const std::string get = "GET http://127.0.0.1:" + std::to_string(h.origin_port()) + "/len HTTP/1.1\r\n";
  RawClient c(h.proxy_port());
  // Guesses and a broken header in a row: one line for the address.
  for (const std::string& value : {"basic " + base64("alice:guess-1"), "Basic " + base64("alice:guess-2"),
                                   std::string("Basic !!!!"), "BASIC " + base64("mallory:guess-3")}) {
    c.send(get + "Proxy-Authorization: " + value + "\r\n\r\n");
    EXPECT_TRUE(c.read_response().head.starts_with("HTTP/1.1 407")) << value;
  }
  // Suppressed log lines do not mean a blocked client: correct credentials on the same connection
  // are still accepted.
  c.send(get + "Proxy-Authorization: basic  " + base64("alice:s3cret-pw") + "\r\n\r\n");
  const auto accepted = c.read_response();
  EXPECT_TRUE(accepted.head.starts_with("HTTP/1.1 200")) << accepted.head;
  EXPECT_EQ(accepted.body, "hello");

  std::vector<std::string> failures;
  // The filter matches both kinds of warning, so a decoding failure logged separately would be
  // caught too. The one line left is that of the first guess; "mallory" adds none.
  for (const auto& e : logs.events()) {
    if (e.level == log::Level::Warn && contains(e.message, " from 127.0.0.1")) failures.push_back(e.message);
  }
  EXPECT_EQ(failures, std::vector<std::string>{"proxy authentication failed from 127.0.0.1 for user: alice"});
  EXPECT_FALSE(logged_anywhere(logs, "guess-"));
  EXPECT_FALSE(logged_anywhere(logs, kPassword));
}

TEST(HttpInbound, ConnectCarriesBytesSentWithTheRequest) {
  Harness h(false);
  RawClient c(h.proxy_port());
  // The inner GET travels in the same write as the CONNECT, so the proxy may already have read it
  // along with the head. Those bytes must go into the tunnel, or the origin would wait for a
  // request that never comes.
  c.send("CONNECT 127.0.0.1:" + std::to_string(h.origin_port()) +
         " HTTP/1.1\r\nHost: x\r\n\r\nGET /len HTTP/1.1\r\nHost: x\r\n\r\n");
  // Returns because the origin shuts down after one answer and the tunnel passes that end on. The
  // first 200 is the proxy's own, without headers, and the second is the origin's.
  const auto answer = c.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
}

TEST(HttpInbound, UpgradedConnectionCarriesRawBytes) {
  Harness h(false);
  RawClient c(h.proxy_port());
  // "ping" follows directly behind the head, before the switch is confirmed, so the proxy has to
  // carry it over to the upgraded connection.
  c.send("GET " + h.origin_url("/upgrade") + " HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nping");
  const auto r = c.read_response();
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << r.head;
  EXPECT_TRUE(contains(r.head, "\r\nUpgrade: echo")) << r.head;
  // Ending the client's sending lets the origin's echo loop finish, and with it read_to_end below.
  // The echoed bytes may already be buffered behind the 101, which is why read_response leaves
  // them there.
  c.shutdown_send();
  EXPECT_EQ(r.body + c.read_to_end(), "ping");

  // A switch the client did not ask for is the origin's fault.
  RawClient plain(h.proxy_port());
  plain.send("GET " + h.origin_url("/upgrade") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(plain.read_response().head.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
}

// The bytes an origin gets for each forwarded request, and the 400 a client
// gets for what cannot be forwarded as it stands, before any origin is dialled.
TEST(HttpInbound, ForwardedRequestsCarryOnlyEndToEndHeaders) {
  Harness h(false);
  RecordingOrigin origin;
  const std::string a = origin.authority();
  struct Refused {
    std::string_view name;
    std::string request;
  };
  const std::vector<Refused> refused{
      {"origin form", "GET /path HTTP/1.1\r\nHost: " + a + "\r\n\r\n"},
      {"ftp scheme", "GET ftp://" + a + "/x HTTP/1.1\r\n\r\n"},
      {"port 0", "GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n"},
      {"CONNECT without a port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n"},
      {"CONNECT with an empty port", "CONNECT 127.0.0.1: HTTP/1.1\r\n\r\n"},
      {"CONNECT to port 0", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n"},
      {"CONNECT with a path", "CONNECT " + a + "/x HTTP/1.1\r\n\r\n"},
      {"bad first chunk size", "POST http://" + a + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
      {"chunked twice", "POST http://" + a + "/ HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 with chunked", "POST http://" + a + "/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"signed length", "POST http://" + a + "/ HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"},
      {"empty length", "POST http://" + a + "/ HTTP/1.1\r\nContent-Length:\r\n\r\nabc"},
  };
  for (const auto& c : refused) {
    // A new connection for each case, because a refusal over broken framing leaves no known place
    // where a next request would start.
    RawClient client(h.proxy_port());
    client.send(c.request);
    const auto r = client.read_response();
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << r.head;
    // The session list accumulates over the loop, so finding it empty also covers the cases before
    // this one.
    EXPECT_TRUE(h.dispatcher->snapshot().empty()) << c.name;
  }

  struct Forwarded {
    std::string_view name;
    std::string request;
    std::string origin_saw;
  };
  // Compares the origin's bytes exactly, order included. X-Private goes because Connection names
  // it, while naming Content-Length or Host there has no effect. The URI decides the Host value,
  // the proxy closes the head with its own "Connection: close", and "3;x=1" becomes "3" while the
  // X-Sum trailer is kept.
  const std::vector<Forwarded> forwarded{
      {"hop-by-hop headers dropped",
       "GET http://" + a + "/a HTTP/1.1\r\nHost: " + a +
           "\r\nConnection: keep-alive, X-Private\r\nX-Private: 1\r\nKeep-Alive: 300\r\n"
           "Proxy-Connection: keep-alive\r\nTE: trailers\r\nTrailer: X-T\r\nUpgrade: h2c\r\nX-Kept: 1\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: " + a + "\r\nX-Kept: 1\r\nConnection: close\r\n\r\n"},
      {"Host from the absolute URI", "GET http://" + a + "/b?q=1 HTTP/1.1\r\nHost: elsewhere.test\r\nX-Kept: 2\r\n\r\n",
       "GET /b?q=1 HTTP/1.1\r\nHost: " + a + "\r\nX-Kept: 2\r\nConnection: close\r\n\r\n"},
      {"Host added without user information", "GET http://user:pw@" + a + "/c HTTP/1.1\r\n\r\n",
       "GET /c HTTP/1.1\r\nHost: " + a + "\r\nConnection: close\r\n\r\n"},
      {"two Host headers become one",
       "GET http://" + a + "/d HTTP/1.1\r\nHost: " + a + "\r\nHost: elsewhere.test\r\n\r\n",
       "GET /d HTTP/1.1\r\nHost: " + a + "\r\nConnection: close\r\n\r\n"},
      {"Connection cannot name the framing",
       "POST http://" + a + "/e HTTP/1.1\r\nHost: " + a +
           "\r\nConnection: Content-Length, Host, Transfer-Encoding\r\nContent-Length: 3\r\n\r\nabc",
       "POST /e HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"a repeated length goes once", "POST http://" + a + "/f HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nxyz",
       "POST /f HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz"},
      {"chunks framed anew",
       "POST http://" + a + "/g HTTP/1.1\r\nHost: " + a +
           "\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
       "POST /g HTTP/1.1\r\nHost: " + a +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n"},
  };
  // One kept-alive client connection carries them all: the origin's
  // Connection terms do not end it.
  RawClient kept(h.proxy_port());
  for (const auto& c : forwarded) {
    kept.send(c.request);
    const auto r = kept.read_response();
    // From kRecordedAnswer the client sees only the length and X-End: X-Hop is dropped because
    // Connection lists it, along with Keep-Alive and Proxy-Connection. The origin's "close" is not
    // passed on either, so the loop can continue on the same connection.
    EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-End: kept") << c.name;
    EXPECT_EQ(r.body, "ok") << c.name;
  }
  // Waits for the origin connections to end, because a record is stored only then.
  const auto records = origin.records(forwarded.size());
  ASSERT_EQ(records.size(), forwarded.size());
  for (std::size_t i = 0; i < forwarded.size(); ++i)
    EXPECT_EQ(records[i], forwarded[i].origin_saw) << forwarded[i].name;

  // A chunk size that breaks later: the client gets its 400, the origin
  // its connection's end, and nothing of what came after the last good chunk.
  struct Late {
    std::string_view name;
    std::string body;
  };
  // The first chunk is good in each case, so the origin has been dialled before the fault turns
  // up, unlike in the refused table above.
  const std::vector<Late> late{
      {"bad later chunk size", "5\r\nhello\r\nzz\r\nmore"},
      {"bad chunk end", "5\r\nhelloXX\r\n0\r\n\r\n"},
      {"bad trailer", "5\r\nhello\r\n0\r\nnot a field\r\n\r\n"},
  };
  for (std::size_t i = 0; i < late.size(); ++i) {
    RawClient client(h.proxy_port());
    client.send("POST http://" + a + "/late HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + late[i].body);
    const auto answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << late[i].name << ": " << answer;
    // Records accumulate as well: after the seven forwarded requests, the first late case waits
    // for the eighth record and reads it from the back.
    const auto seen = origin.records(forwarded.size() + i + 1);
    ASSERT_EQ(seen.size(), forwarded.size() + i + 1) << late[i].name;
    const auto& got = seen.back();
    EXPECT_TRUE(got.starts_with("POST /late HTTP/1.1\r\n")) << late[i].name << ": " << got;
    // The missing "0\r\n\r\n" matters most: with a last chunk the origin would take the cut body
    // for a complete one.
    EXPECT_FALSE(contains(got, "more") || contains(got, "XX") || contains(got, "not a field") ||
                 contains(got, "0\r\n\r\n"))
        << late[i].name << ": " << got;
  }
  // Seven forwarded and three late requests make ten sessions; none of the refused ones adds to
  // them.
  EXPECT_EQ(h.dispatcher->snapshot().size(), forwarded.size() + late.size());
}

TEST(HttpInbound, BrokenRequestsEndTheConnection) {
  Harness h(false);
  const std::string port = std::to_string(h.origin_port());
  struct Case {
    std::string_view name;
    std::string request;
    std::string answer_start;  // empty: closed without an answer
    std::string warning;
  };
  // The SOCKS4 bytes contain NULs, so their length of 13 is passed explicitly; built from the
  // literal alone the string would end at the first NUL. The oversized head carries 71680 bytes of
  // header value, and the chunk size has more hex digits than 64 bits can hold.
  const std::vector<Case> cases{
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400", "Error while serving HTTP connection: invalid request line"},
      {"SOCKS4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00\r\n\r\n", 13), "HTTP/1.1 400",
       "Error while serving HTTP connection: invalid request line"},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       "Error while serving HTTP connection: header block too large"},
      {"chunk size too large",
       "POST http://127.0.0.1:" + port + "/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "fffffffffffffffffffff\r\n",
       "HTTP/1.1 400", "Error while serving HTTP connection: invalid chunk size"},
      {"smuggling framing",
       "POST http://127.0.0.1:" + port + "/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400", "Error while serving HTTP connection: both Transfer-Encoding and Content-Length"},
  };
  for (const auto& c : cases) {
    // A sink for each case, because two cases expect the same warning and the second could
    // otherwise pass on the first one's line.
    log::CaptureSink logs;
    RawClient client(h.proxy_port());
    client.send(c.request);
    const auto answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.name << ": " << answer.substr(0, 80);
    if (c.answer_start.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    }
    // The client can see the connection end before the harness thread has logged, so the line gets
    // up to a second to appear.
    for (int i = 0; i < 100 && !logs.contains(c.warning); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains(c.warning)) << c.name;
  }
}

// Short deadlines stand in for the standard ones (30 s for a head, 60 s
// of keep-alive idling).
TEST(HttpInbound, SlowOrIdleClientsAreClosedQuietly) {
  // The deadline lines are at debug level and would not be captured otherwise. The level is
  // global, so the end of the test sets it back to Info for the tests that follow.
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  Harness h(false, false, inbound::test_support::short_deadlines(150, 400));
  const std::string head_line = "closing HTTP connection whose request head did not come within 150 ms";
  const std::string idle_line = "closing HTTP connection idle for 400 ms";
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  };

  {
    // Connects and sends nothing.
    RawClient c(h.proxy_port());
    const auto t0 = Clock::now();
    EXPECT_EQ(c.read_to_end(), "");
    // The lower bound sits just under the 150 ms deadline to allow for timer rounding; the upper
    // one is generous, so a loaded machine does not fail the test.
    EXPECT_GE(since(t0), std::chrono::milliseconds(140));
    EXPECT_LT(since(t0), std::chrono::milliseconds(2000));
  }
  {
    // Sends a head byte by byte, never finishing it: bytes alone do not
    // keep the connection.
    RawClient c(h.proxy_port());
    c.send("GET " + h.origin_url("/len") + " HTTP/1.1\r\nX-Slow: ");
    // A byte every 20 ms is far more often than the 150 ms deadline, so the close can only come if
    // arriving bytes do not restart it.
    EXPECT_TRUE(c.trickle_until_closed(std::chrono::milliseconds(20), std::chrono::milliseconds(1500)));
  }
  {
    // Between requests the idle deadline holds, not the head deadline;
    // after the last request the connection goes when it runs out.
    RawClient c(h.proxy_port());
    const std::string request = "GET " + h.origin_url("/len") + " HTTP/1.1\r\n\r\n";
    c.send(request);
    EXPECT_EQ(c.read_response().body, "hello");
    // 250 ms lies between the two deadlines: beyond the 150 ms for a head and below the 400 ms of
    // idling. The second request succeeds only if the idle deadline is the one that applies here.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    c.send(request);
    EXPECT_EQ(c.read_response().body, "hello");
    const auto t0 = Clock::now();
    EXPECT_EQ(c.read_to_end(), "");
    // Below the full 400 ms because the clock here starts after the response was read, when the
    // server may already have been idle for a moment.
    EXPECT_GE(since(t0), std::chrono::milliseconds(300));
    EXPECT_LT(since(t0), std::chrono::milliseconds(2500));
  }
  for (int i = 0; i < 100 && !logs.contains(idle_line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int head_lines = 0;
  for (const auto& e : logs.events()) {
    if (e.message == head_line) {
      ++head_lines;
      EXPECT_EQ(e.level, log::Level::Debug);
    }
    EXPECT_FALSE(e.message.starts_with("Error while serving")) << e.message;
  }
  // One line from the silent client and one from the trickling client. The third client runs into
  // the idle deadline and gets the other line.
  EXPECT_EQ(head_lines, 2);
  EXPECT_TRUE(logs.contains(idle_line));
  // Both sessions belong to the third client's two complete requests; an unfinished head is never
  // dispatched.
  EXPECT_EQ(h.dispatcher->snapshot().size(), 2u);
  log::set_max_level(log::Level::Info);
}

// A request body must keep coming: one that stops, by length or chunked,
// closes the connection once it has waited the body deadline, quietly like
// the other deadlines. A body that trickles within it goes through.
TEST(HttpInbound, AStalledRequestBodyClosesTheConnection) {
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  Harness h(false, false, inbound::test_support::short_deadlines(300, 1000));
  const std::string line = "closing HTTP connection whose request body stalled for 300 ms";
  const std::string post = "POST " + h.origin_url("/echo") + " HTTP/1.1\r\n";
  // The body stops at three different points: after 3 of 10 bytes, before the first chunk size,
  // and after 2 of the 5 bytes of a chunk.
  const std::vector<std::string> stalls = {post + "Content-Length: 10\r\n\r\nabc",
                                           post + "Transfer-Encoding: chunked\r\n\r\n",
                                           post + "Transfer-Encoding: chunked\r\n\r\n5\r\nab"};
  for (std::size_t i = 0; i < stalls.size(); ++i) {
    // Each round expects the same line, so the earlier one has to be removed for the check to say
    // anything about this round.
    logs.clear();
    RawClient c(h.proxy_port());
    c.send(stalls[i]);
    // The connection ends without any response, not even an error status.
    EXPECT_EQ(c.read_to_end(), "") << i;
    for (int k = 0; k < 300 && !logs.contains(line); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains(line)) << i;
    for (const auto& e : logs.events()) EXPECT_FALSE(e.message.starts_with("Error while serving")) << e.message;
  }
  RawClient slow(h.proxy_port());
  slow.send(post + "Content-Length: 4\r\n\r\npi");
  // A pause of 100 ms is well within the 300 ms, so the remaining 2 of 4 bytes are still accepted
  // and the whole "ping" is echoed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  slow.send("ng");
  EXPECT_EQ(slow.read_response().body, "ping");
  log::set_max_level(log::Level::Info);
}

TEST(HttpInbound, UdpIsUnsupported) {
  auto inbound = std::make_shared<HttpInbound>(std::nullopt, SocketAddr{}, std::make_shared<LoopbackDispatcher>(),
                                               std::make_shared<TestAuth>(false, false), false);
  log::CaptureSink logs;
  asio::io_context io;
  std::optional<IoResult<void>> result;
  // The handler receives an exception pointer and the result. The optional tells a coroutine that
  // never finished from one that returned an error, and the assertion below checks both levels.
  asio::co_spawn(io, inbound->listen_udp(), [&](std::exception_ptr, IoResult<void> r) { result = std::move(r); });
  io.run();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "unsupported UDP protocol for HTTP inbound");
  inbound.reset();
  EXPECT_TRUE(logs.contains("HTTP inbound listener on 0.0.0.0:0 stopped"));
}

}  // namespace
}  // namespace vexo::engine::proxy::http
