/*
 * Answers the HTTP routes that list outbounds, describe one, switch a group's member and measure
 * delays. Routes with a name go through one wrapper, which looks the outbound up in the shared
 * state's outbound manager and hands it to the handler, so the handlers behind it get a non-null
 * outbound. The two delay routes parse their query, then use either the sampled test of a single
 * proxy or the batch test of a group, which both routes share.
 */
#include "engine/app/api/handlers/proxy_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/app/api/handlers/delay_query.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
using stream::OutboundHandlerPtr;

constexpr log::Logger kLog("vexo_wg_core::api::proxies");

const std::string& name_param(const RouteContext& ctx) {
  // The static empty string gives the returned reference something that outlives the call when the
  // path has no "name".
  static const std::string kNone;
  const std::string* name = ctx.params.get("name");
  return name ? *name : kNone;
}

OutboundHandlerPtr lookup(const RouteContext& ctx) {
  const auto& manager = ctx.state->outbound_manager;
  // A state without a manager looks like an unknown name, so the wrapper's 404 covers both.
  return manager ? manager->get_outbound(name_param(ctx)) : nullptr;
}

// Runs `handler` with the outbound the path names; an unknown name is
// answered 404 "KIND NAME not found".
template <typename Handler>
HttpHandler with_outbound(std::string_view kind, Handler handler) {
  // The awaitable starts suspended and reads kind and handler through this closure, so the Route
  // that holds it must outlive the call. kind is only a view and needs text that lives as long as
  // the route, such as a literal.
  return [kind, handler](RouteContext ctx) -> asio::awaitable<HttpResponse> {
    auto outbound = lookup(ctx);
    if (!outbound) {
      co_return plain_answer(http::status::not_found, fmt::format("{} {} not found", kind, name_param(ctx)));
    }
    co_return co_await handler(ctx, std::move(outbound));
  };
}

asio::awaitable<HttpResponse> list_proxies(RouteContext ctx) {
  const auto& manager = ctx.state->outbound_manager;
  nlohmann::ordered_json body;
  if (manager) {
    body = co_await manager->describe_all_proxies();
  } else {
    body["proxies"] = nlohmann::ordered_json::object();
  }
  co_return json_answer(http::status::ok, body);
}

asio::awaitable<HttpResponse> get_proxy(RouteContext ctx, OutboundHandlerPtr outbound) {
  // The lookup found this outbound through the manager, so the manager pointer is known to be set
  // here.
  co_return json_answer(http::status::ok, co_await ctx.state->outbound_manager->describe_proxy(outbound));
}

// The member named by the body's "name"; an unusable body is refused
// before any selection is tried.
std::expected<std::string, HttpResponse> member_of(const HttpRequest& request) {
  // The false argument turns exceptions off: broken JSON comes back as a discarded value and ends
  // as 400, while valid JSON of the wrong shape, such as {"name": 1}, ends as 422.
  auto body = nlohmann::json::parse(request.body(), nullptr, false);
  if (body.is_discarded()) {
    return std::unexpected(plain_answer(http::status::bad_request,
                                        "Failed to parse the request body as JSON: the body is not valid JSON"));
  }
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return std::unexpected(
        plain_answer(http::status::unprocessable_entity,
                     "Failed to deserialize the JSON body into the target type: missing field `name` or not a string"));
  }
  return body["name"].get<std::string>();
}

asio::awaitable<HttpResponse> update_proxy(RouteContext ctx, OutboundHandlerPtr outbound) {
  auto member = member_of(ctx.request);
  if (!member) co_return std::move(member.error());
  // The manager's selection answers with the statuses and texts of this
  // route, and remembers the choice when the cache keeps selections.
  auto answer = co_await ctx.state->outbound_manager->store_group_selection(outbound, std::move(*member));
  co_return plain_answer(static_cast<http::status>(answer.status), std::move(answer.body));
}

HttpResponse closing(HttpResponse answer) {
  answer.set(http::field::connection, "close");
  return answer;
}

