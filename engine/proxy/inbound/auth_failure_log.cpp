#include "engine/proxy/inbound/auth_failure_log.hpp"

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::inbound {

namespace {

constexpr std::size_t kMaxLoggedUser = 128;

}  // namespace

AuthFailureLog::AuthFailureLog(stream::ThrottleTable::NowFn now) : table_(std::move(now), kQuiet) {}

void AuthFailureLog::record(const log::Logger& log, const session::IpAddr& client, std::string_view failure,
                            std::optional<std::string_view> user) {
  const std::string address = stream::canonical_socket_addr(session::SocketAddr{client, 0}).ip.to_string();
  const auto held_back = table_.mark(address);
  if (!held_back) return;
  std::string line = fmt::format("{} from {}", failure, address);
  if (user) line += " for user: " + loggable_user(*user);
  if (*held_back == 0) {
    log.warn(line, {{"client", address}});
    return;
  }
  line += fmt::format(" ({} more since the last line)", *held_back);
  log.warn(line, {{"client", address}, {"held_back", *held_back}});
}

std::string loggable_user(std::string_view user) {
  std::string out = encoding::escape_control_bytes(user.substr(0, kMaxLoggedUser));
  if (user.size() > kMaxLoggedUser) out += "...";
  return out;
}

}  // namespace vexo::engine::proxy::inbound
