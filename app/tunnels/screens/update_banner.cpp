/*
 * Turns the update controller's state into a one-line strip and carries clicks on it back to the
 * controller or the router. A plan is computed first, without touching any widget; the widget then
 * throws away its old box and draws the new plan. The widget draws nothing until it has found the
 * controller through the provider scope, and after that each change signal queues at most one
 * redraw per turn. A finished install is followed in a free coroutine, because the strip or the
 * controller may be gone before it ends.
 */
#include "app/tunnels/screens/update_banner.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/shell/external_link.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/about_texts.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/screens/update_page.hpp"
#include "app/tunnels/screens/update_panel.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

// Hands over the unrounded fraction, so the rounding is left to percentText: 999 of 1000 reads
// 99%, not 100%.
QString updatePercentText(const settings::DownloadProgress& progress, const QString& localeName) {
  return percentText(downloadFraction(progress.received, progress.total), localeName);
}

// The order of the checks is the priority: the outcome of the last install comes before the offer,
// and a running download before the plain notice of a new build. A returned plan with kind none
// means there is nothing to show.
UpdateBannerPlan updateBannerPlan(const settings::UpdateController& c, const texts::AppLocalizations& l) {
  using settings::DownloadPhase;
  UpdateBannerPlan p;
  if (!c.shouldAnnounce()) return p;
  if (c.outcome() == settings::ResumeOutcome::notInstalled) {
    // Filled by position, so the values must follow the field order of UpdateBannerPlan; a field
    // added in the middle of the struct shifts the ones after it. This case needs no offer.
    p = {UpdateBannerKind::notice,
         UpdateBannerTone::warning,
         QStringLiteral("⚠"),
         texts::updateDidntInstall(l),
         texts::downloadFromTheSite(l),
         true,
         std::nullopt,
         UpdateBannerTap::openSite};
    return p;
  }
  // The text names the installed version, so without one this case is passed over and the offer,
  // if there is one, is shown instead.
  if (c.outcome() == settings::ResumeOutcome::updated && c.installedVersion()) {
    p = {UpdateBannerKind::notice,
         UpdateBannerTone::success,
         QStringLiteral("✓"),
         texts::updatedTo(l, c.installedVersion()->version),
         texts::whatsNew(l),
         true,
         std::nullopt,
         UpdateBannerTap::openUpdatePageThenDismiss};
    return p;
  }
  if (!c.offer()) return p;
  const QString version = c.offer()->build.version;
  switch (c.phase()) {
    case DownloadPhase::waiting:
    case DownloadPhase::downloading: {
      // Before any progress has been reported this counts as 0 of 0, which reads 0%.
      const settings::DownloadProgress progress = c.progress().value_or(settings::DownloadProgress{});
      const QString percent = updatePercentText(progress, l.localeName());
      p.kind = UpdateBannerKind::progress;
      p.icon = QStringLiteral("↓");
      p.message = c.phase() == DownloadPhase::waiting ? texts::downloadingWaitingForNetwork(l, version, percent)
                                                      : texts::downloadingAlt2(l, version, percent);
      p.fraction = downloadFraction(progress.received, progress.total);
      return p;
    }
    // No fraction is set here or while installing, and rebuild() then draws a bar that runs
    // without a value.
    case DownloadPhase::verifying:
      p.kind = UpdateBannerKind::progress;
      p.icon = QStringLiteral("↓");
      p.message = texts::checkingTheFile(l);
      return p;
    case DownloadPhase::ready:
      p.kind = UpdateBannerKind::ready;
      p.icon = QStringLiteral("✓");
      p.message = texts::downloadedAndChecked(l, version);
      // Here the action labels a button of its own. The tap keeps its default, so a click
      // elsewhere on the box opens the update page.
      p.action = texts::install(l);
      return p;
    case DownloadPhase::installing:
      p.kind = UpdateBannerKind::progress;
      p.icon = QStringLiteral("↓");
      p.message = texts::installing(l, version);
      return p;
    // A failed download has no look of its own: it falls through to the notice below, whose tap
    // opens the update page.
    case DownloadPhase::none:
    case DownloadPhase::failed:
      break;
  }
  p.kind = UpdateBannerKind::notice;
  p.action = texts::inDetail(l);
  // Tested before the rebuild case, so a critical rebuild of the same version is announced as
  // critical.
  if (c.offer()->critical) {
    p.tone = UpdateBannerTone::warning;
    p.icon = QStringLiteral("⚠");
    p.message = texts::criticalUpdate(l, version);
  } else {
    p.icon = QStringLiteral("⟳");
    p.message = c.offer()->sameVersionRebuild ? texts::newBuildOf(l, version) : texts::newVersion(l, version);
  }
  return p;
}

UpdateBanner::UpdateBanner(QMargins outer, QWidget* parent) : QWidget(parent), outer_(outer) {
  setObjectName(QStringLiteral("update-banner-host"));
  auto* column = new QVBoxLayout(this);
  // The outer margins are only kept for now. Until rebuild() has something to show, an empty
  // layout without margins lets the strip take no height.
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
}

