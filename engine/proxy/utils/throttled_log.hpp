#pragma once
// The warning for a connection, a DNS query or a download routed to an
// outbound that is not loaded, written at most once a minute per outbound
// name. Each owner (the DNS side, the download client, the dispatcher)
// keeps its own table.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vexo::engine::proxy::utils {

class ThrottleTable {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `now` reads the current instant; the steady clock when empty.
  explicit ThrottleTable(NowFn now = {}) : now_(std::move(now)) {}

  // Records `outbound` as warned about now and answers true, unless it was
  // warned about 59 whole seconds ago or less (then false, nothing changes).
  bool try_mark(std::string_view outbound);

 private:
  NowFn now_;
  std::mutex mutex_;  // held for one lookup and one insert
  std::map<std::string, Clock::time_point, std::less<>> last_warned_;
};

using ThrottleTablePtr = std::shared_ptr<ThrottleTable>;

// Logs at warning level "WHO is routed to outbound `OUTBOUND`, which is not
// loaded (...); rejecting instead of going DIRECT. Repeats at most once a
// minute." with the field `outbound`, unless the table suppresses it.
// `who` is "a DNS server", "a download" or "a connection".
void log_throttled(ThrottleTable& table, std::string_view who, std::string_view outbound);

}  // namespace vexo::engine::proxy::utils
