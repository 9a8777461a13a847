#pragma once
// Opens an address in the user's browser. Only an absolute http or https
// address is opened (`common::isHttpUrl`): anything else, a local file or a
// program's scheme among them, is refused before the platform sees it.
//
// The launcher is the provider tree's `uikit::UrlLauncher` above `context`
// when there is one (tests put a fake there), else the desktop's own.

#include <QString>

#include <string>

class QWidget;

namespace vexo::app::shell {

// True when the address was handed to the browser.
bool openExternalLink(const QWidget* context, const QString& address);

// Hands a messenger proxy link to the messenger: only the canonical
// "tg://proxy?..." or "tg://socks?..." form that the core rebuilds from
// checked values (`uikit::check_telegram_proxy_url`), scheme exactly "tg".
// A web address or any other scheme is refused here, so this is no second
// way to open what openExternalLink refuses. True when it was handed on.
bool openTelegramProxyLink(const QWidget* context, const std::string& link);

}  // namespace vexo::app::shell
