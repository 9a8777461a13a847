#pragma once
// The outcome of a connection attempt through the packet-tunnel stack: the
// device loop reports it once over a one-shot channel; the connecting side
// waits for it. The first completed wait stores it in the shared record and
// every later wait answers that copy at once. The caller bounds the wait
// with a timer of its own. The two ends may run on different strands.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/stream/wait_points.hpp"

namespace vexo::engine::proxy::l3stack {

struct L3Connected {
  friend bool operator==(const L3Connected&, const L3Connected&) = default;
};
// The peer closed the connection before it was established.
struct L3ConnectClosed {
  friend bool operator==(const L3ConnectClosed&, const L3ConnectClosed&) = default;
};
struct L3ConnectFailed {
  std::string reason;
  friend bool operator==(const L3ConnectFailed&, const L3ConnectFailed&) = default;
};
// The device side went away without reporting anything.
struct L3OutcomeLost {
  friend bool operator==(const L3OutcomeLost&, const L3OutcomeLost&) = default;
};

// What the device loop reports.
using L3ConnectReport = std::variant<L3Connected, L3ConnectClosed, L3ConnectFailed>;
// What a wait answers: a report, or the channel closed without one.
using L3ConnectOutcome = std::variant<L3Connected, L3ConnectClosed, L3ConnectFailed, L3OutcomeLost>;

struct L3OutcomeChannel;

// The device loop's end: one report; dropping it unsent closes the channel.
class L3OutcomeSender {
 public:
  explicit L3OutcomeSender(std::shared_ptr<L3OutcomeChannel> channel) : channel_(std::move(channel)) {}
  L3OutcomeSender(L3OutcomeSender&&) = default;
  L3OutcomeSender& operator=(L3OutcomeSender&&) = default;
  ~L3OutcomeSender();

  // The first report counts; later ones are ignored.
  void send(L3ConnectReport report);

 private:
  void close();
  std::shared_ptr<L3OutcomeChannel> channel_;
};

// The connecting side's shared record over the channel's receiving end.
// Copies of the handle share the record.
class L3OutcomeRecord {
 public:
  explicit L3OutcomeRecord(std::shared_ptr<L3OutcomeChannel> channel);

  // Waits for the report (or the channel's close) the first time; answers
  // the stored outcome at once afterwards.
  boost::asio::awaitable<L3ConnectOutcome> wait() const;
  // The stored outcome, if a wait completed.
  std::optional<L3ConnectOutcome> stored() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::pair<L3OutcomeSender, L3OutcomeRecord> make_l3_outcome_channel();

}  // namespace vexo::engine::proxy::l3stack
