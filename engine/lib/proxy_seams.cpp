#include "engine/lib/proxy_seams.hpp"

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/services/proxy_manager/health_checker.hpp"
#include "engine/services/proxy_manager/proxy_set_provider.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
constexpr log::Logger kLog("vexo_wg_core::engine");

class PlainHealthCheck final : public outbound::ProviderHealthCheck {
 public:
  explicit PlainHealthCheck(std::shared_ptr<proxy_manager::HealthChecker> checker) : checker_(std::move(checker)) {}
  asio::awaitable<void> touch() override {
    checker_->touch();
    co_return;
  }
  asio::awaitable<void> check() override { co_await checker_->run_health_check(); }

 private:
  std::shared_ptr<proxy_manager::HealthChecker> checker_;
};

class ManagerStatus final : public outbound::ProxyStatus {
 public:
  explicit ManagerStatus(proxy_manager::ProxyManager manager) : manager_(std::move(manager)) {}
  asio::awaitable<bool> alive(std::string name) const override { co_return manager_.proxy_state(name); }
  asio::awaitable<nlohmann::ordered_json> delay_history(std::string name) const override {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : manager_.delay_history(name)) out.push_back(entry.to_json());
    co_return out;
  }

 private:
  proxy_manager::ProxyManager manager_;
};

}  // namespace

outbound::HealthCheckFactory make_health_check_factory(asio::any_io_executor executor,
                                                       proxy_manager::ProxyManager manager) {
  return [executor, manager](const std::vector<outbound::OutboundHandlerPtr>& handlers,
                             const outbound::HealthCheckSettings& settings) -> outbound::ProviderHealthCheckPtr {
    auto url = settings.url.empty() ? std::string(outbound::DEFAULT_TEST_URL) : settings.url;
    auto checker = std::make_shared<proxy_manager::HealthChecker>(handlers, std::move(url), settings.interval,
                                                                  settings.lazy, manager);
    if (settings.interval != 0) {
      kLog.debug(fmt::format("kicking off healthcheck: {}", checker->url()));
      checker->kick_off(executor);
    }
    return std::make_shared<PlainHealthCheck>(std::move(checker));
  };
}

outbound::ProviderFactory make_provider_factory(proxy_manager::ProxyManager manager, stream::ResolverPtr resolver) {
  return [manager, resolver](
             const std::string& name, const config::OutboundProxyProviderDef& definition, const std::string& path,
             const outbound::HealthCheckSettings& settings) -> std::expected<stream::ProxyProviderPtr, std::string> {
    provider::ProviderVehiclePtr vehicle;
    std::uint64_t interval = 0;
    if (const auto* http = std::get_if<config::OutboundHttpProvider>(&definition)) {
      auto built = provider::build_provider_http_client(http->url, path, std::nullopt, resolver);
      if (!built) return std::unexpected(built.error().message());
      vehicle = std::move(*built);
      interval = http->interval;
    } else {
      const auto& file = std::get<config::OutboundFileProvider>(definition);
      vehicle = std::make_shared<provider::FileVehicle>(path);
      interval = file.interval.value_or(0);
    }
    auto url = settings.url.empty() ? std::string(outbound::DEFAULT_TEST_URL) : settings.url;
    // A disabled check keeps its checker for the checks asked for (the
    // control API's), but runs none of its own.
    const std::uint64_t check_interval = settings.enable ? settings.interval : 0;
    auto checker = std::make_shared<proxy_manager::HealthChecker>(
        std::vector<stream::OutboundHandlerPtr>{}, std::move(url), check_interval, settings.lazy, manager);
    auto convert = [](std::span<const schema::YamlValue> entries)
        -> std::expected<std::vector<stream::OutboundHandlerPtr>, std::string> {
      auto handlers = outbound::build_provider_handlers(entries);
      if (!handlers) return std::unexpected(handlers.error().display());
      return std::move(*handlers);
    };
    return proxy_manager::create_proxy_set_provider(name, std::chrono::seconds(interval), std::move(vehicle),
                                                    std::move(checker), std::move(convert), settings.enable);
  };
}

std::shared_ptr<outbound::ProxyStatus> make_proxy_status(proxy_manager::ProxyManager manager) {
  return std::make_shared<ManagerStatus>(std::move(manager));
}

}  // namespace vexo::engine::lib
