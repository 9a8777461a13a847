#include "engine/lib/runners.hpp"

#include "engine/app/api/route_table.hpp"

namespace vexo::engine::lib {

TunRunner::TunRunner(std::unique_ptr<proxy::tun::TunRunnerHandle> handle) : handle_(std::move(handle)) {}

void TunRunner::start() { handle_->start_tun_runner(); }

void TunRunner::stop() { handle_->shutdown_tun_runner(); }

boost::asio::awaitable<void> TunRunner::join() { co_await handle_->join_tun_runner(); }

DnsListener::DnsListener(boost::asio::any_io_executor executor, dns::DnsListenerSetup setup)
    : listener_(std::move(executor), std::move(setup)) {}

void DnsListener::start() { listener_.run(); }

void DnsListener::stop() { listener_.shutdown(); }

boost::asio::awaitable<void> DnsListener::join() { co_await listener_.join(); }

ApiServer::ApiServer(boost::asio::any_io_executor executor, api::ApiSettings settings, api::ApiStatePtr state,
                     inbound::StopSignal stop)
    : runner_(std::move(executor), std::move(settings), std::move(state), api::all_routes(), std::move(stop)) {}

void ApiServer::start() {
  if (started_) return;
  started_ = true;
  runner_.run();
}

void ApiServer::stop() { runner_.shutdown(); }

bool ApiServer::replace(api::ApiSettings settings, api::ApiStatePtr state) {
  return started_ && runner_.replace(std::move(settings), std::move(state));
}

boost::asio::awaitable<void> ApiServer::join() { co_await runner_.join(); }

api::ApiSettings api_settings_of(const config::General& general) {
  return api::ApiSettings{general.external_controller, general.external_controller_ipc, general.external_ui,
                          general.secret};
}

}  // namespace vexo::engine::lib
