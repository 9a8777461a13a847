#include "core/subscription/direct_fetch.hpp"

#include <utility>
#include <vector>

namespace vexo::core::subscription {

namespace {

constexpr std::string_view kNameMismatch = "TLS: the certificate is not valid for this host";

std::string_view stage_word(http::Step step) {
  switch (step) {
    case http::Step::Client:
      return "client";
    case http::Step::Request:
      break;
    case http::Step::Body:
      return "body";
  }
  return "request";
}

// The error's text and causes, each dropped when the one kept before it
// already says it.
std::string error_detail(const http::Error& error) {
  if (error.certificate_name_mismatch) return std::string(kNameMismatch);
  std::string out = error.text;
  std::string_view last = error.text;
  for (const auto& cause : error.causes) {
    if (last.find(cause) != std::string_view::npos) continue;
    out += ": ";
    out += cause;
    last = cause;
  }
  return out;
}

}  // namespace

std::expected<std::string, WgError> header_value(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      return std::unexpected(WgError::SubscriptionFetch("client: not a valid header value"));
    }
  }
  return std::string(text);
}

std::expected<HeaderList, WgError> subscription_request_headers(std::string_view user_agent,
                                                                const std::optional<DeviceIdentity>& identity) {
  HeaderList headers;
  const auto add = [&](std::string_view name, std::string_view text) -> std::expected<void, WgError> {
    auto value = header_value(text);
    if (!value) return std::unexpected(std::move(value.error()));
    headers.emplace_back(std::string(name), std::move(*value));
    return {};
  };
  if (auto added = add("User-Agent", user_agent); !added) return std::unexpected(std::move(added.error()));
  headers.emplace_back("Accept", "*/*");
  if (identity) {
    if (auto added = add("x-hwid", identity->device_id); !added) return std::unexpected(std::move(added.error()));
    if (auto added = add("x-device-os", identity->os); !added) return std::unexpected(std::move(added.error()));
  }
  return headers;
}

SubscriptionFailureKind classify_fetch_error(const http::Error& error) {
  const auto os_kind = error.os_error ? os_error_kind(error.os_error) : std::nullopt;
  if (error.timed_out() || os_kind == SubscriptionFailureKind::timeout) return SubscriptionFailureKind::timeout;
  // A handshake that failed on the socket is no TLS failure: the socket's
  // error tells more.
  if (error.certificate_name_mismatch || (error.kind == http::ErrorKind::Tls && !error.os_error)) {
    return SubscriptionFailureKind::tls;
  }
  if (error.lookup_failed) return SubscriptionFailureKind::dns;
  if (os_kind) return *os_kind;
  return SubscriptionFailureKind::other;
}

SubscriptionFailure direct_fetch_failure(const http::Error& error) {
  if (error.kind == http::ErrorKind::TooLarge) {
    return subscription_failure(WgError::SubscriptionFetch(body_too_large_text(error.body_length)),
                                SubscriptionFailureKind::other, 0);
  }
  const std::string stage(stage_word(error.step));
  return SubscriptionFailure{stage + ": " + error_detail(error), WgError::SubscriptionFetch(stage + ": " + error.text),
                             classify_fetch_error(error), 0};
}

boost::asio::awaitable<std::expected<SubscriptionHeaders, SubscriptionFailure>> fetch_direct(
    SubscriptionRequest request, DirectFetchSettings settings) {
  using Result = std::expected<SubscriptionHeaders, SubscriptionFailure>;
  const auto refused = [](WgError error) -> Result { return std::unexpected(failure_from_error(std::move(error))); };
  const auto failed = [](const http::Error& error) -> Result { return std::unexpected(direct_fetch_failure(error)); };

  if (request.identity) {
    if (auto checked = check_device_identity(*request.identity); !checked) co_return refused(checked.error());
  }
  auto headers = subscription_request_headers(request.user_agent.value_or(std::string(kDefaultUserAgent)),
                                              request.identity);
  if (!headers) co_return refused(std::move(headers.error()));

  // Made for this call only; a store that cannot be read fails before any
  // connection is made.
  auto tls = http::tls_client_settings(settings.roots);
  if (!tls) {
    co_return std::unexpected(
        subscription_failure(WgError::SubscriptionFetch(std::move(tls.error())), SubscriptionFailureKind::tls, 0));
  }

  http::Options options;
  options.total_limit = settings.time_limit;
  options.max_body = kBodyCap;
  options.max_redirects = kDirectFetchRedirects;
  options.max_head = kDirectFetchMaxHead;
  options.resolver = std::move(settings.resolver);
  options.tls = std::move(*tls);
  auto client = http::Client::create(std::move(options));
  if (!client) co_return failed(client.error());

  // Named first: GCC 12 may destroy an aggregate temporary in a co_await
  // expression twice.
  http::Request get;
  get.url = std::move(request.url);
  get.headers = std::move(*headers);
  auto response = co_await client->get(std::move(get));
  if (!response) co_return failed(response.error());
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return refused(WgError::SubscriptionHttpStatus(static_cast<std::uint16_t>(status)));
  }
  auto body = co_await response->read_body();
  if (!body) co_return failed(body.error());
  auto read = read_subscription_headers(response->headers(), std::move(*body));
  if (!read) co_return refused(std::move(read.error()));
  co_return std::move(*read);
}

}  // namespace vexo::core::subscription
