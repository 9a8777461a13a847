#pragma once
// MemberTimeTracker: while a tunnel whose main group is an automatic group
// is connected, how long the group stays on each member server, added to
// the day's automatic-choice statistics as that member's held time (by its
// member key, the name without "PROXY-").
//
//   MemberTimeTracker tracker(recorder, MemberTimeTracker::sourcesOf(controller), clock);
//   tracker.followController(controller);
//
// The time is added at every switch, at the end of the connection and every
// 600 s in between. No signal of its own.
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"

namespace vexo::app::tunnels {

// The running group as the tracker reads it: the automatic part of group
// "PROXY" of the running tunnel.
struct RunningAutoGroup {
  std::optional<std::string> currentMember;  // the engine's name ("PROXY-<id>")
  std::string key;
  bool operator==(const RunningAutoGroup&) const = default;
};

// The automatic part of the snapshot's group "PROXY"; none without one.
std::optional<RunningAutoGroup> runningAutoGroupOf(const std::optional<ProxiesView>& snapshot);

class MemberTimeTracker {
 public:
  static constexpr std::chrono::seconds kFlushPeriod{600};

  struct Sources {
    // The controller's phase is connected.
    std::function<bool()> isConnected;
    // From the running tunnel's group snapshot (runningAutoGroupOf).
    std::function<std::optional<RunningAutoGroup>()> runningGroup;
  };

  // The controller's phase and its proxies model's snapshot; the
  // controller must outlive the tracker.
  static Sources sourcesOf(const ActiveZaviraController& controller);

  // Refreshes once at once.
  MemberTimeTracker(std::shared_ptr<const diagnostics::StatisticsRecorder> recorder, Sources sources,
                    std::shared_ptr<common::Clock> clock = common::systemClock());
  // Drops the timer; time not yet added is lost (the process is ending).
  ~MemberTimeTracker();
  MemberTimeTracker(const MemberTimeTracker&) = delete;
  MemberTimeTracker& operator=(const MemberTimeTracker&) = delete;

  // Refreshes on every emission of the sender's signal (the controller's
  // and its proxies model's changed()).
  template <class Sender, class Signal>
  void follow(const Sender* sender, Signal signal) {
    QObject::connect(sender, signal, &context_, [this] { refresh(); });
  }

  // Refreshes on every notice of the controller and of its proxies model.
  void followController(const ActiveZaviraController& controller);

  // The member key the group runs on while connected; none for a
  // one-server group ("server-" key) or a name without "PROXY-".
  std::optional<std::string> currentMember() const;
  // Starts timing a new member when it changed (the old one's time added).
  void refresh();
  // Adds the whole seconds since the last flush; the rest is dropped.
  void flush();
  // Flushes and stops timing.
  void stop();

  const std::optional<std::string>& member() const { return member_; }

 private:
  void armTimer();

  std::shared_ptr<const diagnostics::StatisticsRecorder> recorder_;
  Sources sources_;
  std::shared_ptr<common::Clock> clock_;
  QObject context_;
  std::optional<std::string> member_;
  std::optional<common::Clock::TimePoint> since_;
  std::optional<common::Clock::TimerId> timer_;
};

}  // namespace vexo::app::tunnels
