// libFuzzer target: the Telegram proxy link reader over arbitrary bytes.
// Besides crashes it checks what every caller relies on: a refusal is one
// of the fixed texts, a link has a port in range, a valid UTF-8 name of at
// most 100 characters and a canonical link that reads back to itself.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/utf8.hpp"
#include "core/zavira_url_parser/telegram_link.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::zavira_url_parser;
using vexo::engine::fuzz_support::check;

constexpr std::array<std::string_view, 8> kRefusals = {"no server", "bad server", "no port",  "bad port",
                                                       "no secret", "bad secret", "bad user", "bad pass"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_telegram_proxy_link_text(text);
  const auto got = parse_telegram_proxy(text);
  if (!got) {
    check(std::find(kRefusals.begin(), kRefusals.end(), got.error()) != kRefusals.end());
    return 0;
  }
  if (!got->has_value()) return 0;
  const TelegramProxyLink& link = **got;
  check(link.port != 0);
  check(!link.server.empty() && link.server.size() <= 253);
  check(!link.name.empty() && vexo::encoding::is_valid_utf8(link.name));
  // A fragment name is cut to 100 characters; the default "server:port" is not.
  // Appended, not ":" + temporary: that trips GCC 12's -O3 -Wrestrict.
  std::string default_tail(":");
  default_tail += std::to_string(link.port);
  check(vexo::encoding::utf8_length(link.name) <= 100 || link.name.ends_with(default_tail));
  check(link.link.starts_with(link.kind == TelegramProxyKind::socks ? "tg://socks?server=" : "tg://proxy?server="));
  const auto again = parse_telegram_proxy(link.link);
  check(again.has_value() && again->has_value());
  const TelegramProxyLink& back = **again;
  check(back.kind == link.kind && back.server == link.server && back.port == link.port && back.link == link.link);
  return 0;
}
