#include "engine/proxy/tun/run_loop.hpp"

namespace vexo::engine::proxy::tun {

boost::asio::awaitable<RunLoopResult> tun_run_loop(RunLoopInputs inputs) {
  co_await inputs.stop.wait();
  co_return RunLoopResult{true, {}};
}

boost::asio::awaitable<void> drain_stack_on_stop(ipstack::NetStack&, PacketWriter&, std::chrono::milliseconds) {
  co_return;
}

}  // namespace vexo::engine::proxy::tun
