// The tunnel request's one attempt over the gateway connection.

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::openconnect {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kRequestLog("vexo_wg_core::openconnect::zavira");
// Covers the write and the flush together. The answer's head then gets a limit of its own, counted
// from the moment the request is out.
constexpr std::chrono::seconds kRequestWriteLimit{30};
constexpr std::chrono::seconds kAnswerHeadLimit{30};
// A refusal's body only adds detail to the error text, so the wait for it is kept far shorter than
// the wait for the head.
constexpr std::chrono::seconds kErrorBodyLimit{2};
// Used twice: it bounds what is read from the link and, in classify_zavira_status, what goes into
// the error text.
constexpr std::size_t kErrorBodyMax = 4096;

ZaviraRequestError zavira_failure(ZaviraRequestError::Kind kind, std::string text) {
  return ZaviraRequestError{kind, std::move(text)};
}

// The TLS layer's text of a received access_denied alert.
bool zavira_access_denied(const IoError& error) {
  // A substring match, so text around the alert's name does not matter. A hit turns a failed read
  // of the answer into SessionExpired where it would otherwise be a Retry.
  return error.message().find("alert access denied") != std::string::npos;
}

// Tells read_error_body when it has enough: the declared length, at most 4096. "12" gives 12 and
// "9000" gives 4096; a missing header, "12x" or a number too large for size_t also gives 4096. A
// short exact length lets the read end at once instead of waiting for the gateway to close or for
// the time limit.
std::size_t error_body_limit(const ZaviraHeaders& headers) {
  const auto text = find_header(headers, "Content-Length");
  if (!text) return kErrorBodyMax;
  const auto trimmed = encoding::trim_white_space(*text);
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), length);
  // from_chars stops quietly at the first character that is not a digit, so the end position is
  // checked along with the error code.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return kErrorBodyMax;
  return std::min(length, kErrorBodyMax);
}

// The body of a refusal, bounded in size and time; what arrived in time.
asio::awaitable<std::vector<std::uint8_t>> read_error_body(std::shared_ptr<stream::ProxyStream> link,
                                                           std::vector<std::uint8_t> first, std::size_t limit) {
  // Shared with the reading task, so the bytes collected so far can still be returned when the
  // time limit ends the wait.
  auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(first));
  // Bytes that came along with the head may already be enough. A limit of 0, from "Content-Length:
  // 0", also returns here without touching the link.
  if (body->size() >= limit) {
    body->resize(limit);
    co_return std::move(*body);
  }
  std::function<asio::awaitable<bool>()> task = [link, body, limit]() -> asio::awaitable<bool> {
    std::vector<std::uint8_t> chunk(limit);
    while (body->size() < limit) {
      // The buffer is narrowed to what is still missing, so the body cannot grow past the limit.
      auto n = co_await link->read_some(std::span(chunk).first(limit - body->size()));
      if (!n || *n == 0) break;
      body->insert(body->end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return true;
  };
  // Plain statements: no temporary lives across the wait.
  auto bounded = stream::with_timeout<bool>(std::move(task), kErrorBodyLimit);
  (void)co_await std::move(bounded);
  // A copy, not a move: the task holds the same vector through its own pointer.
  co_return std::vector<std::uint8_t>(*body);
}

}  // namespace

// Decides what a failed connection means for the caller. A gateway that is unreachable or breaks
// the protocol may do better later and gives Retry, an untrusted certificate is Fatal, and the
// kinds where the gateway turned the client away or wants another sign-in step become Rejected.
// The text is the kind's name, a colon and the detail.
ZaviraRequestError classify_connect_failure(const SignInError& error) {
  using K = SignInError::Kind;
  ZaviraRequestError::Kind kind = ZaviraRequestError::Kind::Retry;
  switch (error.kind) {
    case K::UntrustedCertificate:
      kind = ZaviraRequestError::Kind::Fatal;
      break;
    case K::Rejected:
    case K::PostureScan:
    case K::ClientCertificate:
    case K::BrowserSignIn:
    case K::Refused:
      kind = ZaviraRequestError::Kind::Rejected;
      break;
    case K::Unreachable:
    case K::Protocol:
      kind = ZaviraRequestError::Kind::Retry;
      break;
  }
  return zavira_failure(kind, fmt::format("{}: {}", sign_in_error_kind_text(error.kind), error.text));
}

