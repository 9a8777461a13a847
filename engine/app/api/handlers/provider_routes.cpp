#include "engine/app/api/handlers/provider_routes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/app/api/handlers/delay_query.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
using stream::OutboundHandlerPtr;
using stream::ProxyProviderPtr;

const std::string& param(const RouteContext& ctx, std::string_view key) {
  static const std::string kNone;
  const std::string* value = ctx.params.get(key);
  return value ? *value : kNone;
}

// Runs `handler` with the provider the path names; an unknown one is
// answered 404.
template <typename Handler>
HttpHandler with_provider(Handler handler) {
  return [handler](RouteContext ctx) -> asio::awaitable<HttpResponse> {
    const auto& name = param(ctx, "provider_name");
    const auto& manager = ctx.state->outbound_manager;
    auto provider = manager ? manager->provider(name) : nullptr;
    if (!provider) {
      co_return plain_answer(http::status::not_found, fmt::format("proxy provider {} not found", name));
    }
    co_return co_await handler(ctx, std::move(provider));
  };
}

// As with_provider, then the provider's proxy the path names (the first of
// that name).
template <typename Handler>
HttpHandler with_provider_proxy(Handler handler) {
  return with_provider([handler](RouteContext ctx, ProxyProviderPtr provider) -> asio::awaitable<HttpResponse> {
    const auto& name = param(ctx, "proxy_name");
    for (auto& proxy : co_await provider->proxies()) {
      if (proxy->handler_name() == name) co_return co_await handler(ctx, std::move(proxy));
    }
    co_return plain_answer(http::status::not_found,
                           fmt::format("proxy {} not found in provider {}", name, provider->provider_name()));
  });
}

asio::awaitable<HttpResponse> get_providers(RouteContext ctx) {
  nlohmann::ordered_json providers = nlohmann::ordered_json::object();
  if (const auto& manager = ctx.state->outbound_manager) {
    for (const auto& [name, provider] : manager->providers()) {
      nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
      for (const auto& proxy : co_await provider->proxies()) proxies.push_back(co_await manager->describe_proxy(proxy));
      auto description = co_await provider->provider_json();
      if (!description.is_object()) description = nlohmann::ordered_json::object();
      description["proxies"] = std::move(proxies);
      providers[name] = std::move(description);
    }
  }
  nlohmann::ordered_json body;
  body["providers"] = std::move(providers);
  co_return json_answer(http::status::ok, body);
}

asio::awaitable<HttpResponse> get_provider(RouteContext, ProxyProviderPtr provider) {
  co_return json_answer(http::status::ok, co_await provider->provider_json());
}

asio::awaitable<HttpResponse> update_provider(RouteContext, ProxyProviderPtr provider) {
  // The answer waits for the update to end.
  auto updated = co_await provider->refresh();
  if (!updated) {
    co_return plain_answer(
        http::status::internal_server_error,
        fmt::format("update proxy provider {} failed with error: {}", provider->provider_name(), updated.error()));
  }
  co_return plain_answer(http::status::accepted, "provider update started");
}

asio::awaitable<HttpResponse> provider_healthcheck(RouteContext, ProxyProviderPtr provider) {
  co_await provider->healthcheck();
  co_return plain_answer(http::status::accepted, "provider healthcheck");
}

asio::awaitable<HttpResponse> get_provider_proxy(RouteContext ctx, OutboundHandlerPtr proxy) {
  co_return json_answer(http::status::ok, co_await ctx.state->outbound_manager->describe_proxy(proxy));
}

// A group is timed through itself here, not through its current member.
asio::awaitable<HttpResponse> provider_proxy_healthcheck(RouteContext ctx, OutboundHandlerPtr proxy) {
  auto query = parse_delay_query(ctx.query, false);
  if (!query) co_return std::move(query.error());
  const std::string name(proxy->handler_name());
  const auto& manager = ctx.state->proxy_manager;
  if (!manager) co_return delay_failed(name, "no proxy manager");
  std::vector<OutboundHandlerPtr> batch{proxy};
  auto results = co_await check_proxies(*manager, std::move(batch), std::move(query->url), query->timeout);
  if (results.empty()) co_return delay_failed(name, "no result");
  if (!results.front()) co_return delay_failed(name, results.front().error());
  co_return json_answer(http::status::ok, delay_json(*results.front()));
}

}  // namespace

std::vector<Route> provider_routes() {
  using http::verb;
  std::vector<Route> routes;
  routes.push_back(Route{{verb::get}, "/providers/proxies", get_providers, {}});
  routes.push_back(Route{{verb::get}, "/providers/proxies/{provider_name}", with_provider(get_provider), {}});
  routes.push_back(Route{{verb::put}, "/providers/proxies/{provider_name}", with_provider(update_provider), {}});
  routes.push_back(
      Route{{verb::get}, "/providers/proxies/{provider_name}/healthcheck", with_provider(provider_healthcheck), {}});
  routes.push_back(Route{
      {verb::get}, "/providers/proxies/{provider_name}/{proxy_name}", with_provider_proxy(get_provider_proxy), {}});
  routes.push_back(Route{{verb::get},
                         "/providers/proxies/{provider_name}/{proxy_name}/healthcheck",
                         with_provider_proxy(provider_proxy_healthcheck),
                         {}});
  return routes;
}

}  // namespace vexo::engine::api
