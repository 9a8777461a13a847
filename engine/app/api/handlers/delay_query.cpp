#include "engine/app/api/handlers/delay_query.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace vexo::engine::api {
namespace {

HttpResponse query_refused(std::string_view reason) {
  return plain_answer(http::status::bad_request, fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace

std::expected<DelayQuery, HttpResponse> parse_delay_query(std::string_view query, bool with_samples) {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return std::unexpected(query_refused(parsed.error().message()));
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Checked above, so this parse does not throw.
  for (auto param : boost::urls::params_view(query, options)) {
    const std::string& key = param.key;
    if (key != "url" && key != "timeout" && !(with_samples && key == "samples")) continue;
    pairs.emplace_back(key, param.value);
  }
  auto read = core::records::read_delay_query(pairs);
  if (!read) return std::unexpected(query_refused(read.error()));
  return std::move(*read);
}

nlohmann::ordered_json delay_json(const proxy_manager::UrlTestDelay& delay) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto ms = [](auto d) { return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count()); };
  return core::records::write_delay_response({core::records::saturated_delay_ms(ms(delay.delay)), ms(delay.overall)});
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
