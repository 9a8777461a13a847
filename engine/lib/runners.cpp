#include "engine/lib/runners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log/log.hpp"
#include "engine/app/api/route_table.hpp"

namespace vexo::engine::lib {
namespace {

constexpr log::Logger kLog("vexo_wg_core::engine");

boost::asio::awaitable<void> wait_then_mark(inbound::StopSignal stop, inbound::StopSignal done) {
  co_await stop.wait();
  done.cancel();
}

}  // namespace

SignalRunner::SignalRunner(boost::asio::any_io_executor executor, inbound::StopSignal stop)
    : executor_(std::move(executor)), stop_(std::move(stop)) {}

void SignalRunner::start() {
  if (started_) return;
  started_ = true;
  if (!on_start()) {
    done_.cancel();
    return;
  }
  boost::asio::co_spawn(executor_, wait_then_mark(stop_, done_), boost::asio::detached);
}

void SignalRunner::stop() {
  on_stop();
  stop_.cancel();
}

boost::asio::awaitable<void> SignalRunner::join() {
  if (!started_) done_.cancel();
  co_await done_.wait();
}

TunRunner::TunRunner(boost::asio::any_io_executor executor, inbound::StopSignal stop, bool enabled)
    : SignalRunner(std::move(executor), std::move(stop)), enabled_(enabled) {}

bool TunRunner::on_start() {
  if (!enabled_) {
    kLog.info("tun is disabled, skipping");
    return false;
  }
  kLog.warn("tun is not available in this build");
  return false;
}

void TunRunner::on_stop() { kLog.info("shutting down tun runner"); }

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

boost::asio::awaitable<void> ApiServer::join() { co_await runner_.join(); }

api::ApiSettings api_settings_of(const config::General& general) {
  return api::ApiSettings{general.external_controller, general.external_controller_ipc, general.external_ui,
                          general.secret};
}

}  // namespace vexo::engine::lib
