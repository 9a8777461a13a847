#include "engine/proxy/tun/tun_runner.hpp"

namespace vexo::engine::proxy::tun {

struct TunRunnerHandle::Task {};

TunRunnerHandle::TunRunnerHandle(boost::asio::any_io_executor executor, TunRunnerSettings settings,
                                 proxy::inbound::InboundDispatcherPtr dispatcher, dns::DnsResolverPtr resolver,
                                 OutboundInterfaceSource outbound_interface, std::optional<stream::StopSignal> stop,
                                 TunRunnerTimings timings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      dispatcher_(std::move(dispatcher)),
      resolver_(std::move(resolver)),
      outbound_interface_(std::move(outbound_interface)),
      stop_(stop ? *stop : stream::StopSignal()),
      timings_(timings) {}
TunRunnerHandle::~TunRunnerHandle() = default;
void TunRunnerHandle::start_tun_runner() {}
void TunRunnerHandle::shutdown_tun_runner() { stop_.cancel(); }
boost::asio::awaitable<void> TunRunnerHandle::join_tun_runner() { co_return; }

boost::asio::awaitable<std::expected<void, EngineError>> run_tun_runner(
    TunRunnerSettings, proxy::inbound::InboundDispatcherPtr, dns::DnsResolverPtr, OutboundInterfaceSource,
    stream::StopSignal, TunRunnerTimings) {
  co_return std::expected<void, EngineError>{};
}

}  // namespace vexo::engine::proxy::tun