asio::awaitable<HttpResponse> proxy_delay(RouteContext ctx, OutboundHandlerPtr outbound) {
  auto query = parse_delay_query(ctx.query, true);
  if (!query) co_return std::move(query.error());
  const std::string name(outbound->handler_name());
  const auto& manager = ctx.state->proxy_manager;
  if (!manager) co_return closing(delay_failed(name, "no proxy manager"));
  proxy_manager::UrlTestResult result;
  if (outbound->as_group()) {
    result = co_await test_group_delay(outbound, std::move(query->url), query->timeout, *manager);
  } else {
    // An absent or zero "samples" means one request, and anything above kMaxSamples is cut down to
    // it. The group branch does not use the value.
    const auto samples = std::clamp<std::uint8_t>(query->samples.value_or(1), 1, proxy_manager::kMaxSamples);
    result = co_await manager->url_test_sampled(outbound, std::move(query->url),
                                                std::chrono::milliseconds(query->timeout), samples);
  }
  if (!result) co_return closing(delay_failed(name, result.error()));
  co_return closing(json_answer(http::status::ok, delay_json(*result)));
}

asio::awaitable<HttpResponse> get_group_delay(RouteContext ctx, OutboundHandlerPtr outbound) {
  const std::string name(outbound->handler_name());
  kLog.info("get_group_delay", {{"name", name}});
  auto query = parse_delay_query(ctx.query, false);
  if (!query) co_return std::move(query.error());
  // The query is parsed before this check, so a bad query on a plain proxy gets the query's
  // refusal and not this 404.
  if (!outbound->as_group()) {
    co_return plain_answer(http::status::not_found, fmt::format("proxy {} is not a group", name));
  }
  const auto& manager = ctx.state->proxy_manager;
  if (!manager) co_return plain_answer(http::status::bad_request, "no proxy manager");
  auto result = co_await test_group_delay(outbound, std::move(query->url), query->timeout, *manager);
  if (!result) co_return plain_answer(http::status::bad_request, result.error());
  nlohmann::ordered_json body;
  body[name] = delay_json(*result)["delay"];
  co_return json_answer(http::status::ok, body);
}

}  // namespace

// group and manager are references used after suspension, so the caller must keep both alive until
// the awaitable ends.
asio::awaitable<proxy_manager::UrlTestResult> test_group_delay(const OutboundHandlerPtr& group, std::string url,
                                                               std::uint16_t timeout_ms,
                                                               const proxy_manager::ProxyManager& manager) {
  const auto* view = group->as_group();
  if (!view) co_return std::unexpected(std::string("proxy is not a group"));
  if (auto own = view->group_test_url()) url = std::move(*own);
  auto members = co_await view->group_members();
  auto current = co_await view->current_member();
  std::optional<std::size_t> position;
  if (current) {
    // Members are matched by name, so a current member that is another object with the same name
    // still counts.
    auto it = std::find_if(members.begin(), members.end(), [&](const OutboundHandlerPtr& member) {
      return member->handler_name() == current->handler_name();
    });
    if (it != members.end()) position = static_cast<std::size_t>(it - members.begin());
  }
  std::vector<OutboundHandlerPtr> batch;
  batch.reserve(members.size() + 1);
  // The group goes in first, which shifts the members by one. With members [dead, a] and "a"
  // current, position is 1 and the result is read from index 2.
  batch.push_back(group);
  batch.insert(batch.end(), members.begin(), members.end());
  auto results = co_await check_proxies(manager, std::move(batch), std::move(url), timeout_ms);
  if (results.empty()) {
    co_return std::unexpected(
        std::string(position ? "missing latency result for active proxy" : "no proxies in group"));
  }
  // If the batch gave too few results to reach the current member, the group's own result at the
  // front is used.
  if (position && *position + 1 < results.size()) co_return std::move(results[*position + 1]);
  co_return std::move(results.front());
}

std::vector<Route> proxy_routes() {
  std::vector<Route> routes;
  routes.push_back(Route{{http::verb::get}, "/proxies", list_proxies, {}});
  routes.push_back(Route{{http::verb::get}, "/proxies/{name}", with_outbound("proxy", get_proxy), {}});
  routes.push_back(Route{{http::verb::put}, "/proxies/{name}", with_outbound("proxy", update_proxy), {}});
  routes.push_back(Route{{http::verb::get}, "/proxies/{name}/delay", with_outbound("proxy", proxy_delay), {}});
  routes.push_back(Route{{http::verb::get}, "/group/{name}/delay", with_outbound("group", get_group_delay), {}});
  return routes;
}

}  // namespace vexo::engine::api
