/*
 * Decides by text checks which links may be opened, then hands them to the desktop through Qt.
 * UrlLauncher::open() is the gate: a link must pass the strict Telegram proxy form or the looser
 * web form before the virtual launch() sees it. LinuxUrlLauncher parses the link with Qt and
 * checks its scheme once more; the fake only records it.
 */
#include "uikit/plugins/url_launcher.hpp"

#include <QDesktopServices>
#include <QUrl>

#include "uikit/method_codec.hpp"

namespace vexo::uikit {
namespace {

// Only a is folded to lower case, so b must be given in lower case. Letters outside ASCII are
// compared as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One percent-encoded value, as the core's encoder writes it.
bool is_encoded_value(std::string_view v) {
  if (v.empty()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) continue;
    // A "%" needs two hex digits after it: "%41" passes, while "%4" fails because i + 2 reaches
    // the size 2.
    if (c != '%' || i + 2 >= v.size() || !is_hex_digit(v[i + 1]) || !is_hex_digit(v[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool is_port(std::string_view v) {
  // At most five digits keeps n within 99999, so the sum cannot overflow. Refusing a leading zero
  // also rules out port 0.
  if (v.empty() || v.size() > 5 || v.front() == '0') return false;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // 65535 passes and 65536 does not.
  return n <= 65535;
}

// Takes "name=value" off the front of `rest` (up to the next "&").
bool take_param(std::string_view& rest, std::string_view name, std::string_view& value) {
  // The "=" must follow the name directly, so "server2=x" is not taken for "server". On a mismatch
  // rest stays untouched.
  if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != '=') return false;
  rest.remove_prefix(name.size() + 1);
  const auto amp = rest.find('&');
  // Without an "&" the count is npos and the value runs to the end. From "server=a&port=1" this
  // takes "a" and leaves "port=1".
  value = rest.substr(0, amp);
  rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
  return true;
}

}  // namespace

std::expected<void, std::string> check_telegram_proxy_url(std::string_view url) {
  const bool socks = url.starts_with("tg://socks?");
  if (!socks && !url.starts_with("tg://proxy?")) return std::unexpected("not a canonical Telegram proxy link");
  // Both accepted prefixes are 11 characters long.
  std::string_view rest = url.substr(11);
  std::string_view server, port, value;
  if (!take_param(rest, "server", server) || !is_encoded_value(server) || !take_param(rest, "port", port) ||
      !is_port(port)) {
    return std::unexpected("not a canonical Telegram proxy link");
  }
  if (!socks) {
    // The secret must be the last parameter; anything left after it refuses the link.
    if (!take_param(rest, "secret", value) || !is_encoded_value(value) || !rest.empty())
      return std::unexpected("not a canonical Telegram proxy link");
    return {};
  }
  for (std::string_view name : {"user", "pass"}) {
    if (rest.empty()) break;
    // An absent name is skipped, so "pass" may come without "user". The fixed order means that
    // "user" after "pass", or a repeated name, is left in rest and refused below.
    if (!rest.starts_with(name)) continue;
    if (!take_param(rest, name, value) || !is_encoded_value(value))
      return std::unexpected("not a canonical Telegram proxy link");
  }
  if (!rest.empty()) return std::unexpected("not a canonical Telegram proxy link");
  return {};
}

std::expected<void, std::string> check_web_url(std::string_view url) {
  // Qt reads the string as UTF-8 in launch() and would replace bad bytes, so the link opened would
  // differ from the one checked here.
  if (!is_valid_utf8(url)) return std::unexpected("the link is not valid UTF-8");
  // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::unexpected("the link contains spaces or control characters");
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected("the link has no scheme");
  auto scheme = url.substr(0, colon);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    return std::unexpected("only http and https links are opened");
  }
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("the link has no host");
  rest.remove_prefix(2);
  auto host_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, host_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return std::unexpected("the link has no host");
  return {};
}

std::expected<void, std::string> UrlLauncher::open(std::string_view url) {
  if (check_telegram_proxy_url(url)) return launch(std::string(url));
  // A malformed tg link ends up here too and gets the web check's reason, that only http and https
  // are opened.
  if (auto ok = check_web_url(url); !ok) return ok;
  return launch(std::string(url));
}

std::expected<void, std::string> LinuxUrlLauncher::launch(const std::string& url) {
  // launch() gets only the string, so the check is repeated to choose how Qt parses it.
  if (check_telegram_proxy_url(url)) {
    // Handed over exactly as checked: Qt's parsing must not re-encode it.
    const QUrl link = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
    if (!link.isValid() || link.scheme() != QLatin1String("tg")) return std::unexpected("the link is malformed");
    if (!QDesktopServices::openUrl(link)) return std::unexpected("no program could open the link");
    return {};
  }
  QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid()) return std::unexpected("the link is malformed");
  // Checked again after Qt's parsing so the scheme that is launched is the one allowed.
  auto scheme = parsed.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    return std::unexpected("only http and https links are opened");
  }
  if (!QDesktopServices::openUrl(parsed)) return std::unexpected("no program could open the link");
  return {};
}

std::expected<void, std::string> FakeUrlLauncher::launch(const std::string& url) {
  if (fail) return std::unexpected("fake launch failure");
  opened.push_back(url);
  return {};
}

}  // namespace vexo::uikit
