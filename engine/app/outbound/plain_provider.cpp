/*
 * Wraps a list of outbound handlers, fixed at construction, as a proxy provider that other code
 * awaits. The factory refuses an empty list, so a provider it makes holds at least one handler.
 * Nothing is loaded, so initialising and refreshing succeed at once, while touches and health
 * checks go on to the shared check object.
 */
#include "engine/app/outbound/plain_provider.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vexo::engine::outbound {
namespace {

class PlainProvider final : public ProxyProvider {
 public:
  PlainProvider(std::string name, std::vector<OutboundHandlerPtr> handlers, ProviderHealthCheckPtr health_check)
      : name_(std::move(name)), handlers_(std::move(handlers)), health_check_(std::move(health_check)) {}

  std::string_view provider_name() const override { return name_; }
  VehicleType vehicle_type() const override { return VehicleType::Compatible; }
  ProviderType provider_type() const override { return ProviderType::Proxy; }
  boost::asio::awaitable<std::expected<void, std::string>> initialize() override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> refresh() override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<nlohmann::ordered_json> provider_json() const override {
    // The ordered variant keeps insertion order, so the keys come out as name, type, vehicleType.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = name_;
    out["type"] = std::string(provider_type_text(ProviderType::Proxy));
    out["vehicleType"] = std::string(vehicle_type_text(VehicleType::Compatible));
    co_return out;
  }
  boost::asio::awaitable<std::vector<OutboundHandlerPtr>> proxies() const override { co_return handlers_; }
  boost::asio::awaitable<void> touch() const override {
    // The body runs only once awaited and reads members through this, so the provider must outlive
    // the awaitable.
    if (health_check_) co_await health_check_->touch();
  }
  boost::asio::awaitable<void> healthcheck() const override {
    if (health_check_) co_await health_check_->check();
  }

 private:
  std::string name_;
  // Being const, the list is copied for each proxies() call; the handlers themselves stay shared.
  const std::vector<OutboundHandlerPtr> handlers_;
  ProviderHealthCheckPtr health_check_;
};

}  // namespace

std::expected<ProxyProviderPtr, std::string> create_plain_provider(std::string name,
                                                                   std::vector<OutboundHandlerPtr> handlers,
                                                                   ProviderHealthCheckPtr health_check) {
  // Tested before the moves below, while name is still intact for the message.
  if (handlers.empty()) return std::unexpected(fmt::format("{}: proxies is empty", name));
  return std::make_shared<PlainProvider>(std::move(name), std::move(handlers), std::move(health_check));
}

}  // namespace vexo::engine::outbound
