// The core start of a connect. Stand-in until the full start lands: a
// WireGuard entry through the passthrough, a Clash entry with its own text.
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::tunnels {

bridge::Future<std::shared_ptr<ZaviraSession>> ActiveZaviraController::startInCore(const tunnels::ZaviraEntry& entry,
                                                                                    const std::string& content,
                                                                                    AppStateModel*, std::uint64_t) {
  const bridge::CoreApi& api = starter_.api();
  if (std::holds_alternative<tunnels::ClashZaviraEntry>(entry)) {
    auto pending = api.connectViaClash(bridge::ClashConnectInput{content});
    bridge::ZaviraHandle handle = co_await pending;
    co_return std::make_shared<ZaviraSession>(std::move(handle));
  }
  auto pending = api.connectViaClashPassthrough(
      bridge::ConnectZaviraInput{bridge::ConnectZaviraInput::WireguardConfText{content}});
  bridge::ZaviraHandle handle = co_await pending;
  co_return std::make_shared<ZaviraSession>(std::move(handle));
}

bridge::Future<void> ActiveZaviraController::runRoutingHook(const std::string& name,
                                                            std::function<bridge::Future<void>()> operation) {
  std::exception_ptr failure;
  try {
    auto pending = operation();
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_("[ActiveZaviraController] routing hook " + name + " threw: " + shell::errorText(failure));
}

}  // namespace vexo::app::tunnels
