#include "engine/app/api/handlers/delay_query.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

namespace vexo::engine::api {
namespace {

HttpResponse query_refused(std::string_view reason) {
  return plain_answer(http::status::bad_request, fmt::format("Failed to deserialize query string: {}", reason));
}

// A whole decimal number that fits in T.
template <typename T>
std::expected<T, std::string> number_of(std::string_view key, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("{}: invalid digit found in string", key));
  }
  if (ec == std::errc::result_out_of_range || value > std::numeric_limits<T>::max()) {
    return std::unexpected(fmt::format("{}: number too large to fit in target type", key));
  }
  return static_cast<T>(value);
}

}  // namespace

std::expected<DelayQuery, HttpResponse> parse_delay_query(std::string_view query, bool with_samples) {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return std::unexpected(query_refused(parsed.error().message()));
  std::optional<std::string> url;
  std::optional<std::uint16_t> timeout;
  std::optional<std::uint8_t> samples;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  // Checked above, so this parse does not throw.
  for (auto param : boost::urls::params_view(query, options)) {
    const std::string& key = param.key;
    if (key != "url" && key != "timeout" && !(with_samples && key == "samples")) continue;
    if ((key == "url" && url) || (key == "timeout" && timeout) || (key == "samples" && samples)) {
      return std::unexpected(query_refused(fmt::format("duplicate field `{}`", key)));
    }
    if (key == "url") {
      url = param.value;
      continue;
    }
    if (key == "timeout") {
      auto value = number_of<std::uint16_t>(key, param.value);
      if (!value) return std::unexpected(query_refused(value.error()));
      timeout = *value;
    } else {
      auto value = number_of<std::uint8_t>(key, param.value);
      if (!value) return std::unexpected(query_refused(value.error()));
      samples = *value;
    }
  }
  if (!url) return std::unexpected(query_refused("missing field `url`"));
  if (!timeout) return std::unexpected(query_refused("missing field `timeout`"));
  return DelayQuery{std::move(*url), *timeout, samples};
}

nlohmann::ordered_json delay_json(const proxy_manager::UrlTestDelay& delay) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  nlohmann::ordered_json out;
  out["delay"] = static_cast<std::uint64_t>(duration_cast<milliseconds>(delay.delay).count());
  out["overall"] = static_cast<std::uint64_t>(duration_cast<milliseconds>(delay.overall).count());
  return out;
}

boost::asio::awaitable<std::vector<proxy_manager::UrlTestResult>> check_proxies(
    const proxy_manager::ProxyManager& manager, std::vector<stream::OutboundHandlerPtr> handlers, std::string url,
    std::uint16_t timeout_ms) {
  co_return co_await manager.check(std::move(handlers), std::move(url), std::chrono::milliseconds(timeout_ms));
}

HttpResponse delay_failed(std::string_view name, std::string_view error) {
  return plain_answer(http::status::bad_request, fmt::format("get delay for {} failed with error: {}", name, error));
}

}  // namespace vexo::engine::api
