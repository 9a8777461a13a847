#pragma once
// ThrottleTable: lets a log line about the same key (an outbound name, a
// client address) through at most once per quiet time, and counts the
// lines it holds back, so that the next one can say how many there were.
// A busy source of the same warning then costs one line per quiet time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::engine::stream {

class ThrottleTable {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `now` reads the current instant; the steady clock when empty. At most
  // `max_keys` keys are remembered (see mark()).
  explicit ThrottleTable(NowFn now = {}, Clock::duration quiet = std::chrono::seconds(60), std::size_t max_keys = 4096)
      : now_(std::move(now)), quiet_(quiet), max_keys_(max_keys) {}

  // Records `key` as logged now and answers how many marks of it were held
  // back since it was last logged (0 the first time); none, the mark being
  // counted, when it was logged less than the quiet time ago. A clock that
  // reads earlier than the stored instant counts as no time. A new key
  // when the table is full pushes out the keys whose quiet time is over,
  // else the one logged longest ago (held-back counts going with them).
  std::optional<std::uint64_t> mark(std::string_view key);

  // mark() without the count: true when the line may go out.
  bool try_mark(std::string_view key) { return mark(key).has_value(); }

  Clock::duration quiet() const { return quiet_; }

 private:
  struct Entry {
    Clock::time_point logged;
    std::uint64_t held_back = 0;
  };
  void make_room(Clock::time_point now);

  NowFn now_;
  Clock::duration quiet_;
  std::size_t max_keys_;
  std::mutex mutex_;  // held for one lookup and one update
  std::map<std::string, Entry, std::less<>> entries_;
};

using ThrottleTablePtr = std::shared_ptr<ThrottleTable>;

}  // namespace vexo::engine::stream
