#include "engine/lib/proxy_seams.hpp"

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "engine/common/proxy_manager/health_checker.hpp"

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

std::shared_ptr<outbound::ProxyStatus> make_proxy_status(proxy_manager::ProxyManager manager) {
  return std::make_shared<ManagerStatus>(std::move(manager));
}

}  // namespace vexo::engine::lib
