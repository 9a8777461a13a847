#include "engine/proxy/transport/fingerprint.hpp"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::transport {

namespace {

constexpr log::Logger kLog("vexo_wg_core::utls");

// Length of the Unicode white-space character that `text` starts with (as
// UTF-8), or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (text.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool parses_as_ip(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::string text(name);
  std::array<unsigned char, 16> out{};
  return inet_pton(AF_INET, text.c_str(), out.data()) == 1 || inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

struct NameRow {
  std::string_view name;
  BrowserFingerprint fingerprint;
};

constexpr NameRow kNames[] = {
    {"chrome", BrowserFingerprint::Chrome131},
    {"chrome131", BrowserFingerprint::Chrome131},
    {"auto", BrowserFingerprint::Chrome131},
    {"ios", BrowserFingerprint::Ios26},
    {"ios26", BrowserFingerprint::Ios26},
    {"ios_26", BrowserFingerprint::Ios26},
    {"safari", BrowserFingerprint::Ios26},
    {"safari_ios", BrowserFingerprint::Ios26},
    {"safari26", BrowserFingerprint::Ios26},
    {"chrome_ios", BrowserFingerprint::Ios26},
    {"cios", BrowserFingerprint::Ios26},
    {"webkit", BrowserFingerprint::Ios26},
    {"android", BrowserFingerprint::ChromeAndroid149},
    {"chrome_android", BrowserFingerprint::ChromeAndroid149},
    {"android_chrome", BrowserFingerprint::ChromeAndroid149},
    {"chrome_mobile", BrowserFingerprint::ChromeAndroid149},
    {"chromoid", BrowserFingerprint::ChromeAndroid149},
    {"mobile_chrome", BrowserFingerprint::ChromeAndroid149},
    {"chrome149_android", BrowserFingerprint::ChromeAndroid149},
    {"edge", BrowserFingerprint::Edge150},
    {"edge150", BrowserFingerprint::Edge150},
    {"msedge", BrowserFingerprint::Edge150},
    {"edg", BrowserFingerprint::Edge150},
    {"windows_edge", BrowserFingerprint::Edge150},
    {"edge_windows", BrowserFingerprint::Edge150},
    {"microsoft_edge", BrowserFingerprint::Edge150},
    {"firefox", BrowserFingerprint::Firefox152},
    {"ff", BrowserFingerprint::Firefox152},
    {"firefox152", BrowserFingerprint::Firefox152},
    {"mozilla", BrowserFingerprint::Firefox152},
    {"gecko", BrowserFingerprint::Firefox152},
    {"firefox_windows", BrowserFingerprint::Firefox152},
    {"chrome_quic", BrowserFingerprint::ChromeQuic154},
    {"chromequic", BrowserFingerprint::ChromeQuic154},
    {"chrome_h3", BrowserFingerprint::ChromeQuic154},
    {"chrome154_quic", BrowserFingerprint::ChromeQuic154},
    {"chrome_154_quic", BrowserFingerprint::ChromeQuic154},
    {"chrome_quic_154", BrowserFingerprint::ChromeQuic154},
    {"chrome146_quic", BrowserFingerprint::ChromeQuic154},
    {"chrome_146_quic", BrowserFingerprint::ChromeQuic154},
    {"chrome_quic_146", BrowserFingerprint::ChromeQuic154},
    {"chrome-quic", BrowserFingerprint::ChromeQuic154},
    {"quic", BrowserFingerprint::ChromeQuic154},
    {"h3", BrowserFingerprint::ChromeQuic154},
    {"http3", BrowserFingerprint::ChromeQuic154},
    {"chrome_http3", BrowserFingerprint::ChromeQuic154},
};

}  // namespace

std::string_view fingerprint_display_name(BrowserFingerprint fingerprint) {
  switch (fingerprint) {
    case BrowserFingerprint::Chrome131:
      return "Chrome131";
    case BrowserFingerprint::Ios26:
      return "Ios26";
    case BrowserFingerprint::ChromeAndroid149:
      return "ChromeAndroid149";
    case BrowserFingerprint::Edge150:
      return "Edge150";
    case BrowserFingerprint::Firefox152:
      return "Firefox152";
    case BrowserFingerprint::ChromeQuic154:
      return "ChromeQuic154";
  }
  return "Unknown";
}

