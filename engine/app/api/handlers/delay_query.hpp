#pragma once
// What the delay routes of the proxy and provider families share: their
// query, the answer of a finished URL test, and the batch test through the
// engine's proxy manager.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/api/records/controller_answers.hpp"
#include "engine/app/api/api_route.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"

namespace vexo::engine::api {

using core::records::DelayQuery;

// Reads "url", "timeout" and, when `with_samples`, "samples" from a raw
// query string into the controller's record; other keys are ignored. The
// error is the whole 400 answer.
std::expected<DelayQuery, HttpResponse> parse_delay_query(std::string_view query, bool with_samples);

// {"delay": ms, "overall": ms}, sub-millisecond remainders dropped.
nlohmann::ordered_json delay_json(const proxy_manager::UrlTestDelay& delay);

// One URL test of each handler through `manager`, all at once; the results
// in list order, each recorded in the manager's latency history.
boost::asio::awaitable<std::vector<proxy_manager::UrlTestResult>> check_proxies(
    const proxy_manager::ProxyManager& manager, std::vector<stream::OutboundHandlerPtr> handlers, std::string url,
    std::uint16_t timeout_ms);

// "get delay for NAME failed with error: TEXT" (400).
HttpResponse delay_failed(std::string_view name, std::string_view error);

}  // namespace vexo::engine::api