bool UpdateBanner::event(QEvent* event) {
  // Bound once it sits in the tree below the provider scope: a banner
  // with nothing to tell is never shown, so it cannot wait for a show.
  if (!bound_ &&
      (event->type() == QEvent::ParentChange || event->type() == QEvent::Polish || event->type() == QEvent::Show))
    bind();
  return QWidget::event(event);
}

// Called again on later events until a controller is found, since bound_ is set only after that.
// The first rebuild runs at once, as the controller may already hold something to announce before
// its next change.
void UpdateBanner::bind() {
  controller_ = shell::findModel<settings::UpdateController>(this);
  if (!controller_) return;
  bound_ = true;
  connect(controller_, &settings::UpdateController::changed, this,
          [this] { shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuild(); }); });
  rebuild();
}

void UpdateBanner::rebuild() {
  // Cleared before the work starts, so that a change arriving from here on can queue another
  // rebuild.
  rebuildQueued_ = false;
  const auto& l = shell::localizedTexts(this);
  plan_ = controller_ ? updateBannerPlan(*controller_, l) : UpdateBannerPlan{};
  // Deletion is deferred so that a button inside the old box can finish its own click. The pointer
  // is cleared at once, and the mouse handlers ignore the strip while it is null.
  if (box_) box_->deleteLater();
  box_ = nullptr;
  auto* column = static_cast<QVBoxLayout*>(layout());
  if (plan_.kind == UpdateBannerKind::none) {
    column->setContentsMargins(0, 0, 0, 0);
    setFixedHeight(0);
    return;
  }
  // setFixedHeight(0) pins both the minimum and the maximum, so both have to be lifted before a
  // box can have any height.
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  column->setContentsMargins(outer_);
  const auto& c = shell::themeOf(this).colors;
  QColor fg = c.accentPalette.accent, bg = c.accentPalette.accentSoft;
  if (plan_.tone == UpdateBannerTone::warning) fg = c.status.warning, bg = c.status.warningSoft;
  if (plan_.tone == UpdateBannerTone::success) fg = c.status.success, bg = c.status.successSoft;
  const bool notice = plan_.kind == UpdateBannerKind::notice;
  // Tone tints the background of notices only; progress and ready plans sit on the raised surface
  // with a border line instead.
  if (!notice) bg = c.surfaceRaised;

  box_ = new QWidget(this);
  box_->setObjectName(QString::fromLatin1(kUpdateBannerKey));
  box_->setAccessibleName(plan_.message);
  box_->setCursor(Qt::PointingHandCursor);
  box_->setAttribute(Qt::WA_StyledBackground);
  // The id selector keeps the background and border on the box itself; without it the labels and
  // buttons inside would inherit them. HexArgb preserves any transparency of the theme colour.
  box_->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 10px; %3 }")
                          .arg(QString::fromLatin1(kUpdateBannerKey), bg.name(QColor::HexArgb),
                               notice ? QString() : QStringLiteral("border: 1px solid %1;").arg(c.line.name())));
  auto* inner = new QVBoxLayout(box_);
  inner->setContentsMargins(12, 8, 8, 8);
  inner->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  auto* icon = new QLabel(plan_.icon, box_);
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  icon->setStyleSheet(QStringLiteral("color: %1; font-size: 18px;").arg((notice ? fg : c.accentPalette.accent).name()));
  row->addWidget(icon);
  auto* text = new QLabel(box_);
  text->setObjectName(QStringLiteral("update-banner-text"));
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  text->setWordWrap(true);
  if (notice) {
    // Rich text only for the weight of the action; the texts are escaped.
    text->setTextFormat(Qt::RichText);
    text->setText(plan_.message.toHtmlEscaped() + QStringLiteral(" · <b>") + plan_.action.toHtmlEscaped() +
                  QStringLiteral(" ›</b>"));
    text->setStyleSheet(QStringLiteral("color: %1;").arg(fg.name()));
  } else {
    text->setTextFormat(Qt::PlainText);
    text->setText(plan_.message);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(c.textPrimary.name()));
  }
  row->addWidget(text, 1);
  if (plan_.closable) {
    auto* close = new QPushButton(QStringLiteral("✕"), box_);
    close->setObjectName(QString::fromLatin1(kUpdateBannerCloseKey));
    close->setToolTip(texts::close(l).toHtmlEscaped());
    close->setFixedSize(32, 32);
    close->setFlat(true);
    connect(close, &QPushButton::clicked, this, [this] {
      // The controller is held weakly and may have gone since the box was drawn.
      if (controller_) controller_->dismissResumeOutcome();
    });
    row->addWidget(close);
  }
  QPushButton* installButton = nullptr;
  // Created here but placed further down, once the widths of text and button can be compared.
  if (plan_.kind == UpdateBannerKind::ready) {
    installButton = new QPushButton(plan_.action, box_);
    installButton->setObjectName(QString::fromLatin1(kUpdateBannerInstallKey));
    installButton->setProperty("vexoKind", QStringLiteral("filled"));
    connect(installButton, &QPushButton::clicked, this, [this] { install(); });
  }
  inner->addLayout(row);
  if (installButton) {
    // Beside the text while both fit, else under it in line with the text.
    const int textWidth = text->fontMetrics().horizontalAdvance(plan_.message);
    const int buttonWidth = installButton->fontMetrics().horizontalAdvance(plan_.action) + 28;
    // The parent's width is preferred, because the strip itself may not have been laid out yet
    // when it is drawn.
    const int available = (parentWidget() ? parentWidget()->width() : width()) - outer_.left() - outer_.right();
    // With a parent 360 wide and outer margins of 18 on each side, 324 are available and 266
    // remain after the fixed 58. A button measured at 70 then stays beside any message up to 196
    // wide. A short message still reserves 120.
    if (available - 58 - buttonWidth >= std::max(textWidth, 120)) {
      row->addWidget(installButton);
    } else {
      auto* under = new QHBoxLayout;
      under->setContentsMargins(30, 0, 6, 2);
      under->addWidget(installButton);
      under->addStretch(1);
      inner->addLayout(under);
    }
  }
  if (plan_.kind == UpdateBannerKind::progress) {
    auto* bar = new QProgressBar(box_);
    bar->setObjectName(QStringLiteral("update-banner-progress"));
    bar->setTextVisible(false);
    bar->setFixedHeight(3);
    if (plan_.fraction) {
      // Steps of a thousandth move the bar more finely than the whole percent in the text: a
      // fraction of 0.5 sets 500.
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(*plan_.fraction * 1000));
    } else {
      // An empty range makes Qt show a busy indicator.
      bar->setRange(0, 0);
    }
    inner->addWidget(bar);
  }
  column->addWidget(box_);
}

