#include "app/shell/external_link.hpp"

#include <exception>

#include "app/common/display_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::shell {

bool openExternalLink(const QWidget* context, const QString& address) {
  const auto url = common::isHttpUrl(address);
  if (!url) return false;
  const std::string text = url->toString(QUrl::FullyEncoded).toStdString();
  try {
    if (uikit::UrlLauncher* provided = context != nullptr ? findModel<uikit::UrlLauncher>(context) : nullptr)
      return provided->open(text).has_value();
    uikit::LinuxUrlLauncher desktop;
    return desktop.open(text).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vexo::app::shell
