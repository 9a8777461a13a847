#include "app/tunnels/control/dns_context_reporter.hpp"

#include <exception>
#include <utility>

#include "app/common/bounded_wait.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::tunnels {

struct DnsContextReporter::State {
  Readers readers;
  std::shared_ptr<common::Clock> clock;
  shell::LogSink log;
  // The region read started and not dropped yet; shared by every report.
  std::optional<bridge::Future<std::optional<std::string>>> pendingRegion;

  void write(const std::string& line) const {
    if (log) log(line);
  }
};

namespace dns_context_detail {

using Region = std::optional<std::string>;

bridge::Future<Region> dnsReadStarted(const std::function<bridge::Future<Region>()>& reader) {
  if (reader) return common::startedFuture<Region>(reader);
  bridge::Promise<Region> none;
  none.set_value(std::nullopt);
  return none.future();
}

bridge::Future<std::string> dnsRegionOf(std::shared_ptr<DnsContextReporter::State> state) {
  if (!state->pendingRegion) state->pendingRegion = dnsReadStarted(state->readers.region);
  const bridge::Future<Region> pending = *state->pendingRegion;
  auto waiting = common::answerWithin(pending, kDnsContextReadLimit, state->clock);
  const common::BoundedAnswer<Region> answer = co_await waiting;
  if (answer.failure) {
    // Only the read that failed is dropped; a newer one may be under way.
    if (state->pendingRegion && state->pendingRegion->error() == answer.failure) state->pendingRegion.reset();
    state->write("dns context: the region read failed (" + shell::errorTypeName(answer.failure) + ")");
    co_return std::string();
  }
  if (answer.timedOut()) {
    state->write("dns context: the region read is slow; going without it");
    co_return std::string();
  }
  co_return answer.value->value_or(std::string());
}

bridge::Future<Region> dnsNetworkOf(std::shared_ptr<DnsContextReporter::State> state) {
  auto waiting = common::answerWithin(dnsReadStarted(state->readers.network), kDnsContextReadLimit, state->clock);
  const common::BoundedAnswer<Region> answer = co_await waiting;
  if (!answer.value) {
    const std::string kind = answer.failure ? shell::errorTypeName(answer.failure) : std::string("timed out");
    state->write("dns context: the network read failed (" + kind + ")");
    co_return std::nullopt;
  }
  co_return *answer.value;
}

bridge::Future<void> dnsReport(std::shared_ptr<DnsContextReporter::State> state) {
  // Both reads start before either is awaited.
  auto region = dnsRegionOf(state);
  auto network = dnsNetworkOf(state);
  const std::string code = co_await region;
  const Region description = co_await network;
  if (!state->readers.hand) co_return;
  std::exception_ptr failure;
  try {
    auto handing = state->readers.hand(code, description);
    co_await handing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) state->write("dns context: not handed to the core (" + shell::errorTypeName(failure) + ")");
}

}  // namespace dns_context_detail

DnsContextReporter::DnsContextReporter(Readers readers, std::shared_ptr<common::Clock> clock, shell::LogSink log)
    : state_(std::make_shared<State>()) {
  state_->readers = std::move(readers);
  state_->clock = clock ? std::move(clock) : common::systemClock();
  state_->log = log ? std::move(log) : shell::defaultLogSink();
}

DnsContextReporter::Readers DnsContextReporter::readersOver(std::shared_ptr<DnsContextHooks> hooks) {
  Readers readers;
  if (!hooks) return readers;
  readers.region = [hooks]() -> bridge::Future<std::optional<std::string>> {
    bridge::Promise<std::optional<std::string>> done;
    done.set_value(hooks->systemRegionCode ? hooks->systemRegionCode() : std::nullopt);
    return done.future();
  };
  readers.network = [hooks]() -> bridge::Future<std::optional<std::string>> {
    bridge::Promise<std::optional<std::string>> done;
    done.set_value(hooks->networkDnsDetails ? hooks->networkDnsDetails() : std::nullopt);
    return done.future();
  };
  if (hooks->setDnsContext) {
    readers.hand = [hooks](const std::string& region, const std::optional<std::string>&) {
      return hooks->setDnsContext(region);
    };
  }
  return readers;
}

bridge::Future<void> DnsContextReporter::report() const { return dns_context_detail::dnsReport(state_); }
bridge::Future<std::string> DnsContextReporter::readRegion() const { return dns_context_detail::dnsRegionOf(state_); }
bridge::Future<std::optional<std::string>> DnsContextReporter::readNetwork() const {
  return dns_context_detail::dnsNetworkOf(state_);
}

}  // namespace vexo::app::tunnels
