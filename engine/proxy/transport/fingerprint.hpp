#pragma once
// Browser ClientHello fingerprints: the `client-fingerprint` option's names,
// what an IP-literal server name does to them, and the ALPN list a browser
// hello offers per network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/tls13/hello/client_hello.hpp"

namespace vexo::engine::proxy::transport {

// What a `client-fingerprint` name nobody knows leaves: the stock hello,
// or Chrome131 where the chain may be REALITY, whose servers refuse the
// stock hello (IllegalParameter).
enum class UnknownFingerprint : std::uint8_t { kStockHello, kBrowserHello };

// The profile a record's `client-fingerprint` names (none without the
// key), logged with `log` for proxy `proxy_name`: a known name at debug
// level, an unknown one as a warning saying what it falls back to.
std::optional<BrowserFingerprint> resolve_client_fingerprint(const std::optional<std::string>& client_fingerprint,
                                                             UnknownFingerprint unknown, std::string_view proxy_name,
                                                             const log::Logger& log);

// "Chrome131", "Ios26", ... as log texts name the profiles.
std::string_view fingerprint_display_name(BrowserFingerprint fingerprint);

// The option text (blanks around it and ASCII case ignored) to a profile;
// none for an unknown or empty name.
std::optional<BrowserFingerprint> utls_fingerprint_name(std::string_view text);

// `fingerprint` unless the server name (brackets stripped) is an IP
// address: a fingerprinted hello would then carry an empty server_name, so
// the profile is dropped with a warning naming `context`.
std::optional<BrowserFingerprint> effective_fingerprint(std::optional<BrowserFingerprint> fingerprint,
                                                        std::string_view server_name, std::string_view context);

// ["http/1.1"] for "ws" and "httpupgrade"; ["h2", "http/1.1"] otherwise.
std::vector<std::string> fingerprint_alpn(std::optional<std::string_view> network);

// Sets `fingerprint` and `fingerprint_alpn` together (context "a TLS
// client"), or leaves both empty when the profile is dropped or absent.
TlsClientOptions set_client_fingerprint(TlsClientOptions options, std::optional<BrowserFingerprint> fingerprint,
                                        std::vector<std::string> alpn);

// What a QUIC outbound logs about the profile it was asked for; it then
// uses ChromeQuic154 whatever was asked.
void log_quic_fingerprint_choice(BrowserFingerprint fingerprint, std::string_view option_text,
                                 std::string_view context);
// True, with the warning a QUIC outbound logs, when `server_name` (one pair
// of square brackets removed) is an IP address: the browser hello would
// carry an empty server_name, so the standard hello is used instead.
bool drop_quic_fingerprint_for_ip(std::string_view context, std::string_view option_text, std::string_view server_name);

}  // namespace vexo::engine::proxy::transport
