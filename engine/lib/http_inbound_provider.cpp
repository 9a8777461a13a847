#include "engine/lib/http_inbound_provider.hpp"

#include <fmt/format.h>

#include "engine/services/provider/fetcher.hpp"

namespace vexo::engine {

namespace asio = boost::asio;

namespace {

using Listeners = std::vector<config::InboundOpts>;

class FetchedInboundProvider final : public inbound::InboundProvider {
 public:
  FetchedInboundProvider(std::string name, provider::ProviderVehiclePtr vehicle, std::uint64_t interval,
                         inbound::ProviderUpdateCallback callback)
      : name_(name),
        callback_(std::move(callback)),
        fetcher_(
            name, std::chrono::seconds(interval), std::move(vehicle),
            [name](std::string_view bytes) { return inbound::parse_inbound_provider_document(name, bytes); },
            callback_) {}

  const std::string& name() const override { return name_; }

  asio::awaitable<std::expected<std::size_t, std::string>> initialize() override {
    auto list = co_await fetcher_.initial();
    if (!list) co_return std::unexpected(list.error().message());
    const std::size_t count = list->size();
    co_await callback_(std::move(*list));
    co_return count;
  }

  asio::awaitable<std::expected<std::size_t, std::string>> refresh() override {
    auto updated = co_await fetcher_.update();
    if (!updated) co_return std::unexpected(updated.error().message());
    // The fetcher handed a new list to the callback itself, before any
    // other update of this provider could start.
    co_return updated->first.size();
  }

 private:
  std::string name_;
  inbound::ProviderUpdateCallback callback_;
  provider::Fetcher<Listeners> fetcher_;  // its update loop ends with the provider
};

}  // namespace

inbound::InboundProviderFactory http_inbound_provider_factory(stream::ResolverPtr resolver) {
  using Made = std::expected<inbound::InboundProviderPtr, std::string>;
  return [resolver](std::string name, inbound::InboundProviderSource source, inbound::InboundProviderSettings settings,
                    inbound::ProviderUpdateCallback callback) -> Made {
    const auto* http = std::get_if<inbound::InboundHttpSource>(&source);
    if (http == nullptr) return std::unexpected(std::string("not an HTTP inbound provider"));
    auto vehicle = provider::build_provider_http_client(http->url, http->path, std::nullopt, resolver);
    if (!vehicle) return std::unexpected(fmt::format("inbound provider {}: {}", name, vehicle.error().message()));
    // Nothing more reaches a manager that has stopped its listeners.
    inbound::ProviderUpdateCallback guarded =
        [stop = settings.stop, callback = std::move(callback)](Listeners list) -> asio::awaitable<void> {
      if (stop.is_cancelled()) co_return;
      co_await callback(std::move(list));
    };
    return std::make_shared<FetchedInboundProvider>(std::move(name), std::move(*vehicle), settings.interval.value_or(0),
                                                    std::move(guarded));
  };
}

}  // namespace vexo::engine
