#include "core/preset/download.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/http/http_client.hpp"
#include "core/records/url_host.hpp"

namespace vexo::core::preset {

namespace asio = boost::asio;
using records::WgError;

namespace {

std::unexpected<WgError> fetch_failure(std::string text) {
  return std::unexpected(WgError::PresetFetch(std::move(text)));
}

// The host alone: the rest of the URL may hold secrets.
std::string host_of(std::string_view url) {
  auto host = records::url_host(url);
  std::string text = host ? records::url_host_text(*host) : std::string();
  return text.empty() ? std::string("<url>") : text;
}

}  // namespace

asio::awaitable<std::expected<std::string, WgError>> download_preset(std::string url) {
  return download_preset(std::move(url), DownloadLimits{});
}

asio::awaitable<std::expected<std::string, WgError>> download_preset(std::string url, DownloadLimits limits) {
  http::Options options;
  options.total_limit = limits.time_limit;
  options.max_body = kMaxPresetDownloadBody;
  auto client = http::Client::create(std::move(options));
  if (!client) co_return fetch_failure("client: " + client.error().display());

  http::Request request;
  request.url = url;
  auto response = co_await client->get(std::move(request));
  // The client's own text of a request failure is left out when it has
  // causes: the causes say what went wrong.
  if (!response) co_return fetch_failure("request: " + response.error().cause_chain());

  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return fetch_failure(fmt::format("HTTP {} {} from {}", status, response->reason(), host_of(url)));
  }
  auto body = co_await response->read_body();
  if (!body) co_return fetch_failure("body: " + body.error().display());
  co_return std::move(*body);
}

}  // namespace vexo::core::preset
