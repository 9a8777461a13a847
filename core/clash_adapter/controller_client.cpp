/*
 * Sends HTTP/1.1 requests to the controller over a local Unix socket, a new connection for each.
 * ipc_request is the whole path: it adds the bearer header, checks the request, connects,
 * exchanges one request for one answer and closes. The checks come before the connect, so a
 * malformed request opens no socket. connect_controller_pipe and control_authorization also stand
 * alone for callers that speak something else over the same pipe, such as the WebSocket stream.
 * Failures come back as IpcError values whose text names the step.
 */
#include "core/clash_adapter/controller_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/app/api/records/controller_answers.hpp"
#include "engine/services/http/response_parser.hpp"
#include "platform/local_pipe.hpp"
#include "platform/os_error.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using local = asio::local::stream_protocol;

constexpr log::Logger kLog("vexo_wg_core::clash_adapter");
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kBusyRetry = std::chrono::milliseconds(20);
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::uint32_t kHeadLimit = 64 * 1024;

// Closes the descriptor unless it was handed on.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, which the destructor takes as nothing to close.
  int release() { return std::exchange(fd, -1); }
};

// Why `text` cannot be a header value (RFC 9110 field-value: visible
// characters, spaces, tabs and obs-text), or nothing when it can. Says
// where, never what: the text may be a secret.
std::optional<std::string> header_value_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A line break in a value would start a new header line. Bytes from 0x80 up pass. For "Bearer
    // a\nb" the result is "control character 0x0a at offset 8".
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fmt::format("control character 0x{:02x} at offset {}", c, i);
  }
  // White space around a field value is not part of it for the receiver, so such a value would
  // arrive changed. An empty value is accepted.
  if (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t')) {
    return std::string("leading or trailing white space");
  }
  return std::nullopt;
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    // isalnum() is undefined for negative values, which a plain char can have.
    const auto c = static_cast<unsigned char>(ch);
    const bool tchar = std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr() also finds the terminating NUL of its list, so a zero byte would pass as a token
    // character without the second test.
    if (!tchar || c == 0) return false;
  }
  return true;
}

IpcError os_failure(std::string what, int code) { return IpcError{platform::OsError{std::move(what), code}.message()}; }

IpcError exchange_failure(std::string_view step, const boost::system::error_code& ec) {
  return IpcError{fmt::format("{}: {}", step, ec.message())};
}

// Writes the fields as they are and checks nothing, so request_fault must have passed the request
// before this is called.
std::string request_text(const IpcRequest& request) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    out += fmt::format("{}: {}\r\n", name, value);
    if (boost::beast::iequals(name, "content-length")) has_length = true;
  }
  // Added when the caller gave no length of its own, in whatever case it is spelled, as a second
  // one could contradict the first. The body "{}" gives 2 and a present but empty body 0; no body
  // gives no header.
  if (request.body && !has_length) out += fmt::format("content-length: {}\r\n", request.body->size());
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

