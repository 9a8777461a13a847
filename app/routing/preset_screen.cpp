/*
 * Turns a preset name into a page: the first show starts a read, and its result leads either to an
 * error view or to a frame with its models. setContent() swaps these views in one column. The
 * models go into the page's own scope, whose parent is the app's scope, so widgets below the page
 * can find both. Texts, theme and scope are looked up through the widget tree, which is why the
 * work waits for start() and is not done in the constructor.
 */
#include "app/routing/preset_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/common/clock.hpp"
#include "app/common/display_texts.hpp"
#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/routing/preset_page_header.hpp"
#include "app/routing/route_check_model.hpp"
#include "app/routing/rule_list_preview_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"

namespace vexo::app::routing {

namespace preset_screen_detail {

// HexArgb writes #AARRGGBB, so a translucent theme colour keeps its alpha in the style sheet;
// opaque red becomes #ffff0000.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Names and error details are data. With QLabel's default automatic format, a text that looks
  // like HTML would be rendered as markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The centred progress indicator of the read.
QWidget* progressBody() {
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("preset-loading"));
  auto* column = new QVBoxLayout(body);
  auto* bar = new QProgressBar(body);
  bar->setObjectName(QStringLiteral("preset-loading-progress"));
  // A range of 0 to 0 puts QProgressBar in its busy state, which fits a read that reports no
  // progress.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(120, 4);
  column->addStretch(1);
  column->addWidget(bar, 0, Qt::AlignCenter);
  column->addStretch(1);
  return body;
}

// The error view: icon, "Couldn't open the preset" and the reason, centred.
QWidget* errorBody(const QWidget* themeFrom, const QString& detail, QLabel** detailLabel) {
  // Theme and texts come from themeFrom because the body is made without a parent and has no tree
  // to look them up in yet.
  const shell::AppTheme& theme = shell::themeOf(themeFrom);
  const auto& l = shell::localizedTexts(themeFrom);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("preset-load-error"));
  auto* outer = new QVBoxLayout(body);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  outer->addWidget(new PageIcon(PageIcon::Kind::error, 32, theme.colors.status.danger, body), 0, Qt::AlignHCenter);
  outer->addSpacing(10);
  auto* title = plainLabel(texts::couldntOpenThePreset(l), body);
  title->setObjectName(QStringLiteral("preset-load-error-title"));
  title->setFont(theme.text.titleMedium.font());
  title->setAlignment(Qt::AlignCenter);
  outer->addWidget(title);
  outer->addSpacing(4);
  auto* text = plainLabel(detail, body);
  text->setObjectName(QStringLiteral("preset-load-error-detail"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.colors.textTertiary)));
  outer->addWidget(text);
  outer->addStretch(1);
  *detailLabel = text;
  return body;
}

}  // namespace preset_screen_detail

namespace psd = preset_screen_detail;

