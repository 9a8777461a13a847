/*
 * Turns the state of an update into the panel the user sees, in two steps. A pure function maps
 * the controller's view, the tunnel to reconnect and the kill switch to an ordered list of pieces,
 * and the widget then makes one Qt widget or row for each piece. Button presses come back through
 * a single dispatcher keyed by the button's object name, which calls the controller or the page's
 * actions. The controller's change signal queues a rebuild that replaces all the pieces, so no
 * widget is updated in place. Wording, order and spacing can therefore be changed and tested
 * without a widget.
 */
#include "app/tunnels/screens/update_panel.hpp"

#include <QLabel>
#include <QLocale>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/shell/install_permission_card.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/about_texts.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"

namespace vexo::app::tunnels {

// The result stays within 0 and 1 even when more arrives than was announced: 30 of 24 bytes gives
// 1, 9 of 24 gives 0.375. An unknown size, zero or negative, counts as no progress and avoids the
// division.
double downloadFraction(std::int64_t received, std::int64_t expected) {
  if (expected <= 0) return 0;
  return std::clamp(static_cast<double>(received) / static_cast<double>(expected), 0.0, 1.0);
}

// Rounds down, so 100 appears when the download is complete and not before: 0.375 shows as 37 and
// 0.999 as 99. Values outside 0 to 1 are clamped first.
QString percentText(double fraction, const QString& localeName) {
  // The billionth keeps 0.29 × 100 = 28.999… from showing as 28.
  const int whole = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100 + 1e-9));
  const QLocale locale(localeName);
  // QLocale knows the digits and the sign but not where the sign goes: the
  // languages' own patterns ("%50" in Turkish, "50 %" with a no-break
  // space in German or Russian, a narrow one in French), "50%" elsewhere.
  const QString number = locale.toString(whole);
  const QString sign = locale.percent();
  switch (locale.language()) {
    case QLocale::Turkish:
      return sign + number;
    case QLocale::French:
      return number + QChar(0x202F) + sign;
    case QLocale::German:
    case QLocale::Russian:
    case QLocale::Belarusian:
    case QLocale::Spanish:
    case QLocale::Turkmen:
      return number + QChar(0x00A0) + sign;
    default:
      return number + sign;
  }
}

// Counts 1048576 bytes to the megabyte and keeps one decimal with the locale's separator: 25465824
// bytes give "24.3" in English and "24,3" in German. Negative counts show as zero.
QString megabytesText(std::int64_t bytes, const QString& localeName) {
  return QLocale(localeName).toString(static_cast<double>(std::max<std::int64_t>(bytes, 0)) / 1048576.0, 'f', 1);
}

namespace {

// `gapAfter` is the space in pixels below the piece. Callers often leave it at 0 and set it later
// through `out.back()`, once they know that something follows. `key` matters for buttons, where it
// becomes the object name and selects the action.
UpdatePiece updatePanelLine(UpdatePieceKind kind, QString text, int gapAfter = 0, QString key = {}) {
  UpdatePiece p;
  p.kind = kind;
  p.text = std::move(text);
  p.gapAfter = gapAfter;
  p.key = std::move(key);
  return p;
}

// None means that there is nothing specific to say, and the caller then shows the ordinary install
// choices in place of a warning. Server and network failures share one text, though they remain
// separate kinds.
std::optional<QString> updateFailureText(UpdateFailureKind kind, const texts::AppLocalizations& l) {
  switch (kind) {
    case UpdateFailureKind::damaged:
      return texts::fileDamagedNot(l);
    case UpdateFailureKind::diskFull:
      return texts::notEnoughDisk(l);
    case UpdateFailureKind::signature:
      return texts::fileSignedSomeone(l);
    case UpdateFailureKind::server:
    case UpdateFailureKind::network:
      return texts::siteDidNot(l);
    case UpdateFailureKind::other:
      break;
  }
  return std::nullopt;
}

// The permission panel's retry: the install it held back, with the same
// tunnel to reconnect.
bridge::Future<void> askUpdatePermission(QPointer<settings::UpdateController> controller,
                                         std::optional<std::string> reconnectTunnelId) {
  // The pointer is held by value in the coroutine and becomes null when the controller is
  // destroyed, so a late retry ends here without doing anything.
  if (!controller) co_return;
  auto installing = controller->install(std::move(reconnectTunnelId));
  co_await installing;
}

}  // namespace

