#include "core/doh/doh_query.hpp"

#include <functional>
#include <span>
#include <vector>

#include "engine/proxy/direct/builtin.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::core::doh {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunk = 16 * 1024;

LookupError error(LookupErrorKind kind, std::string text, std::uint16_t code = 0) {
  return LookupError{kind, std::move(text), code};
}

// The body, one byte past the cap at most.
asio::awaitable<std::expected<std::vector<std::uint8_t>, LookupError>> read_capped(
    engine::http::HttpResponse& response) {
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> chunk(kChunk);
  for (;;) {
    const std::size_t room = kMaxDohAnswer - body.size();
    const std::size_t want = room >= chunk.size() ? chunk.size() : room + 1;
    auto got = co_await response.read_some(std::span<std::uint8_t>(chunk.data(), want));
    if (!got) co_return std::unexpected(error(LookupErrorKind::Transport, got.error().message()));
    if (*got == 0) co_return body;
    if (*got > room) {
      co_return std::unexpected(
          error(LookupErrorKind::TooLarge, "the answer is longer than " + std::to_string(kMaxDohAnswer) + " bytes"));
    }
    body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

asio::awaitable<LookupResult> exchange(engine::http::EngineHTTPClientPtr client, std::string endpoint,
                                       DnsQuery query, std::chrono::nanoseconds limit) {
  engine::http::HttpRequest request;
  request.method = "POST";
  request.uri = std::move(endpoint);
  request.headers = {{"content-type", std::string(kDnsMessageType)}, {"accept", std::string(kDnsMessageType)}};
  request.body.assign(query.wire.begin(), query.wire.end());
  engine::http::ThroughOptions through;
  through.connect_limit = limit;
  engine::session::Session session;
  session.network = engine::session::Network::Tcp;
  auto response = co_await engine::http::http_request_through(*client, engine::proxy::direct::process_direct(),
                                                              std::move(session), std::move(request), through);
  if (!response) co_return std::unexpected(error(LookupErrorKind::Transport, response.error().message()));
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(error(LookupErrorKind::HttpStatus, "the resolver answered with status " +
                                                                     std::to_string(status),
                                    static_cast<std::uint16_t>(status)));
  }
  auto body = co_await read_capped(*response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto message = engine::dns::decode_dns_message(*body);
  if (!message) {
    co_return std::unexpected(error(LookupErrorKind::Malformed, "the answer is no DNS message: " +
                                                                    std::string(engine::dns::dns_error_text(message.error()))));
  }
  auto answer = answer_to(*message, query);
  if (!answer) co_return std::unexpected(error(LookupErrorKind::Malformed, "the answer does not match the query"));
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<LookupResult> doh_query(engine::http::EngineHTTPClientPtr client, std::string endpoint,
                                        DnsQuery query, std::chrono::nanoseconds limit) {
  // The task owns what it uses: after the limit it may run a moment longer.
  std::function<asio::awaitable<LookupResult>()> task = [client = std::move(client), endpoint = std::move(endpoint),
                                                         query = std::move(query),
                                                         limit]() -> asio::awaitable<LookupResult> {
    co_return co_await exchange(client, endpoint, query, limit);
  };
  auto done = co_await engine::stream::with_timeout(std::move(task), limit);
  if (!done) co_return std::unexpected(timed_out_error());
  co_return std::move(*done);
}

}  // namespace vexo::core::doh
