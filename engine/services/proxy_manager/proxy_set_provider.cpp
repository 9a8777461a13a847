/*
 * Keeps a named set of outbounds that is loaded through a vehicle, parsed from YAML and health
 * checked. The fetcher turns bytes into members with parse_proxy_document. initialize stores the
 * first load itself, while later loads arrive through the callback given to the fetcher. Both
 * paths end in SetState::replace, which swaps the list and then hands it to the checker.
 */
#include "engine/services/proxy_manager/proxy_set_provider.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"

namespace vexo::engine::proxy_manager {
namespace {

namespace asio = boost::asio;
constexpr log::Logger kLog("vexo_wg_core::proxy_provider");

using Members = std::vector<OutboundHandlerPtr>;

// The members and their checker, shared with the fetcher's update loop.
struct SetState {
  std::string name;
  HealthCheckerPtr checker;
  bool check_loads = true;
  mutable std::mutex mutex;
  Members proxies;

  // Returns a copy, so a caller can walk the list without the lock while a new load replaces it.
  Members current() const {
    std::lock_guard lock(mutex);
    return proxies;
  }

  // New members replace the old ones; with `check` they are tested in the
  // background (the first load leaves that to the kick-off).
  void replace(Members members, const asio::any_io_executor& executor, bool check) {
    {
      // The lock covers only the swap and ends before the checker is called, so checker code never
      // runs under this mutex.
      std::lock_guard lock(mutex);
      kLog.debug(fmt::format("updating {} proxies for: {}", members.size(), name));
      // Copied, because the checker receives the original by move below.
      proxies = members;
    }
    checker->update_proxies(std::move(members));
    // Comes after update_proxies so that the check covers the new members. With `check_loads`
    // false a load starts no check, but the kick-off in initialize is unaffected.
    if (check && check_loads) checker->check_in_background(executor);
  }
};

class ProxySetProvider final : public stream::ProxyProvider {
 public:
  ProxySetProvider(std::string name, std::chrono::seconds interval, provider::ProviderVehiclePtr vehicle,
                   HealthCheckerPtr checker, ProxyEntryConverter convert, bool check_loads)
      : state_(std::make_shared<SetState>()),
        fetcher_(
            name, interval, std::move(vehicle),
            [name, convert = std::move(convert)](std::string_view bytes) {
              return parse_proxy_document(name, bytes, convert);
            },
            [state = state_](Members members) -> asio::awaitable<void> {
              state->replace(std::move(members), co_await asio::this_coro::executor, true);
            }) {
    // Moved only now, since the fetcher and the parse lambda above each took a copy of the name.
    state_->name = std::move(name);
    state_->checker = std::move(checker);
    state_->check_loads = check_loads;
  }

  std::string_view provider_name() const override { return fetcher_.name(); }
  stream::VehicleType vehicle_type() const override { return fetcher_.vehicle_type(); }
  stream::ProviderType provider_type() const override { return stream::ProviderType::Proxy; }

  // A failed first load returns before the state is touched and before any health check starts.
  asio::awaitable<std::expected<void, std::string>> initialize() override {
    auto content = co_await fetcher_.initial();
    if (!content) co_return std::unexpected(content.error().message());
    kLog.debug(fmt::format("{} initialized with {} proxies", state_->name, content->size()));
    auto executor = co_await asio::this_coro::executor;
    // An interval of 0 means no periodic checks, so replace is asked to test the load once.
    // Otherwise it is told not to, because the kick-off would test the same members again.
    const bool periodic = state_->checker->interval() != 0;
    state_->replace(std::move(*content), executor, !periodic);
    if (periodic) {
      // After the load, so the first check and every tick see its members.
      kLog.debug(fmt::format("kicking off healthcheck for: {}", state_->name));
      state_->checker->kick_off(executor);
    }
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> refresh() override {
    auto content = co_await fetcher_.update();
    if (!content) co_return std::unexpected(content.error().message());
    // `same` is only logged; an unchanged document still counts as a successful refresh.
    auto& [members, same] = *content;
    // New members reached the state through the fetcher's on-update call.
    kLog.debug(fmt::format("{} updated with {} proxies, same? {}", state_->name, members.size(), same));
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<nlohmann::ordered_json> provider_json() const override {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = state_->name;
    out["type"] = std::string(stream::provider_type_text(stream::ProviderType::Proxy));
    out["vehicleType"] = std::string(stream::vehicle_type_text(vehicle_type()));
    out["updatedAt"] = utc_text(fetcher_.updated_at());
    co_return out;
  }

  asio::awaitable<Members> proxies() const override { co_return state_->current(); }
  asio::awaitable<void> touch() const override {
    state_->checker->touch();
    co_return;
  }
  // Waits for the health check to finish, unlike the background check after a load.
  asio::awaitable<void> healthcheck() const override { co_await state_->checker->run_health_check(); }

 private:
  // Must stay declared before the fetcher: members are built in this order, and the fetcher's
  // callback copies this pointer during construction.
  std::shared_ptr<SetState> state_;
  provider::Fetcher<Members> fetcher_;
};

}  // namespace

std::expected<Members, std::string> parse_proxy_document(std::string_view name, std::string_view bytes,
                                                         const ProxyEntryConverter& convert) {
  auto document = schema::parse_yaml(bytes);
  if (!document) {
    return std::unexpected(
        fmt::format("proxy provider parse error {}: {}", name, schema::format_read_error(document.error())));
  }
  // A document that is not a mapping, such as a top-level list, ends in the same error as a
  // missing key.
  const schema::YamlValue* proxies = document->is_mapping() ? document->find("proxies") : nullptr;
  // An empty sequence passes this check and reaches `convert`, which decides what to do with it.
  if (!proxies || !proxies->is_sequence()) return std::unexpected(fmt::format("{}: proxies is empty", name));
  return convert(proxies->items());
}

stream::ProxyProviderPtr create_proxy_set_provider(std::string name, std::chrono::seconds interval,
                                                   provider::ProviderVehiclePtr vehicle, HealthCheckerPtr checker,
                                                   ProxyEntryConverter convert, bool check_loads) {
  return std::make_shared<ProxySetProvider>(std::move(name), interval, std::move(vehicle), std::move(checker),
                                            std::move(convert), check_loads);
}

}  // namespace vexo::engine::proxy_manager