// What the request would put on the wire that HTTP does not allow; nothing
// when it is sound. The caller's headers are its own, but a stray line
// break must never end a line early.
std::optional<std::string> request_fault(const IpcRequest& request) {
  // A method follows the same token rule as a header name, hence the shared check.
  if (!header_name_ok(request.method)) return std::string("invalid request method");
  if (request.target.empty() || request.target.front() != '/') return std::string("request target is not a path");
  for (char ch : request.target) {
    const auto c = static_cast<unsigned char>(ch);
    // A space would end the target early in the request line, and a line break would end the line
    // itself.
    if (c <= 0x20 || c == 0x7f) return std::string("request target holds a space or control character");
  }
  for (const auto& [name, value] : request.headers) {
    if (!header_name_ok(name)) return std::string("invalid header name");
    if (auto fault = header_value_fault(value)) return fmt::format("invalid value of header {}: {}", name, *fault);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<IpcResponse, IpcError>> exchange(local::socket& socket, const IpcRequest& request) {
  const std::string text = request_text(request);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
  (void)written;
  if (wec) co_return std::unexpected(exchange_failure("send request", wec));

  // Shared by all reads below: reading a head may already pull in the start of the next head or of
  // the body, and those bytes must not be lost.
  boost::beast::flat_buffer buffer;
  std::optional<engine::http::ResponseParser> head;
  for (;;) {
    // A parser handles a single message, so each interim answer needs a new one.
    auto& parser = head.emplace();
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);  // the cap is the loop's below
    auto [hec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
    (void)n;
    if (hec) co_return std::unexpected(exchange_failure("read response head", hec));
    // An interim answer (100 Continue) is followed by the real one.
    if (parser.status() >= 200 || parser.status() == 101) break;
  }
  auto& parser = *head;
  constexpr std::uint64_t cap = records::kMaxControllerAnswerBytes;
  // An announced length above the cap is refused before any body is read; one equal to it passes.
  // An answer that announces none is caught by the count in the loop.
  if (auto announced = parser.content_length(); announced && *announced > cap) {
    co_return std::unexpected(IpcError{fmt::format("response body too large (more than {} bytes)", cap)});
  }
  std::string body;
  std::vector<std::uint8_t> chunk(kBodyChunk);
  while (!parser.is_done()) {
    // One byte past the cap is enough to tell a longer body.
    const std::uint64_t room = cap - body.size();
    // With 10 bytes of room it asks for 11, and receiving all 11 proves the body too long. With
    // room for a full chunk it asks for just the chunk, which cannot overrun.
    const std::size_t want = room >= chunk.size() ? chunk.size() : static_cast<std::size_t>(room) + 1;
    parser.set_area(std::span<std::uint8_t>(chunk.data(), want));
    auto [rec, m] = co_await bhttp::async_read_some(socket, buffer, parser, kTuple);
    (void)m;
    const std::size_t got = want - parser.area_left();
    parser.set_area({});
    // need_buffer says that the area given to the parser is full, not that the read failed. The
    // bytes are in the chunk and are counted in `got`.
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) co_return std::unexpected(exchange_failure("read response body", rec));
    if (got > room) {
      co_return std::unexpected(IpcError{fmt::format("response body too large (more than {} bytes)", cap)});
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
  IpcResponse response;
  response.status = parser.status();
  response.headers = std::move(parser.fields());
  response.body = std::move(body);
  co_return response;
}

}  // namespace

IpcRequest get_request(std::string target) {
  IpcRequest request;
  request.method = "GET";
  request.target = std::move(target);
  request.headers.emplace_back("host", "localhost");
  return request;
}

// Sets no content-length, which request_text derives from the body, and no authorization, which
// ipc_request adds.
IpcRequest json_request(std::string method, std::string target, std::string body) {
  IpcRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers.emplace_back("host", "localhost");
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

asio::awaitable<std::expected<local::socket, IpcError>> connect_controller_pipe(asio::any_io_executor ex,
                                                                                std::string pipe_name,
                                                                                std::chrono::milliseconds busy_budget) {
  auto pipes = platform::local_pipes();
  auto endpoint = pipes->endpoint_of(pipe_name);
  if (!endpoint) co_return std::unexpected(IpcError{endpoint.error().message()});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = endpoint->string();
  // The path needs room for its terminating NUL as well, so a length equal to the array is already
  // too long. The copy below takes that NUL along.
  if (path.size() >= sizeof addr.sun_path) co_return std::unexpected(os_failure("connect " + path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // The deadline is taken once, at the first attempt.
  const auto deadline = std::chrono::steady_clock::now() + busy_budget;
  asio::steady_timer pause(ex);
  // Each attempt uses a new descriptor, and Fd closes it on every way out of the round except the
  // successful one.
  for (;;) {
    // A non-blocking connect of a local socket never waits: it succeeds, or
    // says EAGAIN when the listener's backlog is full, or fails.
    Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) co_return std::unexpected(os_failure("socket", errno));
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // Checked before a single byte goes out: the secret is for our own
      // engine only, not for whoever managed to bind the name.
      if (!pipes->peer_allowed(fd.fd)) {
        co_return std::unexpected(IpcError{"controller pipe peer is neither this user nor root: " + path});
      }
      boost::system::error_code ec;
      local::socket socket(ex);
      socket.assign(local(), fd.fd, ec);
      if (ec) co_return std::unexpected(exchange_failure("open pipe", ec));
      // Given up only after assign() has succeeded. Earlier, a failed assign would leak the
      // descriptor; without it, both Fd and the socket would close it.
      fd.release();
      co_return std::move(socket);
    }
    // Saved at once, before the clock or the building of the message can overwrite errno.
    const int error = errno;
    // Errors other than a full backlog fail at once. The deadline is checked after an attempt, so
    // a zero budget still gives one try. With 50 ms, tries come at about 0, 20, 40 and 60 ms, and
    // the last one's EAGAIN is returned.
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(os_failure("connect " + path, error));
    }
    pause.expires_after(kBusyRetry);
    auto [tec] = co_await pause.async_wait(kTuple);
    if (tec) co_return std::unexpected(exchange_failure("busy pipe wait", tec));
  }
}

std::optional<std::string> control_authorization(std::string_view secret) {
  std::string value = fmt::format("Bearer {}", secret);
  // The whole value is checked, not the secret alone: an empty secret leaves "Bearer " with a
  // trailing space, which is refused. The log gets the kind of fault and its offset, not the
  // secret.
  if (auto fault = header_value_fault(value)) {
    kLog.error("control-plane secret is not a valid header value; request will be refused", {{"error", *fault}});
    return std::nullopt;
  }
  return value;
}

void authorize_control_request(std::string_view secret, IpcRequest& request) {
  // Removes what the caller set, in any spelling of the name, so the request carries at most one
  // such header and it comes from `secret`. With an unusable secret it carries none.
  std::erase_if(request.headers, [](const auto& h) { return boost::beast::iequals(h.first, "authorization"); });
  if (auto value = control_authorization(secret)) request.headers.emplace_back("authorization", std::move(*value));
}

asio::awaitable<std::expected<IpcResponse, IpcError>> ipc_request(std::string pipe_name, std::string secret,
                                                                  IpcRequest request) {
  authorize_control_request(secret, request);
  // Runs after the authorization is added, so that header is checked along with the caller's.
  if (auto fault = request_fault(request)) co_return std::unexpected(IpcError{"build request: " + *fault});
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await connect_controller_pipe(ex, std::move(pipe_name));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  local::socket socket = std::move(*opened);
  auto answer = co_await exchange(socket, request);
  boost::system::error_code ignored;
  // Errors are ignored because the outcome is already in `answer`, and the connection is not used
  // again.
  socket.shutdown(local::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return answer;
}

}  // namespace vexo::core::clash_adapter
