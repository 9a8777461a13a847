#pragma once
// The engine's long-running components behind the ComponentRunner
// protocol: the control API server (an adapter over api::ApiRunner), the
// DNS listeners (an adapter over their task) and the TUN runner (an adapter
// over its handle).

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "engine/app/api/api_server.hpp"
#include "engine/app/dns/server/dns_listener.hpp"
#include "engine/app/inbound/stop_signal.hpp"
#include "engine/config/internal_config.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/lib/component_runner.hpp"
#include "engine/proxy/tun/tun_runner.hpp"

namespace vexo::engine::lib {

// The TUN inbound: its handle starts the runner when the section is
// enabled, and waits for it at most a second when stopped.
class TunRunner final : public ComponentRunner {
 public:
  explicit TunRunner(std::unique_ptr<proxy::tun::TunRunnerHandle> handle);
  void start() override;
  void stop() override;
  boost::asio::awaitable<void> join() override;

 private:
  std::unique_ptr<proxy::tun::TunRunnerHandle> handle_;
};

// The DNS listeners of one component set: an adapter over the listener
// task, which writes its own start and stop lines.
class DnsListener final : public ComponentRunner {
 public:
  DnsListener(boost::asio::any_io_executor executor, dns::DnsListenerSetup setup);
  void start() override;
  void stop() override;
  boost::asio::awaitable<void> join() override;

 private:
  dns::DnsListener listener_;
};

// The control API server of one component set.
class ApiServer final : public ComponentRunner {
 public:
  ApiServer(boost::asio::any_io_executor executor, api::ApiSettings settings, api::ApiStatePtr state,
            inbound::StopSignal stop);
  void start() override;
  void stop() override;
  boost::asio::awaitable<void> join() override;
  // See api::ApiRunner::replace.
  bool replace(api::ApiSettings settings, api::ApiStatePtr state);

 private:
  api::ApiRunner runner_;
  bool started_ = false;
};

// The configuration's controller keys.
api::ApiSettings api_settings_of(const config::General& general);

}  // namespace vexo::engine::lib