std::optional<BrowserFingerprint> utls_fingerprint_name(std::string_view text) {
  std::string folded(trim_unicode(text));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kNames) {
    if (row.name == folded) return row.fingerprint;
  }
  return std::nullopt;
}

std::optional<BrowserFingerprint> effective_fingerprint(std::optional<BrowserFingerprint> fingerprint,
                                                        std::string_view server_name, std::string_view context) {
  if (!fingerprint || !parses_as_ip(server_name)) return fingerprint;
  kLog.warn(
      fmt::format("{}: client-fingerprint {} dropped — the TLS server name `{}` is an IP address, and the "
                  "fingerprinted hello would carry an empty server_name that TLS servers refuse "
                  "(decode_error); using the stock OpenSSL hello, which sends no SNI",
                  context, fingerprint_display_name(*fingerprint), server_name));
  return std::nullopt;
}

std::vector<std::string> fingerprint_alpn(std::optional<std::string_view> network) {
  if (network && (*network == "ws" || *network == "httpupgrade")) return {"http/1.1"};
  return {"h2", "http/1.1"};
}

TlsClientOptions set_client_fingerprint(TlsClientOptions options, std::optional<BrowserFingerprint> fingerprint,
                                        std::vector<std::string> alpn) {
  options.fingerprint = effective_fingerprint(fingerprint, options.server_name, "a TLS client");
  if (options.fingerprint) {
    options.fingerprint_alpn = std::move(alpn);
  } else {
    options.fingerprint_alpn.reset();
  }
  return options;
}

void log_quic_fingerprint_choice(BrowserFingerprint fingerprint, std::string_view option_text,
                                 std::string_view context) {
  const auto quic = fingerprint_display_name(BrowserFingerprint::ChromeQuic154);
  switch (fingerprint) {
    case BrowserFingerprint::Chrome131:
    case BrowserFingerprint::ChromeAndroid149:
    case BrowserFingerprint::Edge150:
      kLog.info(fmt::format("{}: client-fingerprint `{}` auto-upgraded to {}, the QUIC hello of the same browser",
                            context, option_text, quic));
      return;
    case BrowserFingerprint::Ios26:
    case BrowserFingerprint::Firefox152:
      kLog.warn(
          fmt::format("{}: client-fingerprint `{}` has no QUIC hello; using {} instead — its TCP hello offers "
                      "TLS 1.2, which QUIC servers refuse with protocol_version, so the outbound could not "
                      "connect",
                      context, option_text, quic));
      return;
    case BrowserFingerprint::ChromeQuic154:
      kLog.debug("{}: client-fingerprint `{}` wired into the QUIC handshake", context, option_text);
      return;
  }
}

bool drop_quic_fingerprint_for_ip(std::string_view context, std::string_view option_text,
                                  std::string_view server_name) {
  std::string_view bare = server_name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(bare), ec);
  if (ec) return false;
  kLog.warn(
      "{}: client-fingerprint {} dropped — the TLS server name `{}` is an IP address, and the fingerprinted hello "
      "would carry an empty server_name that TLS servers refuse (decode_error); using the standard hello, which "
      "sends no server name",
      context, option_text, server_name);
  return true;
}

std::optional<BrowserFingerprint> resolve_client_fingerprint(const std::optional<std::string>& client_fingerprint,
                                                             UnknownFingerprint unknown, std::string_view proxy_name,
                                                             const log::Logger& log) {
  if (!client_fingerprint) return std::nullopt;
  const bool browser = unknown == UnknownFingerprint::kBrowserHello;
  if (auto known = utls_fingerprint_name(*client_fingerprint)) {
    log.debug("client-fingerprint `{}` parsed as {} for proxy {}; wired into the TLS client{}", *client_fingerprint,
              fingerprint_display_name(*known), proxy_name, browser ? " options" : "");
    return known;
  }
  if (!browser) {
    log.warn(fmt::format("unknown client-fingerprint `{}` for proxy {}; using the TLS library's default ClientHello",
                         *client_fingerprint, proxy_name));
    return std::nullopt;
  }
  log.warn(fmt::format(
      "client-fingerprint `{}` for proxy {} is not implemented; using Chrome131 instead of the TLS library's default "
      "ClientHello, since REALITY needs a browser-like ClientHello and refuses the default one with IllegalParameter",
      *client_fingerprint, proxy_name));
  return BrowserFingerprint::Chrome131;
}

}  // namespace vexo::engine::proxy::transport
