/*
 * Shows the about page: name, version, protocols, licence texts and, if the scope has an
 * UpdateController, a live update line. The constructor just fills in default callbacks; the first
 * show finds the scope, picks the clock and controller and builds the widgets once. The version
 * arrives through a future that fills its label and is used again by the licence link, while the
 * update line is redrawn on each signal from the controller. Repeated taps on the version open the
 * diagnostics dialog, with the clock clearing the count after a pause. Callbacks that may run late
 * hold a QPointer to the page and do nothing once it is gone.
 */
#include "app/settings/screens/about_screen.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/import/import_recognition.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/brand_title.hpp"
#include "app/shell/diagnostics_dialog.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/about_texts.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/common/wrap_row_layout.hpp"

namespace vexo::app::settings {

// The page makes one chip per name in this order. The names are literals and do not come from the
// text catalogue.
QStringList supportedProtocolNames() {
  return {QStringLiteral("WireGuard"), QStringLiteral("AmneziaWG"), QStringLiteral("VLESS"),
          QStringLiteral("VMess"),     QStringLiteral("Trojan"),    QStringLiteral("Shadowsocks"),
          QStringLiteral("Hysteria2"), QStringLiteral("TUIC"),      QStringLiteral("clash routing")};
}

// Returns a future that is already settled, as a failure when there is no version text; the page
// shows that as an unknown version. With version "A" and label "A.7" the text is "A (build 7)";
// without a label it is just "A".
bridge::Future<QString> packageVersionText() {
  const imports::AppVersionInfo& info = imports::appVersionInfo();
  if (info.versionText.isEmpty())
    return bridge::Future<QString>::failure(std::make_exception_ptr(std::runtime_error("no package version")));
  // The build label is the version with the build number after it.
  QString build = info.buildLabel.value_or(QString());
  // The dot belongs to the test, so a label that merely begins with the same characters is not
  // cut. A label without the prefix is used whole.
  if (build.startsWith(info.versionText + QLatin1Char('.'))) build = build.mid(info.versionText.size() + 1);
  QString text = info.versionText;
  if (!build.isEmpty()) text += QStringLiteral(" (build ") + build + QLatin1Char(')');
  return shell::readyFuture(std::move(text));
}

namespace about_screen_detail {

// A label that reports taps.
class TapLabel final : public QLabel {
 public:
  explicit TapLabel(std::function<void()> onTap) : onTap_(std::move(onTap)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release outside the label does not count, so a press can be called off by dragging away.
    // An empty callback is allowed and ignored.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
    QLabel::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> onTap_;
};

// A list row: icon, title, chevron; the whole row is the tap target.
class LinkRow final : public QPushButton {
 public:
  LinkRow(const QString& key, const QString& icon, const QString& title) {
    setObjectName(key);
    setProperty("vexoKind", QStringLiteral("text"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(14);
    auto* glyph = new QLabel(icon);
    glyph->setTextFormat(Qt::PlainText);
    row->addWidget(glyph);
    title_ = new QLabel(title);
    title_->setObjectName(key + QStringLiteral("-title"));
    title_->setTextFormat(Qt::PlainText);
    row->addWidget(title_, 1);
    auto* chevron = new QLabel(QStringLiteral("›"));
    chevron->setTextFormat(Qt::PlainText);
    row->addWidget(chevron);
    setMinimumHeight(48);
  }
  // A push button works out its size from its own text and icon, and this one has neither, so the
  // width has to come from the layout. The height matches the minimum set in the constructor.
  QSize sizeHint() const override { return {layout()->sizeHint().width(), 48}; }

 private:
  QLabel* title_ = nullptr;
};

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, const QString& name = {}) {
  auto* label = new QLabel(text);
  if (!name.isEmpty()) label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  // Long texts must wrap, because the page's scroll area has its horizontal bar switched off.
  label->setWordWrap(true);
  label->setFont(font);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
  return label;
}

void openQtLicences(QWidget* from, const QString& version) {
  // Qt's own page of the toolkit and its licence, titled with our version.
  QMessageBox::aboutQt(from, QStringLiteral("Vexo Zavira ") + version);
}

}  // namespace about_screen_detail

namespace asd = about_screen_detail;

AboutScreen::AboutScreen(AboutScreenOptions options, QWidget* parent, shell::LogSink log)
    : QWidget(parent), options_(std::move(options)), log_(std::move(log)) {
  setObjectName(QStringLiteral("about-screen"));
  // An option left empty gets its default here, so later code can call these three callbacks
  // without testing them. The clock is left for bind(), since it may come from a scope that is not
  // reachable yet.
  if (!options_.versionText) options_.versionText = &packageVersionText;
  if (!options_.openLicences) options_.openLicences = &asd::openQtLicences;
  if (!options_.openDiagnostics)
    options_.openDiagnostics = [](QWidget* from) -> bridge::Future<void> {
      // The dialog's result is dropped; the caller learns just that the opening ended or failed.
      auto opening = shell::openDiagnosticsDialogFrom(from);
      (void)co_await opening;
    };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
}

// The clock may be shared and outlive the page, so a pending reset is taken off it here.
AboutScreen::~AboutScreen() {
  if (tapReset_ && options_.clock) options_.clock->cancel(*tapReset_);
}

void AboutScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  bind();
}

// Runs from the first show and not the constructor, because scope, theme and texts are looked up
// through the parents. Later shows return at the flag, so the widgets are not built twice. A clock
// given in the options wins over the scope's, and the system clock comes last.
void AboutScreen::bind() {
  if (bound_) return;
  bound_ = true;
  const shell::ProviderScope* scope = shell::scopeOf(this);
  if (!options_.clock && scope) options_.clock = scope->share<common::Clock>();
  if (!options_.clock) options_.clock = common::systemClock();
  if (scope) {
    // The shared pointer ends with this block, so the page does not keep the controller alive.
    // That is why later uses test controller_ first.
    if (auto controller = scope->share<UpdateController>()) controller_ = controller.get();
  }
  // Comes before the connection, so that the widgets the change handler redraws are in place;
  // build() draws the first state itself.
  build();
  if (controller_) connect(controller_.data(), &UpdateController::changed, this, [this] { refreshUpdateBlock(); });
}

std::optional<QString> AboutScreen::versionText() const { return versionValue_; }

void AboutScreen::build() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("about-content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 24, 16, 24);
  column->setSpacing(0);

  auto* mark = new shell::BrandMark(72);
  mark->setObjectName(QStringLiteral("about-mark"));
  column->addWidget(mark, 0, Qt::AlignHCenter);
  column->addSpacing(12);
  auto* name = asd::plainLabel(QStringLiteral("Vexo Zavira"), theme.text.titleLarge.font(), theme.colors.textPrimary,
                               QStringLiteral("about-name"));
  name->setAlignment(Qt::AlignHCenter);
  column->addWidget(name);
  column->addSpacing(4);
  // Captured by the callbacks below in place of a bare pointer, which would dangle if one ran
  // after the page was destroyed.
  QPointer<AboutScreen> self(this);
  auto* version = new asd::TapLabel([self] {
    if (self) self->tapVersion();
  });
  version->setObjectName(QStringLiteral("about-version"));
  version->setTextFormat(Qt::PlainText);
  version->setAlignment(Qt::AlignHCenter);
  version->setFont(theme.text.bodyMedium.font());
  QPalette muted = version->palette();
  muted.setColor(QPalette::WindowText, theme.colors.textSecondary);
  version->setPalette(muted);
  versionLine_ = version;
  column->addWidget(version);

  // Without a controller the block is left out and status_ stays null, which refreshUpdateBlock()
  // takes as its sign to return.
  if (controller_) {
    updateBlock_ = new QWidget;
    updateBlock_->setObjectName(QStringLiteral("about-update"));
    auto* block = new QVBoxLayout(updateBlock_);
    block->setContentsMargins(0, 12, 0, 0);
    block->setSpacing(12);
    check_ = new QPushButton(texts::checkForUpdates(l));
    check_->setObjectName(QStringLiteral("about-check"));
    check_->setProperty("vexoKind", QStringLiteral("outlined"));
    connect(check_, &QPushButton::clicked, this, [self] {
      if (self && self->controller_) (void)self->controller_->checkOnRequest();
    });
    block->addWidget(check_, 0, Qt::AlignHCenter);
    status_ = new asd::TapLabel([self] {
      // Asks the controller at the moment of the tap, so a line such as "checking" with no offer
      // behind it does nothing when tapped.
      if (!self || !self->controller_ || !self->controller_->offer()) return;
      if (shell::Router* router = shell::pageRouter(self.data())) (void)router->push(QStringLiteral("/update"));
    });
    status_->setObjectName(QStringLiteral("about-update-status"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignHCenter);
    block->addWidget(status_);
    column->addWidget(updateBlock_);
  }

  column->addSpacing(24);
  QFont headingFont = theme.text.titleSmall.font();
  column->addWidget(asd::plainLabel(texts::supportedProtocols(l), headingFont, theme.colors.textPrimary,
                                    QStringLiteral("about-protocols-heading")));
  column->addSpacing(8);
  auto* chips = new QWidget;
  chips->setObjectName(QStringLiteral("about-protocols"));
  auto* flow = new common::WrapRowLayout(6, chips);
  for (const QString& protocol : supportedProtocolNames()) {
    auto* chip = new QLabel(protocol);
    chip->setObjectName(QStringLiteral("about-protocol"));
    chip->setTextFormat(Qt::PlainText);
    chip->setContentsMargins(10, 4, 10, 4);
    chip->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; border-radius: 8px; color: %2; }")
                            .arg(theme.colors.line.name(QColor::HexArgb), theme.colors.textSecondary.name()));
    flow->addWidget(chip);
  }
  column->addWidget(chips);

