#pragma once
// The messenger proxy link as the API passes it, for every answer that
// carries one (the link check and the subscription fetch).

#include "core/bridge/types_checks.hpp"
#include "core/zavira_url_parser/telegram_link.hpp"

namespace vexo::core::api {

// The reader's link with its secret read back out of the canonical link:
// the MTProto "secret", or the SOCKS "pass" (empty without one).
bridge::TelegramProxyLink telegram_proxy_record(const zavira_url_parser::TelegramProxyLink& link);

}  // namespace vexo::core::api
