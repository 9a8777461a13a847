#pragma once
// The warning for a local client whose credentials were refused, shared by
// the HTTP, SOCKS5 and mixed inbounds. A client that keeps guessing (or
// retries with a stale password) must not fill the log: per client address
// one line goes out per quiet time, and the next line after it counts the
// failures held back in between. Passwords never reach it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/throttle_table.hpp"

namespace vexo::engine::proxy::inbound {

class AuthFailureLog {
 public:
  static constexpr std::chrono::seconds kQuiet{30};

  // `now` reads the current instant; the steady clock when empty.
  explicit AuthFailureLog(stream::ThrottleTable::NowFn now = {});

  // Logs at warning level on `log` "FAILURE from CLIENT-IP", then " for
  // user: USER" when `user` is given (control bytes escaped, cut after 128
  // bytes), then " (N more since the last line)" when N failures from that
  // address were held back; fields "client" and, with N, "held_back". An
  // IPv4 client seen as a mapped IPv6 address is keyed and shown as IPv4.
  void record(const log::Logger& log, const session::IpAddr& client, std::string_view failure,
              std::optional<std::string_view> user = std::nullopt);

 private:
  stream::ThrottleTable table_;
};

using AuthFailureLogPtr = std::shared_ptr<AuthFailureLog>;

// A user name from a client as a log line may show it: control bytes
// escaped, cut after 128 bytes ("..." then).
std::string loggable_user(std::string_view user);

}  // namespace vexo::engine::proxy::inbound
