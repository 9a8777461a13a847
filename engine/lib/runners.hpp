#pragma once
// The engine's long-running components behind the ComponentRunner
// protocol: the control API server (an adapter over api::ApiRunner), the
// DNS listeners (an adapter over their task), and a stand-in for the TUN
// runner, which this build does not carry yet; the stand-in keeps the log
// lines the engine adapter and the tests look for, so the run and the
// reload treat it like the real one.

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <string>

#include "engine/app/api/api_server.hpp"
#include "engine/app/dns/server/dns_listener.hpp"
#include "engine/app/inbound/stop_signal.hpp"
#include "engine/config/internal_config.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/lib/component_runner.hpp"

namespace vexo::engine::lib {

// A runner whose task waits for its stop signal; start and stop write the
// lines of the component it stands for.
class SignalRunner : public ComponentRunner {
 public:
  SignalRunner(boost::asio::any_io_executor executor, inbound::StopSignal stop);
  void start() override;
  void stop() override;
  boost::asio::awaitable<void> join() override;

 protected:
  // Logs the start; false ends the task at once.
  virtual bool on_start() = 0;
  virtual void on_stop() = 0;

 private:
  boost::asio::any_io_executor executor_;
  inbound::StopSignal stop_;
  // Cancelled once the task has ended (or when it never started and join
  // is asked for).
  inbound::StopSignal done_;
  bool started_ = false;
};

// The TUN runner. Built only for a disabled TUN section: assembly refuses an
// enabled one in this build.
class TunRunner final : public SignalRunner {
 public:
  TunRunner(boost::asio::any_io_executor executor, inbound::StopSignal stop, bool enabled);

 protected:
  bool on_start() override;
  void on_stop() override;

 private:
  bool enabled_;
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

 private:
  api::ApiRunner runner_;
  bool started_ = false;
};

// The configuration's controller keys.
api::ApiSettings api_settings_of(const config::General& general);

}  // namespace vexo::engine::lib