// Works from its arguments alone and returns the pieces from top to bottom. A new phase needs a
// case here, or the panel comes out empty.
std::vector<UpdatePiece> updatePanelPieces(const UpdatePanelInput& in, const texts::AppLocalizations& l) {
  using K = UpdatePieceKind;
  const auto& s = in.snapshot;
  const QString version = s.release ? s.release->version : QString();
  const QString loc = l.localeName();
  std::vector<UpdatePiece> out;
  // Nothing under way: the install choices, the automatic update first
  // when the controller can install by itself.
  const auto idle = [&] {
    // Without a release there is nothing to install, so one empty piece stands in the panel and no
    // button is made.
    if (!s.release) {
      out = {updatePanelLine(K::idle, {})};
      return;
    }
    out.clear();
    if (s.canUpdateItself) {
      out.push_back(updatePanelLine(K::filledButton, texts::updateAutomatically(l), 8, kUpdateAgainKey));
      out.push_back(updatePanelLine(K::textButton, texts::downloadFromTheSite(l), 10, kUpdateSiteKey));
      // The kill-switch note belongs to the case with a tunnel: without one no connection drops,
      // and the text just says that the app closes.
      if (!in.tunnel) {
        out.push_back(updatePanelLine(K::text, texts::zaviraClosesAbout(l), 8));
      } else {
        out.push_back(updatePanelLine(K::text, texts::connectionDropsAbout(l, in.tunnel->title), 8));
        if (in.killSwitchOn) out.push_back(updatePanelLine(K::killSwitchBox, texts::killSwitchOff(l), 8));
      }
    } else {
      out.push_back(updatePanelLine(K::filledButton, texts::downloadFromTheSite(l), 8, kUpdateSiteKey));
    }
    out.push_back(updatePanelLine(K::text, texts::siteFileStep(l)));
  };
  switch (s.phase) {
    case UpdatePhase::idle:
      idle();
      break;
    case UpdatePhase::downloading:
    case UpdatePhase::waitingForNetwork: {
      // The size reported by the download wins. Until it is known the release's own size is used,
      // and with neither the expected size is 0 and the bar stays at the start.
      const std::int64_t expected = s.expectedBytes > 0 ? s.expectedBytes : (s.release ? s.release->sizeBytes : 0);
      const double fraction = downloadFraction(s.receivedBytes, expected);
      // Waiting differs from downloading by this one line above the bar. At 9 of 24 MiB it names
      // 37 percent, while the bar keeps the full 0.375.
      if (s.phase == UpdatePhase::waitingForNetwork)
        out.push_back(updatePanelLine(K::warningText,
                                      texts::downloadingWaitingForNetwork(l, version, percentText(fraction, loc)), 8));
      UpdatePiece bar = updatePanelLine(K::progress, {}, 6);
      bar.fraction = fraction;
      out.push_back(bar);
      out.push_back(updatePanelLine(
          K::text, texts::downloadedOfTotalMb(l, megabytesText(s.receivedBytes, loc), megabytesText(expected, loc)),
          14));
      out.push_back(updatePanelLine(K::textButton, texts::cancel(l), 0, kUpdateCancelKey));
      break;
    }
    case UpdatePhase::verifying:
      out.push_back(updatePanelLine(K::indeterminate, {}, 6));
      out.push_back(updatePanelLine(K::text, texts::checkingTheFile(l)));
      break;
    // Which piece comes last depends on several conditions, so each block first sets the gap of
    // whatever is at the end and then appends its own. With a tunnel, the kill switch on, a failed
    // start and a close action, the gaps after the first two lines run 8, 10, 16, 8, 6 and 0.
    case UpdatePhase::ready: {
      out.push_back(updatePanelLine(K::titleText, texts::readyToInstall(l), 4));
      out.push_back(updatePanelLine(K::text, texts::fileCheckedChecksum(l), 12));
      if (!in.tunnel) {
        out.push_back(updatePanelLine(K::text, texts::zaviraClosesAbout(l)));
      } else {
        out.push_back(updatePanelLine(K::text, texts::connectionDropsAbout(l, in.tunnel->title)));
        if (in.killSwitchOn) {
          out.back().gapAfter = 8;
          out.push_back(updatePanelLine(K::killSwitchBox, texts::killSwitchOff(l)));
        }
      }
      const bool notStarted = s.installState == UpdateInstallState::notStarted;
      if (notStarted) {
        out.back().gapAfter = 10;
        out.push_back(updatePanelLine(K::warningBox, texts::couldntStartTheInstaller(l)));
      }
      // The permission card takes the place of the install button, because its retry starts the
      // same install. Showing both would offer the action twice.
      if (s.installState == UpdateInstallState::permissionNeeded) {
        out.back().gapAfter = 12;
        out.push_back(updatePanelLine(K::permissionPanel, {}));
      } else {
        out.back().gapAfter = 16;
        out.push_back(updatePanelLine(K::filledButton, texts::installNow(l), 0, kUpdateInstallKey));
        if (notStarted) {
          out.back().gapAfter = 8;
          out.push_back(updatePanelLine(K::textButton, texts::downloadFromTheSite(l), 0, kUpdateSiteKey));
        }
      }
      if (in.hasClose) {
        out.back().gapAfter = 6;
        out.push_back(updatePanelLine(K::textButton, texts::later(l), 0, kUpdateLaterKey));
      }
      break;
    }
    case UpdatePhase::installing:
      out.push_back(updatePanelLine(K::spinnerText, texts::installing(l, version), 6));
      out.push_back(updatePanelLine(K::text, texts::zaviraClosesOpens(l)));
      break;
    case UpdatePhase::failed: {
      const auto text = updateFailureText(s.failure, l);
      // An unexplained failure looks like the idle state. This path leaves before the "remind me
      // later" button, so that button isn't offered here.
      if (!text) {
        idle();
        break;
      }
      out.push_back(updatePanelLine(K::warningBox, *text, 14));
      // Another automatic attempt is offered where a repeat may succeed: the site, the network or
      // disk space can recover. After a damaged file or a wrong signature the site's download is
      // the one choice left.
      const bool again = s.canUpdateItself &&
                         (s.failure == UpdateFailureKind::server || s.failure == UpdateFailureKind::network ||
                          s.failure == UpdateFailureKind::diskFull);
      if (again) {
        out.push_back(updatePanelLine(K::filledButton, texts::updateAutomatically(l), 8, kUpdateAgainKey));
        out.push_back(updatePanelLine(K::textButton, texts::downloadFromTheSite(l), 0, kUpdateSiteKey));
      } else {
        out.push_back(updatePanelLine(K::filledButton, texts::downloadFromTheSite(l), 0, kUpdateSiteKey));
      }
      if (in.hasRemindLater) {
        out.back().gapAfter = 6;
        out.push_back(updatePanelLine(K::textButton, texts::remindMeLater(l), 0, kUpdateRemindKey));
      }
      out.back().gapAfter = 8;
      out.push_back(updatePanelLine(K::text, texts::siteFileStep(l)));
      break;
    }
  }
  return out;
}

