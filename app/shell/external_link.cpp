/*
 * Checks an address and hands it to a launcher outside the app. Each opener has its own check, one
 * for web addresses and one for messenger proxy links; both end in launch(), which doesn't look at
 * the scheme and answers false when the launcher reports an error or throws a std::exception.
 */
#include "app/shell/external_link.hpp"

#include <exception>

#include "app/common/display_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::shell {

namespace external_link_detail {

bool launch(const QWidget* context, const std::string& text) {
  try {
    // A null context skips the lookup and goes straight to the desktop's launcher.
    if (uikit::UrlLauncher* provided = context != nullptr ? findModel<uikit::UrlLauncher>(context) : nullptr)
      return provided->open(text).has_value();
    uikit::LinuxUrlLauncher desktop;
    return desktop.open(text).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace external_link_detail

bool openExternalLink(const QWidget* context, const QString& address) {
  const auto url = common::isHttpUrl(address);
  if (!url) return false;
  // The parsed address goes on, not the caller's string: blanks around it are gone and special
  // characters are encoded.
  return external_link_detail::launch(context, url->toString(QUrl::FullyEncoded).toStdString());
}

bool openTelegramProxyLink(const QWidget* context, const std::string& link) {
  // The launcher itself also takes web addresses: the scheme is checked here.
  if (!link.starts_with("tg://") || !uikit::check_telegram_proxy_url(link)) return false;
  return external_link_detail::launch(context, link);
}

}  // namespace vexo::app::shell