ZaviraGateway zavira_gateway(ZaviraConnection connection, dns::DnsResolverPtr resolver,
                             stream::OutboundHandlerPtr dialer) {
  ZaviraGateway gateway;
  // These three fields are copied out first, because the assignment to gateway.connect moves the
  // connection into the closure.
  gateway.authority = gateway_authority(connection.address);
  gateway.user_agent = connection.user_agent.empty() ? std::string(kDefaultUserAgent) : connection.user_agent;
  gateway.hostname = connection.device_host;
  // The closure owns the connection settings and does not consume them, so it can be called for
  // each new link. The coroutine reads its captures from the closure itself, so the gateway must
  // outlive a call that is still being awaited.
  gateway.connect = [connection = std::move(connection), resolver = std::move(resolver),
                     dialer = std::move(dialer)]() -> asio::awaitable<std::expected<GatewayLink, ZaviraRequestError>> {
    auto opened = co_await open_gateway_tls(connection.address, connection.tls.config, connection.tls.probe, resolver,
                                            dialer);
    if (!opened) co_return std::unexpected(classify_connect_failure(opened.error()));
    GatewayLink link;
    // Taken before the next line moves the stream out of `opened`; prepare_dtls needs it later.
    link.ssl = (*opened)->ssl();
    link.stream = std::shared_ptr<stream::ProxyStream>(std::move(*opened));
    co_return link;
  };
  return gateway;
}

// Gives nothing for 200 and an error for any other status. Trimming is applied to the joined text,
// so an empty body leaves "408" without a trailing space, while spaces between the status and the
// body stay.
std::optional<ZaviraRequestError> classify_zavira_status(std::uint16_t status, std::span<const std::uint8_t> body) {
  if (status == 200) return std::nullopt;
  // The text stays empty for these three. request_zavira keeps the same list to skip reading their
  // bodies, so both places must change together.
  if (status == 401 || status == 403 || status == 404)
    return zavira_failure(ZaviraRequestError::Kind::SessionExpired, {});
  // The cut counts bytes and may split a character; utf8_lossy then replaces the broken remainder,
  // so the text stays valid UTF-8.
  body = body.first(std::min(body.size(), kErrorBodyMax));
  const std::string text = std::string(encoding::trim_white_space(
      fmt::format("{} {}", status,
                  encoding::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())))));
  // Timeouts, rate limits and server errors may pass, so they allow another attempt. Anything
  // else, such as a 302 or a 400, would get the same answer again and is Fatal.
  const bool passing = status == 408 || status == 429 || (status >= 500 && status <= 599);
  return zavira_failure(passing ? ZaviraRequestError::Kind::Retry : ZaviraRequestError::Kind::Fatal, text);
}