UpdatePanel::UpdatePanel(settings::UpdateController* controller, std::optional<ReconnectTunnel> tunnel,
                         bool killSwitchOn, UpdatePanelActions actions, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      tunnel_(std::move(tunnel)),
      killSwitchOn_(killSwitchOn),
      actions_(std::move(actions)) {
  // The layout has to be installed before the first `rebuild()`, which fetches it back through
  // `layout()`. The panel is thus complete when the constructor returns, without waiting for a
  // change signal.
  setObjectName(QStringLiteral("update-panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  rebuild();
  if (controller_) {
    // Several changes within one turn of the event loop lead to one rebuild, tracked by
    // `rebuildQueued_`. With the panel as context object, Qt drops the connection when the panel
    // is destroyed.
    connect(controller_, &settings::UpdateController::changed, this,
            [this] { shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuild(); }); });
  }
}

// An unknown key does nothing, and so does a key whose controller or action is absent. The futures
// of install and download are dropped on purpose: their progress comes back through the `changed`
// signal.
void UpdatePanel::press(const QString& key) {
  if (key == QLatin1String(kUpdateCancelKey)) {
    if (controller_) controller_->cancelDownload();
  } else if (key == QLatin1String(kUpdateInstallKey)) {
    if (controller_) (void)controller_->install(tunnel_ ? std::optional<std::string>(tunnel_->id) : std::nullopt);
  } else if (key == QLatin1String(kUpdateSiteKey)) {
    if (actions_.openReleasePage) actions_.openReleasePage();
  } else if (key == QLatin1String(kUpdateLaterKey)) {
    if (actions_.close) actions_.close();
  } else if (key == QLatin1String(kUpdateAgainKey)) {
    if (controller_) (void)controller_->startDownload();
  } else if (key == QLatin1String(kUpdateRemindKey)) {
    if (actions_.remindLater) actions_.remindLater();
  }
}

void UpdatePanel::rebuild() {
  // Cleared first, so that a change arriving while the pieces are being built can queue the next
  // rebuild.
  rebuildQueued_ = false;
  const auto& l = shell::localizedTexts(this);
  UpdatePanelInput in;
  // Without a controller the view keeps its default values.
  if (controller_) in.snapshot = updateViewOf(*controller_);
  in.tunnel = tunnel_;
  in.killSwitchOn = killSwitchOn_;
  in.hasClose = static_cast<bool>(actions_.close);
  in.hasRemindLater = static_cast<bool>(actions_.remindLater);
  pieces_ = updatePanelPieces(in, l);

  auto* column = static_cast<QVBoxLayout*>(layout());
  // `takeAt` hands the item over, so it is deleted here, and spacers have no widget. The widgets
  // go with `deleteLater`, since one of them may still be delivering its signal. Until the event
  // loop runs they remain children of the panel and can still be found by name.
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  const auto& colors = shell::themeOf(this).colors;
  // An invalid background, the default, colours the text alone. With a valid one the same call
  // draws the whole box, and `line` is its border. Colours are written with alpha, which a plain
  // `name()` would lose.
  const auto styled = [](QWidget* w, const QColor& fg, const QColor& bg = {}, const QColor& line = {}) {
    QString sheet = QStringLiteral("color: %1;").arg(fg.name(QColor::HexArgb));
    if (bg.isValid())
      sheet += QStringLiteral("background: %1; border: 1px solid %2; border-radius: 10px; padding: 12px 14px;")
                   .arg(bg.name(QColor::HexArgb), line.name(QColor::HexArgb));
    w->setStyleSheet(sheet);
  };
  for (const UpdatePiece& p : pieces_) {
    QWidget* w = nullptr;
    switch (p.kind) {
      case UpdatePieceKind::idle:
        w = new QWidget(this);
        w->setObjectName(QStringLiteral("update-panel-idle"));
        break;
      case UpdatePieceKind::text:
      case UpdatePieceKind::warningText:
      case UpdatePieceKind::titleText:
      case UpdatePieceKind::spinnerText: {
        auto* label = new QLabel(p.text, this);
        // Tunnel titles and version strings end up in these texts. With Qt's automatic detection,
        // tags in them would be rendered as markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        if (p.kind == UpdatePieceKind::warningText) styled(label, colors.status.warning);
        else if (p.kind == UpdatePieceKind::titleText) {
          QFont f = label->font();
          f.setPointSizeF(f.pointSizeF() * 1.25);
          f.setWeight(QFont::DemiBold);
          label->setFont(f);
          styled(label, colors.textPrimary);
        } else {
          styled(label, colors.textSecondary);
        }
        if (p.kind == UpdatePieceKind::spinnerText) {
          auto* row = new QWidget(this);
          auto* line = new QHBoxLayout(row);
          line->setContentsMargins(0, 0, 0, 0);
          line->setSpacing(12);
          auto* spin = new QProgressBar(row);
          // Equal minimum and maximum make Qt show a busy indicator, as no share of the work is
          // known.
          spin->setRange(0, 0);
          spin->setTextVisible(false);
          spin->setFixedSize(18, 18);
          line->addWidget(spin);
          label->setParent(row);
          line->addWidget(label, 1);
          w = row;
        } else {
          w = label;
        }
        break;
      }
      case UpdatePieceKind::progress:
      case UpdatePieceKind::indeterminate: {
        auto* bar = new QProgressBar(this);
        bar->setObjectName(QStringLiteral("update-progress"));
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        if (p.kind == UpdatePieceKind::indeterminate) bar->setRange(0, 0);
        else {
          // A thousand steps move more finely than the percent text: 0.375 puts the bar at 375
          // while the text says 37.
          bar->setRange(0, 1000);
          bar->setValue(static_cast<int>(std::lround(p.fraction * 1000)));
        }
        w = bar;
        break;
      }
      case UpdatePieceKind::warningBox:
      case UpdatePieceKind::killSwitchBox: {
        auto* label = new QLabel(
            p.kind == UpdatePieceKind::killSwitchBox ? QStringLiteral("\U0001F6E1 ") + p.text : p.text, this);
        label->setObjectName(p.kind == UpdatePieceKind::killSwitchBox ? QStringLiteral("update-kill-switch-warning")
                                                                      : QStringLiteral("update-warning"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        styled(label, colors.status.warning, colors.status.warningSoft, colors.status.warningMid);
        w = label;
        break;
      }
      case UpdatePieceKind::permissionPanel: {
        // The retry captures the guarded controller and the tunnel id by value and not the panel,
        // so an install that is still waiting doesn't depend on a panel that a rebuild or a closed
        // page has removed.
        QPointer<settings::UpdateController> c(controller_);
        std::optional<std::string> reconnect = tunnel_ ? std::optional<std::string>(tunnel_->id) : std::nullopt;
        auto* card = new shell::InstallPermissionCard([c, reconnect] { return askUpdatePermission(c, reconnect); },
                                                      [this] { press(QString::fromLatin1(kUpdateSiteKey)); }, this,
                                                      this);
        card->setObjectName(QStringLiteral("update-permission-panel"));
        w = card;
        break;
      }
      case UpdatePieceKind::filledButton:
      case UpdatePieceKind::textButton: {
        auto* button = new QPushButton(p.text, this);
        button->setObjectName(p.key);
        button->setProperty("vexoKind", p.kind == UpdatePieceKind::filledButton ? QStringLiteral("filled")
                                                                                : QStringLiteral("text"));
        // Copied because `p` refers to an element of `pieces_`, which the next rebuild replaces,
        // while the old button may exist a little longer.
        const QString key = p.key;
        connect(button, &QPushButton::clicked, this, [this, key] { press(key); });
        w = button;
        break;
      }
    }
    // Every kind handled above sets `w`. A new kind needs its own case, or a null widget would be
    // passed to the layout.
    column->addWidget(w);
    if (p.gapAfter > 0) column->addSpacing(p.gapAfter);
  }
}

}  // namespace vexo::app::tunnels
