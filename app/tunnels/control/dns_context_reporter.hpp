#pragma once
// DnsContextReporter: hands the core the context its DNS choices depend on
// (the system region code) right before anything starts traffic through
// it. It never holds a connect up for long: the region and the network are
// read at the same time, each for at most one second, and a failed hand-
// over is only logged.
//
// The region is read once per process: a started read stays pending, so a
// report after a slow read waits on the same read (and usually gets the
// code at once); only a failed read is dropped and started anew.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::tunnels {

struct DnsContextHooks;

inline constexpr std::chrono::milliseconds kDnsContextReadLimit{1000};

class DnsContextReporter {
 public:
  struct Readers {
    // The system's region code, or none; runs as its own task.
    std::function<bridge::Future<std::optional<std::string>>()> region;
    // A description of the current network, or none (the desktop has none).
    std::function<bridge::Future<std::optional<std::string>>()> network;
    // Hands the region (empty when unknown) to the core; the network
    // description stays out of the core call.
    std::function<bridge::Future<void>(const std::string& region, const std::optional<std::string>& network)> hand;
  };

  DnsContextReporter(Readers readers, std::shared_ptr<common::Clock> clock, shell::LogSink log = {});

  // The readers over the starter's hooks: their region and network readers
  // and their set_dns_context.
  static Readers readersOver(std::shared_ptr<DnsContextHooks> hooks);

  // Completes once the context was handed over or the attempt failed.
  // Never fails.
  bridge::Future<void> report() const;
  // The region code, or the empty text. Never fails.
  bridge::Future<std::string> readRegion() const;
  // The network description, or none. Never fails.
  bridge::Future<std::optional<std::string>> readNetwork() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexo::app::tunnels
