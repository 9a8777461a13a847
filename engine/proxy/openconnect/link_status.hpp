#pragma once
// The published status of one corporate tunnel outbound. The reconnect loop
// is its only writer; the corporate manager and routing layer follow it and
// build the tunnel's routes and names from the configuration an Up carries.

#include <memory>
#include <string>
#include <variant>

namespace vexo::engine::proxy::openconnect {

// The tunnel configuration the gateway pushed (zavira.hpp).
struct ZaviraConfig;

struct CorpLinkStarting {
  bool operator==(const CorpLinkStarting&) const = default;
};
struct CorpLinkUp {
  // Never null once published.
  std::shared_ptr<const ZaviraConfig> config;
  bool operator==(const CorpLinkUp& other) const { return config == other.config; }
};
struct CorpLinkReconnecting {
  bool operator==(const CorpLinkReconnecting&) const = default;
};
// The gateway ended the session: a new sign-in is needed.
struct CorpLinkSessionExpired {
  bool operator==(const CorpLinkSessionExpired&) const = default;
};
struct CorpLinkFailed {
  std::string detail;
  bool operator==(const CorpLinkFailed&) const = default;
};
struct CorpLinkEnded {
  bool operator==(const CorpLinkEnded&) const = default;
};

using CorpLinkStatus = std::variant<CorpLinkStarting, CorpLinkUp, CorpLinkReconnecting, CorpLinkSessionExpired,
                                    CorpLinkFailed, CorpLinkEnded>;

// "starting", "up", "reconnecting", "session expired", "failed: DETAIL", "ended".
inline std::string corp_link_status_text(const CorpLinkStatus& status) {
  switch (status.index()) {
    case 0:
      return "starting";
    case 1:
      return "up";
    case 2:
      return "reconnecting";
    case 3:
      return "session expired";
    case 4:
      return "failed: " + std::get<CorpLinkFailed>(status).detail;
    default:
      return "ended";
  }
}

// Final statuses: the loop writes nothing after one of them.
inline bool corp_link_is_final(const CorpLinkStatus& status) {
  return std::holds_alternative<CorpLinkSessionExpired>(status) || std::holds_alternative<CorpLinkFailed>(status) ||
         std::holds_alternative<CorpLinkEnded>(status);
}

}  // namespace vexo::engine::proxy::openconnect