  column->addSpacing(24);
  column->addWidget(asd::plainLabel(texts::license(l), headingFont, theme.colors.textPrimary,
                                    QStringLiteral("about-license-heading")));
  column->addSpacing(4);
  column->addWidget(asd::plainLabel(texts::copyrightNotice(l), theme.text.bodyMedium.font(), theme.colors.textSecondary,
                                    QStringLiteral("about-license")));
  // The gap and the text are skipped together, so no double space is left when the disclaimer is
  // not shown.
  if (!shell::regionBlocksCorporate()) {
    column->addSpacing(8);
    column->addWidget(asd::plainLabel(texts::notAffiliatedEndorsed(l), theme.text.bodySmall.font(),
                                      theme.colors.textSecondary, QStringLiteral("about-disclaimer")));
  }
  column->addSpacing(8);
  auto* terms = new asd::LinkRow(QStringLiteral("about-terms"), QStringLiteral("⚖"), texts::termsOfUse(l));
  connect(terms, &QPushButton::clicked, this, [self] {
    if (!self) return;
    if (shell::Router* router = shell::pageRouter(self.data())) (void)router->push(QStringLiteral("/terms"));
  });
  column->addWidget(terms);
  auto* licences = new asd::LinkRow(QStringLiteral("about-licenses"), QStringLiteral("▤"),
                                    texts::thirdPartyLicenses(l));
  connect(licences, &QPushButton::clicked, this, [self] {
    if (self) self->openLicencePage();
  });
  column->addWidget(licences);
  column->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("about-scroll"));
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page's ground in the theme, not the style's default.
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QWidget#about-content { background: %1; }").arg(theme.colors.background.name()));
  // The layout is the one made in the constructor; it holds this scroll area alone.
  layout()->addWidget(scroll);

