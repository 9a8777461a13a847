#pragma once
// Proxy links of the Telegram messenger: an MTProto proxy with a secret
// ("tg://proxy?server=…&port=…&secret=…", also as a t.me web link) or a
// SOCKS5 proxy with an optional user and password ("tg://socks?…"). They
// are not tunnels of ours; they are recognised so that the UI can hand them
// to the messenger or keep them beside a subscription, always in one
// canonical "tg://" form rebuilt from the checked values.
//
// The canonical link carries the secret or password (the messenger needs
// it); nothing here logs, and callers must not log `link` either.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/hex.hpp"

#include "core/records/wg_error.hpp"

namespace vexo::core::zavira_url_parser {

// The values are the bridge tags.
enum class TelegramProxyKind : std::uint8_t {
  mtproto = 0,  // route word "proxy"
  socks = 1,    // route word "socks"
};

// Fields in the order the bridge writes them.
struct TelegramProxyLink {
  TelegramProxyKind kind = TelegramProxyKind::mtproto;
  std::string server;      // as decoded; only [A-Za-z0-9.:_\[\]-], at most 253 bytes
  std::uint16_t port = 0;  // 1..65535
  std::string name;        // the cleaned fragment or "server:port"; at most 100 characters
  std::string link;        // the canonical "tg://" link

  bool operator==(const TelegramProxyLink&) const = default;
};

// Outcome of reading one text: a refusal (one of "no server", "bad server",
// "no port", "bad port", "no secret", "bad secret", "bad user",
// "bad pass"; static texts, so the view never dangles), not a Telegram proxy
// link (nullopt, no fault), or the link.
using TelegramProxyParse = std::expected<std::optional<TelegramProxyLink>, std::string_view>;

// Recognises one link in `text` (trimmed first). Any text may come in.
TelegramProxyParse parse_telegram_proxy(std::string_view text);

// The core API's entry: the trimmed text, not a link when it holds a line
// feed or carriage return (one link, not a list), otherwise as
// parse_telegram_proxy with a refusal as ProtocolUrlParse carrying its text.
std::expected<std::optional<TelegramProxyLink>, records::WgError> parse_telegram_proxy_link_text(std::string_view text);

// ---- Helpers of the link's query, public for the tests and the fuzzer ----

// The value of parameter `name` in `query` ("a=1&b=2", without "?" and
// "#"): the first piece with "=" whose name equals `name` in any ASCII case,
// "%XX" decoded (any other "%" stays, "+" stays) and trimmed. A blank value
// is absent, and a later piece of the same name is not looked at.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// `text` as a query value (the shared URL-component encoder).
using encoding::percent_encode;

}  // namespace vexo::core::zavira_url_parser
