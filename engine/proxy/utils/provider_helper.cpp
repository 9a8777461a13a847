#include "engine/proxy/utils/provider_helper.hpp"

#include <set>
#include <string>

namespace vexo::engine::proxy::utils {

boost::asio::awaitable<std::vector<stream::OutboundHandlerPtr>> get_proxies_from_providers(
    std::vector<stream::ProxyProviderPtr> providers, bool touch) {
  std::vector<stream::OutboundHandlerPtr> result;
  std::set<std::string, std::less<>> seen;
  for (const auto& provider : providers) {
    if (touch) co_await provider->touch();
    for (auto& handler : co_await provider->proxies()) {
      if (seen.emplace(handler->handler_name()).second) result.push_back(std::move(handler));
    }
  }
  co_return result;
}

}  // namespace vexo::engine::proxy::utils
