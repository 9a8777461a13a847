/*
 * Builds the about section on its first show and keeps it for later ones, because the texts it
 * needs are looked up through the widget's place in the tree.
 */
#include "app/settings/screens/about_settings_page.hpp"

#include <utility>

#include <QShowEvent>
#include <QVBoxLayout>

#include "app/settings/screens/about_screen.hpp"
#include "app/settings/screens/settings_navigation.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/texts/about_texts.hpp"
#include "app/texts/connections_texts.hpp"

namespace vexo::app::settings {

AboutSettingsPage::AboutSettingsPage(QWidget* parent, shell::LogSink log) : QWidget(parent), log_(std::move(log)) {
  setObjectName(QStringLiteral("about-settings-page"));
  (new QVBoxLayout(this))->setContentsMargins(0, 0, 0, 0);
}

void AboutSettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (page_ != nullptr) return;
  const auto& t = shell::localizedTexts(this);
  about_ = new AboutScreen({}, nullptr, log_);
  page_ = new SettingsSectionPage(SettingsSection::about, texts::about(t), texts::versionSupportedProtocols(t), about_,
                                  this);
  layout()->addWidget(page_);
  // The parent is already visible here, and a child created after that starts hidden until it is
  // shown.
  page_->show();
}

}  // namespace vexo::app::settings
