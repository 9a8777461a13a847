/*
 * Turns one DNS query into an HTTPS POST and each outcome into a LookupResult. doh_query puts a
 * time limit around exchange, which posts, checks the status, decodes the body and matches it with
 * the query, stopping at the first step that fails. lookup_error and doh_failure_of translate
 * between exchange failures and lookup errors; the way back is coarser, since TooLarge and
 * Malformed both become BadAnswer.
 */
#include "core/doh/doh_query.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "engine/stream/task_timeout.hpp"

namespace vexo::core::doh {

namespace asio = boost::asio;

namespace {

LookupError error(LookupErrorKind kind, std::string text, std::uint16_t code = 0) {
  return LookupError{kind, std::move(text), code};
}

asio::awaitable<LookupResult> exchange(DohHttpClientPtr client, std::string endpoint, DnsQuery query) {
  std::vector<std::uint8_t> body(query.wire.begin(), query.wire.end());
  auto posting = client->post(std::move(endpoint), std::string(kDnsMessageType), std::move(body), kMaxDohAnswer);
  auto answer = co_await std::move(posting);
  if (!answer) {
    // Tested before the classifier, because lookup_error has no case that yields TooLarge: past
    // this line the size error would lose its own kind.
    if (answer.error().too_large) co_return std::unexpected(error(LookupErrorKind::TooLarge, answer.error().text));
    co_return std::unexpected(lookup_error(classify_doh_http_error(answer.error()), answer.error().text));
  }
  const unsigned status = answer->status;
  if (status < 200 || status > 299) {
    const DohFailure failed{DohFailureKind::HttpStatus, static_cast<std::uint16_t>(status)};
    co_return std::unexpected(lookup_error(failed, "the resolver answered with status " + std::to_string(status)));
  }
  auto message = engine::dns::decode_dns_message(answer->body);
  if (!message) {
    co_return std::unexpected(
        error(LookupErrorKind::Malformed,
              "the answer is no DNS message: " + std::string(engine::dns::dns_error_text(message.error()))));
  }
  // Two layers: an empty optional means the message belongs to another query, while a held
  // LookupResult may itself be an error, such as ResponseCode 2 for SERVFAIL, and is passed on as
  // it is.
  auto accepted = answer_to(*message, query);
  if (!accepted) co_return std::unexpected(error(LookupErrorKind::Malformed, "the answer does not match the query"));
  co_return std::move(*accepted);
}

}  // namespace

LookupError lookup_error(const DohFailure& failure, std::string text) {
  switch (failure.kind) {
    case DohFailureKind::TimedOut:
      return timed_out_error();
    case DohFailureKind::TlsFailed:
      return error(LookupErrorKind::TlsFailed, std::move(text));
    case DohFailureKind::ConnectFailed:
      return error(LookupErrorKind::ConnectFailed, std::move(text));
    case DohFailureKind::HttpStatus:
      return error(LookupErrorKind::HttpStatus, std::move(text), failure.status);
    case DohFailureKind::BadAnswer:
      return error(LookupErrorKind::Malformed, std::move(text));
    case DohFailureKind::OtherFailure:
      break;
  }
  return error(LookupErrorKind::Transport, std::move(text));
}

std::optional<DohFailure> doh_failure_of(const LookupError& error) {
  switch (error.kind) {
    case LookupErrorKind::TimedOut:
      return DohFailure{DohFailureKind::TimedOut};
    case LookupErrorKind::TlsFailed:
      return DohFailure{DohFailureKind::TlsFailed};
    case LookupErrorKind::ConnectFailed:
      return DohFailure{DohFailureKind::ConnectFailed};
    case LookupErrorKind::HttpStatus:
      return DohFailure{DohFailureKind::HttpStatus, error.code};
    case LookupErrorKind::Transport:
      return DohFailure{DohFailureKind::OtherFailure};
    case LookupErrorKind::TooLarge:
    case LookupErrorKind::Malformed:
      return DohFailure{DohFailureKind::BadAnswer};
    // The code holds DohFailure::code() of the failed client build. Only TlsFailed (2) is told
    // apart; any other code, 5 for instance, comes back as OtherFailure.
    case LookupErrorKind::Client:
      return DohFailure{error.code == static_cast<std::uint16_t>(DohFailureKind::TlsFailed)
                            ? DohFailureKind::TlsFailed
                            : DohFailureKind::OtherFailure};
    case LookupErrorKind::InvalidName:
    case LookupErrorKind::ResponseCode:
      break;
  }
  return std::nullopt;
}

asio::awaitable<LookupResult> doh_query(DohHttpClientPtr client, std::string endpoint, DnsQuery query,
                                        std::chrono::nanoseconds limit) {
  // The task owns what it uses: after the limit it may run a moment longer.
  std::function<asio::awaitable<LookupResult>()> task = [client = std::move(client), endpoint = std::move(endpoint),
                                                         query = std::move(query)]() -> asio::awaitable<LookupResult> {
    // The captures live in the closure, not in this coroutine's frame, so the function object must
    // stay alive until the task ends. exchange gets copies of its own.
    co_return co_await exchange(client, endpoint, query);
  };
  // An empty result means that the limit passed. A failure of the exchange itself arrives as a
  // value inside it and is returned unchanged.
  auto done = co_await engine::stream::with_timeout(std::move(task), limit);
  if (!done) co_return std::unexpected(timed_out_error());
  co_return std::move(*done);
}

}  // namespace vexo::core::doh