// Connects, sends the request, reads the answer's head and then either classifies the refusal or
// builds the established tunnel. The cookie and the name are taken by value because the coroutine
// suspends; the gateway is a reference and must live until the result is there.
asio::awaitable<std::expected<ZaviraEstablished, ZaviraRequestError>> request_zavira(const ZaviraGateway& gateway,
                                                                                     std::string cookie,
                                                                                     DtlsCipherChoice choice,
                                                                                     std::string name) {
  using Kind = ZaviraRequestError::Kind;
  auto connected = co_await gateway.connect();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  GatewayLink link = std::move(*connected);

  // Kept until the answer is read: prepare_dtls checks the gateway's choice against this offer
  // and, for a resumed session, takes the key from its master secret.
  const DtlsOffer offer = build_dtls_offer(std::move(choice));
  const std::string request = build_zavira_request(
      {gateway.authority, gateway.user_agent, gateway.hostname, std::move(cookie)}, dtls_offer_headers(offer));
  kRequestLog.debug("corporate tunnel {}: requesting the tunnel", name);
  // Only the redacted form: the text carries the cookie and the master secret.
  kRequestLog.trace("corporate tunnel {}: the tunnel request: {}", name,
                    log::lazy([&request] { return redacted_zavira_request(request); }));

  // The tasks below hold their own references to the stream and the bytes, so neither depends on
  // this coroutine's locals.
  auto stream = link.stream;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(request.begin(), request.end());
  std::function<asio::awaitable<IoResult<void>>()> write_task = [stream, bytes]() -> asio::awaitable<IoResult<void>> {
    auto w = co_await stream->write(*bytes);
    if (!w) co_return w;
    co_return co_await stream->flush();
  };
  auto write_op = stream::with_timeout<IoResult<void>>(std::move(write_task), kRequestWriteLimit);
  auto written = co_await std::move(write_op);
  // There are two layers of result: the outer one is empty when time ran out, the inner one
  // carries the stream's own error. The outer must be checked before the inner is read. The head
  // below follows the same pattern.
  if (!written) co_return std::unexpected(zavira_failure(Kind::Retry, std::string(kTimedOutText)));
  if (!*written) {
    co_return std::unexpected(
        zavira_failure(Kind::Retry, "the tunnel request cannot be sent: " + written->error().display()));
  }

  std::function<asio::awaitable<IoResult<ZaviraAnswerHead>>()> head_task =
      [stream]() -> asio::awaitable<IoResult<ZaviraAnswerHead>> {
    co_return co_await read_zavira_answer_head(*stream);
  };
  auto head_op = stream::with_timeout<IoResult<ZaviraAnswerHead>>(std::move(head_task), kAnswerHeadLimit);
  auto head = co_await std::move(head_op);
  if (!head) co_return std::unexpected(zavira_failure(Kind::Retry, std::string(kTimedOutText)));
  if (!*head) {
    const IoError& error = head->error();
    // The gateway can refuse the cookie at the TLS level before any HTTP answer, so this is
    // treated like a 401.
    if (zavira_access_denied(error)) co_return std::unexpected(zavira_failure(Kind::SessionExpired, {}));
    // InvalidData means that something arrived but was not a readable answer, which gives
    // Rejected. Other read errors mean that no answer came, and those are retried.
    if (error.kind() == session::IoErrorKind::InvalidData) {
      co_return std::unexpected(zavira_failure(
          Kind::Rejected, "the gateway's answer to the tunnel request cannot be read: " + error.display()));
    }
    co_return std::unexpected(
        zavira_failure(Kind::Retry, "the gateway did not answer the tunnel request: " + error.display()));
  }
  ZaviraAnswerHead answer = std::move(**head);
  const std::uint16_t status = answer.head.status;
  if (status != 200) {
    std::vector<std::uint8_t> body;
    // Reading a body for these would cost up to two seconds for text that classify_zavira_status
    // leaves out.
    if (status != 401 && status != 403 && status != 404) {
      body = co_await read_error_body(stream, std::move(answer.rest), error_body_limit(answer.head.headers));
    }
    // Always holds an error here, since only status 200 gives none; the dereference below relies
    // on that.
    auto failure = classify_zavira_status(status, body);
    kRequestLog.debug("corporate tunnel {}: the gateway answered the tunnel request with {}", name, status);
    co_return std::unexpected(std::move(*failure));
  }

  auto config = parse_zavira_config(answer.head.headers);
  if (!config) {
    co_return std::unexpected(
        zavira_failure(Kind::Fatal, "the gateway's tunnel configuration cannot be used: " + config.error().text()));
  }
  ZaviraEstablished established;
  // Must run before the link is moved into the result, because it uses link.ssl.
  established.dtls = prepare_dtls(name, offer, answer.head.headers, link.ssl);
  // Bytes read past the head already belong to the tunnel. They are handed on so that the first
  // frames are not lost, and the buffer is given room for further reads.
  established.received = std::move(answer.rest);
  established.received.reserve(std::max(established.received.size(), kZaviraReceiveCapacity));
  established.link = std::move(link);
  // The parsed values are raw; this step brings the MTU and the timers into their accepted ranges,
  // for example a rekey time of 172800 seconds down to 86400.
  established.config = apply_gateway_mtu(std::move(*config));
  co_return established;
}

}  // namespace vexo::engine::proxy::openconnect