PresetPageShell::PresetPageShell(const QString& title, QWidget* body, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preset-page-shell"));
  const auto& l = shell::localizedTexts(parent);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("preset-shell-bar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 8, 16, 8);
  back_ = new QPushButton(QString::fromUtf8("\u2190"), bar);
  back_->setObjectName(QStringLiteral("preset-back"));
  back_->setProperty("vexoKind", QStringLiteral("icon"));
  back_->setToolTip(texts::back(l));
  back_->setAccessibleName(texts::back(l));
  connect(back_, &QPushButton::clicked, this, [this] { leavePresetPage(this); });
  row->addWidget(back_);
  row->addSpacing(8);
  title_ = psd::plainLabel(title, bar);
  title_->setObjectName(QStringLiteral("preset-shell-title"));
  // Ignored keeps a long name from widening the page's minimum width; the stretch of 1 gives the
  // title whatever room the back button leaves.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title_, 1);
  column->addWidget(bar);
  body->setParent(this);
  column->addWidget(body, 1);
}

PresetScreen::PresetScreen(QString name, QWidget* parent) : QWidget(parent), name_(std::move(name)) {
  setObjectName(QStringLiteral("preset-screen"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  // The scope is attached while still empty. showLoaded() fills it before it builds the frame that
  // looks the models up.
  shell::attachScope(this, &scope_);
}

PresetScreen::~PresetScreen() {
  // The page's subtree goes before its models, and the models are told in
  // the reverse order of their making: nothing they start later notifies.
  delete content_.data();
  routeCheck_.reset();
  // Both pointers are null when the read failed, was refused or never finished.
  if (previews_) previews_->dispose();
  if (editor_) editor_->dispose();
}

void PresetScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  start();
}

void PresetScreen::start() {
  // load_ doubles as the started flag, so later shows return here. It stays null when no presets
  // list is found; the next show then tries again and reuses the loading shell.
  if (load_) return;
  // The router builds the page before it sits in the app's tree: the texts
  // and the app's models are there from the first show on.
  if (shell_ == nullptr) showLoading();
  // The page's own models sit below the app's.
  scope_.set_parent(parentWidget() ? shell::scopeOf(parentWidget()) : nullptr);
  auto* presets = scope_.find<shell::PresetsListModel>();
  if (presets == nullptr) return;
  load_ = std::make_unique<shell::PresetScreenLoad>(presets->api());
  QPointer<PresetScreen> self(this);
  // The callback holds only a QPointer, so it does not keep the page alive while the core is still
  // reading.
  load_->show(name_.toStdString()).then([self](const bridge::Future<bridge::Preset>& read) {
    // A read that lands after the page closed is dropped.
    if (!self) return;
    if (read.failed()) {
      shell::uiLog(QStringLiteral("preset page: the preset could not be read: ") + shell::uiErrorLogText(read.error()));
      self->showFailure(common::userErrorText(shell::localizedTexts(self), read.error()));
      return;
    }
    self->showLoaded(read.get());
  });
}

void PresetScreen::setContent(QWidget* content) {
  // The old view leaves the layout at once but is deleted from the event loop, so a handler still
  // running inside it can finish.
  if (content_) {
    column_->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  column_->addWidget(content);
  // Shows the new view at once when the page is already visible; otherwise the page's own show
  // brings its children up.
  if (isVisible()) content->show();
}

void PresetScreen::showLoading() {
  phase_ = Phase::loading;
  shell_ = new PresetPageShell(name_, psd::progressBody(), this);
  setContent(shell_);
}

void PresetScreen::showFailure(const QString& detail) {
  phase_ = Phase::failed;
  frame_ = nullptr;
  // errorBody() also stores its detail label in errorDetail_, from which errorText() reads.
  shell_ = new PresetPageShell(name_, psd::errorBody(this, detail, &errorDetail_), this);
  setContent(shell_);
}

QString PresetScreen::errorText() const { return errorDetail_ ? errorDetail_->text() : QString(); }

void PresetScreen::showLoaded(const bridge::Preset& preset) {
  // A clock in the scope wins, which lets a test move time by hand; without one the system clock
  // is used.
  std::shared_ptr<common::Clock> clock = scope_.share<common::Clock>();
  // An action name outside the known ones, such as "REJECT" on a rule, gives an error with the
  // reason. At that point no model has been stored or provided, so editor() stays null on the
  // error view.
  auto made = PresetEditorModel::fromPreset(preset, clock ? clock : common::systemClock());
  if (!made) {
    // Its action names are not ours: opening it would rewrite them on save.
    shell::uiLog(QStringLiteral("preset page: the preset was not opened: ") + QString::fromStdString(made.error()));
    showFailure(QString::fromStdString(made.error()));
    return;
  }
  // The read starts only after start() has found this list through the same scope.
  auto* presets = scope_.find<shell::PresetsListModel>();
  editor_ = std::shared_ptr<PresetEditorModel>(std::move(*made));
  previews_ = std::make_shared<RuleListPreviewModel>(RuleListPreviewModel::coreSource(presets->api()),
                                                     scope_.find<GeoFetchScheduler>());
  // Takes the editor by reference, so the editor is made first here and disposed after routeCheck_
  // is reset in the destructor.
  routeCheck_ = std::make_shared<RouteCheckModel>(presets->api(), *editor_, scope_.find<shell::AppStateModel>());
  scope_.provide(editor_);
  scope_.provide(previews_);
  scope_.provide(routeCheck_);
  phase_ = Phase::loaded;
  // setContent() below schedules the old shell for deletion, so the pointers to it and to its
  // label are cleared first.
  shell_ = nullptr;
  errorDetail_ = nullptr;
  shell::uiLog(QStringLiteral("preset page: opened with %1 rules%2")
                   .arg(editor_->ruleCount())
                   .arg(editor_->readOnly() ? QStringLiteral(", read-only") : QString()));
  // The frame finds the models through this page's scope.
  auto* holder = new QWidget(this);
  auto* holderColumn = new QVBoxLayout(holder);
  holderColumn->setContentsMargins(0, 0, 0, 0);
  setContent(holder);
  // The holder is already a child of this page, so a lookup that starts at the frame climbs
  // through it to scope_.
  frame_ = new PresetPageFrame(holder);
  holderColumn->addWidget(frame_);
}

}  // namespace vexo::app::routing
