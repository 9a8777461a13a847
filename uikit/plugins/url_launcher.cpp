#include "uikit/plugins/url_launcher.hpp"

#include <QDesktopServices>
#include <QUrl>

#include "uikit/method_codec.hpp"

namespace vexo::uikit {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_web_url(std::string_view url) {
  if (!is_valid_utf8(url)) return std::unexpected("the link is not valid UTF-8");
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
  if (auto ok = check_web_url(url); !ok) return ok;
  return launch(std::string(url));
}

std::expected<void, std::string> LinuxUrlLauncher::launch(const std::string& url) {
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
