/*
 * Chooses, whenever the page is shown or resized while visible, between the factory's menu on a
 * compact layout and a queued jump to the general section on a wide one. Both event handlers end
 * in relayout(), which acts only when the kind of layout changes. The jump runs after the next
 * frame and looks at the page's state again there.
 */
#include "app/diagnostics/cards/settings_entry_page.hpp"

#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

#include "app/common/text_styles.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"

namespace vexo::app::diagnostics::cards {

SettingsEntryPage::SettingsEntryPage(MenuPageFactory compactMenu, QWidget* parent)
    : QWidget(parent), compactMenu_(std::move(compactMenu)) {
  setObjectName(QStringLiteral("settings-entry-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
}

void SettingsEntryPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
}

void SettingsEntryPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isVisible()) relayout();
}

void SettingsEntryPage::relayout() {
  const bool compact = common::useCompactLayout(this);
  // Without decided_, a page first shown wide would match the initial false of compact_ and never
  // queue the jump.
  if (decided_ && compact == compact_) return;
  decided_ = true;
  compact_ = compact;
  if (compact_) {
    if (menu_ == nullptr && compactMenu_) {
      menu_ = compactMenu_();
      if (menu_ != nullptr) layout()->addWidget(menu_);
    }
    if (menu_ != nullptr) menu_->show();
    return;
  }
  if (menu_ != nullptr) menu_->hide();
  openGeneralAfterFrame();
}

void SettingsEntryPage::openGeneralAfterFrame() {
  if (openedGeneral_ || openQueued_) return;
  openQueued_ = true;
  QPointer<SettingsEntryPage> self(this);
  shell::afterNextFrame([self] {
    if (!self) return;
    // Cleared before the checks, so a jump dropped here can be queued again when the layout next
    // turns from compact to wide.
    self->openQueued_ = false;
    // Only while still wide and still the page on show: a page left or
    // turned compact meanwhile stays as it is.
    if (self->compact_ || self->openedGeneral_ || !self->isVisible()) return;
    shell::Router* router = shell::pageRouter(self);
    if (router == nullptr) return;
    self->openedGeneral_ = true;
    router->go(QString::fromLatin1(kGeneralSettingsLocation));
  });
}

}  // namespace vexo::app::diagnostics::cards