  // The future is kept as a member so that the licence link can wait on the same result without
  // computing it again.
  version_ = options_.versionText();
  // Drawn before the callback is attached, so the waiting text cannot overwrite a version that
  // arrives at once.
  refreshVersion();
  version_->then([self](const bridge::Future<QString>& done) {
    if (!self) return;
    // Set on failure too: done without a value means the version is unknown, while not done means
    // it is still awaited.
    self->versionDone_ = true;
    if (!done.failed()) self->versionValue_ = done.get();
    self->refreshVersion();
  });
  refreshUpdateBlock();
}

// Picks one of three texts: the bare version label while waiting, the unknown text after a
// failure, or the text with the value in it.
void AboutScreen::refreshVersion() {
  if (!versionLine_) return;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  if (!versionDone_) versionLine_->setText(texts::version(l));
  else if (!versionValue_) versionLine_->setText(texts::versionUnknown(l));
  else versionLine_->setText(texts::versionAlt(l, *versionValue_));
}

// The order of the branches is the priority. A running check hides an earlier offer, and so does a
// failed one; the offer comes next, then the up-to-date text. In any other state the text stays
// empty and the line is hidden.
void AboutScreen::refreshUpdateBlock() {
  if (!controller_ || !status_) return;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  const UpdateCheckState state = controller_->checkState();
  // Off during a check, so the button cannot ask for a second one; the next change signal turns it
  // back on.
  check_->setEnabled(state != UpdateCheckState::checking);
  QString text;
  bool link = false;
  if (state == UpdateCheckState::checking) {
    text = texts::checking(l);
  } else if (state == UpdateCheckState::failed) {
    // A failed state without a stated reason is shown as a server failure.
    text = settings::checkFailureText(controller_->checkFailure().value_or(CheckFailure::server), l);
  } else if (const auto& offer = controller_->offer()) {
    text = texts::versionIsAvailable(l, offer->build.version) + QStringLiteral(" ›");
    link = true;
  } else if (state == UpdateCheckState::upToDate) {
    text = texts::latestVersion(l);
  }
  status_->setText(text);
  status_->setVisible(!text.isEmpty());
  QFont font = theme.text.bodyMedium.font();
  // The font is built from the theme each time, so the bold weight of an offer does not stay on
  // for the next state.
  if (link) font.setWeight(QFont::DemiBold);
  status_->setFont(font);
  QPalette p = status_->palette();
  p.setColor(QPalette::WindowText, link ? theme.colors.accentPalette.accent : theme.colors.textSecondary);
  status_->setPalette(p);
  status_->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// Counts taps that follow each other within kVersionTapWindow. Each tap before the last restarts
// the wait, so the window runs from the latest tap and not from the first.
void AboutScreen::tapVersion() {
  // Normally set by bind(); this covers a call made before the page was first shown.
  if (!options_.clock) options_.clock = common::systemClock();
  if (tapReset_) {
    // Left running, the timer of the previous tap would clear the count in the middle of a series.
    options_.clock->cancel(*tapReset_);
    tapReset_.reset();
  }
  // taps_ still holds the number of earlier taps here. With a limit of n, this is true when n - 1
  // have been counted and the current one is the nth.
  const bool seventh = taps_ >= kVersionTapsToOpen - 1;
  ++taps_;
  if (seventh) {
    // Cleared before the dialog opens, and no timer is set on this path, so the next tap starts a
    // new series from zero.
    taps_ = 0;
    QPointer<AboutScreen> self(this);
    auto opening = options_.openDiagnostics(this);
    opening.then([self](const bridge::Future<void>& done) {
      // Just the type of the error goes to the log, and nothing is logged when the page is gone or
      // has no log sink.
      if (done.failed() && self && self->log_)
        self->log_("[AboutScreen] the diagnostics dialog did not open: " + shell::errorTypeName(done.error()));
    });
    return;
  }
  QPointer<AboutScreen> self(this);
  tapReset_ = options_.clock->schedule(kVersionTapWindow, [self] {
    if (!self) return;
    // The scheduled call has now run, so its handle is dropped; otherwise the next tap or the
    // destructor would cancel one that is already spent.
    self->tapReset_.reset();
    self->taps_ = 0;
  });
}

// Does nothing before the page is built, as version_ has no value until then. If the version is
// still loading, the licence page opens when it arrives.
void AboutScreen::openLicencePage() {
  if (!version_) return;
  QPointer<AboutScreen> self(this);
  // The same computed text; a failed one leaves the link doing nothing.
  version_->then([self](const bridge::Future<QString>& done) {
    if (!self || done.failed()) return;
    self->options_.openLicences(self.data(), done.get());
  });
}

}  // namespace vexo::app::settings