// The whole box is the tap target: its icon and text let the press through.
void UpdateBanner::mousePressEvent(QMouseEvent* event) {
  // Accepting the left press stops it from travelling on to the parent widget. With no box the
  // press is left to the base class.
  if (box_ && event->button() == Qt::LeftButton) event->accept();
  else QWidget::mousePressEvent(event);
}

void UpdateBanner::mouseReleaseEvent(QMouseEvent* event) {
  // Only a release over the box counts, so sliding off before letting go cancels the tap, and the
  // outer margins do not react. The position and the box's geometry are both in the strip's
  // coordinates.
  if (box_ && event->button() == Qt::LeftButton && box_->geometry().contains(event->position().toPoint())) tap();
  QWidget::mouseReleaseEvent(event);
}

void UpdateBanner::tap() {
  shell::Router* router = shell::pageRouter(this);
  switch (plan_.tap) {
    case UpdateBannerTap::openSite: {
      // Only the two-letter language goes into the link: a locale name of "en_US" gives "en".
      const QString link =
          controller_ ? controller_->updatePageLink(shell::localizedTexts(this).localeName().left(2)).toString()
                      : QString();
      // An empty link and a link that fails to open both end in the same message.
      if (!link.isEmpty() && shell::openExternalLink(this, link)) return;
      if (auto* messenger = shell::appScaffoldMessengerKey().currentState()) {
        shell::SnackBar bar;
        bar.text = texts::couldntOpenTheLink(shell::localizedTexts(this));
        messenger->showSnackBar(std::move(bar));
      }
      return;
    }
    case UpdateBannerTap::openUpdatePageThenDismiss:
      // The outcome must outlive the push, since the page reads it to show what was just
      // installed; the helper dismisses it afterwards.
      if (router) (void)openUpdatePageFromNotice(*router, controller_);
      return;
    case UpdateBannerTap::openUpdatePage:
      if (router) (void)router->push(QStringLiteral("/update"));
      return;
  }
}

namespace {

// The guarded pointers are taken by value, so they live in the coroutine's frame and turn null if
// their objects are destroyed while the install is awaited.
bridge::Future<void> installFromBanner(QPointer<UpdateBanner> banner, QPointer<settings::UpdateController> controller,
                                       std::optional<std::string> zaviraId) {
  if (!controller) co_return;
  auto installing = controller->install(std::move(zaviraId));
  co_await installing;
  if (!banner || !controller) co_return;
  // Only a failure leads to the update page, as the strip would show a failed download as an
  // ordinary offer. After a success the user stays where they are.
  if (controller->installFailure() || controller->phase() == settings::DownloadPhase::failed)
    if (shell::Router* router = shell::pageRouter(banner)) (void)router->push(QStringLiteral("/update"));
}

}  // namespace

// Passes on the tunnel that is connecting or connected. In any other phase, or with no tunnel
// controller in scope, the id stays empty and the install starts without one.
void UpdateBanner::install() {
  std::optional<std::string> zaviraId;
  if (auto* active = shell::findModel<ActiveZaviraController>(this)) {
    const auto& phase = active->phase();
    if (std::holds_alternative<PhaseConnecting>(phase) || std::holds_alternative<PhaseConnected>(phase))
      if (auto entry = phaseEntry(phase)) zaviraId = entryId(*entry);
  }
  (void)installFromBanner(this, controller_, std::move(zaviraId));
}

}  // namespace vexo::app::tunnels
