#include "engine/proxy/l3stack/l3_connect_outcome.hpp"

namespace vexo::engine::proxy::l3stack {

// Waiting does not take the report out: any number of waits may be parked
// at once, and whichever completes first stores the same value.
struct L3OutcomeChannel {
  std::mutex mutex;
  std::optional<L3ConnectReport> report;
  bool closed = false;
  stream::WaitPoints waiters;

  void finish(std::optional<L3ConnectReport> value) {
    stream::WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      report = std::move(value);
      wake = waiters.take();
    }
    wake.run();
  }
};

L3OutcomeSender::~L3OutcomeSender() { close(); }

void L3OutcomeSender::send(L3ConnectReport report) {
  if (channel_) channel_->finish(std::move(report));
}

void L3OutcomeSender::close() {
  if (channel_) channel_->finish(std::nullopt);
}

struct L3OutcomeRecord::State {
  std::shared_ptr<L3OutcomeChannel> channel;
  mutable std::mutex mutex;
  std::optional<L3ConnectOutcome> outcome;
};

L3OutcomeRecord::L3OutcomeRecord(std::shared_ptr<L3OutcomeChannel> channel) : state_(std::make_shared<State>()) {
  state_->channel = std::move(channel);
}

std::optional<L3ConnectOutcome> L3OutcomeRecord::stored() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

boost::asio::awaitable<L3ConnectOutcome> L3OutcomeRecord::wait() const {
  const auto state = state_;  // the record may be released while the wait runs
  if (auto known = stored()) co_return *known;
  auto& channel = *state->channel;
  co_await stream::wait_until(channel.mutex, channel.waiters, [&channel] { return channel.closed; });
  L3ConnectOutcome seen = L3OutcomeLost{};
  {
    std::lock_guard lock(channel.mutex);
    if (channel.report) std::visit([&seen](const auto& r) { seen = r; }, *channel.report);
  }
  std::lock_guard lock(state->mutex);
  if (!state->outcome) state->outcome = std::move(seen);
  co_return *state->outcome;
}

std::pair<L3OutcomeSender, L3OutcomeRecord> make_l3_outcome_channel() {
  auto channel = std::make_shared<L3OutcomeChannel>();
  return {L3OutcomeSender(channel), L3OutcomeRecord(channel)};
}

}  // namespace vexo::engine::proxy::l3stack
