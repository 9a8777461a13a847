#include "app/tunnels/screens/detail_cards.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/tunnels/auto/auto_element_start.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels::screens {

namespace detail_cards_detail {

const texts::AppLocalizations* textsOf(const QWidget* w) {
  try {
    return &shell::localizedTexts(w);
  } catch (const shell::NoLocalizedTexts&) {
    return nullptr;
  }
}

QLabel* plainLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(name);
  return label;
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

void cardLook(QFrame* card, const shell::AppColors& colors) {
  card->setStyleSheet(
      QStringLiteral("#%1 { border-radius: 12px; background: %2; border: 1px solid %3; }")
          .arg(card->objectName(), colors.surfaceRaised.name(QColor::HexArgb), colors.line.name(QColor::HexArgb)));
}

void colour(QLabel* label, const QColor& c, const QString& extra = {}) {
  label->setStyleSheet(
      QStringLiteral("color: %1; background: transparent; border: none; %2").arg(c.name(QColor::HexArgb), extra));
}

}  // namespace detail_cards_detail

namespace dcd = detail_cards_detail;

ConnectionTestTexts connectionTestTexts(const texts::AppLocalizations& l, const ConnectionCheckResult& result) {
  ConnectionTestTexts out;
  out.ok = result.ok && !result.error;
  out.verdict = out.ok ? texts::connectionWorks(l) : texts::connectionDoesNotWork(l);
  QStringList figures;
  if (result.delayMs)
    figures << texts::ping(l) + QLatin1Char(' ') + QString::number(*result.delayMs) + QStringLiteral(" ms");
  // The core measures megabits per second.
  if (result.speed) figures << texts::speed(l) + QLatin1Char(' ') + speedText(l, *result.speed * 1'000'000.0);
  out.figures = figures.join(QStringLiteral(" \u00b7 "));
  if (result.error) out.detail = QString::fromStdString(*result.error);
  else if (result.detail) out.detail = QString::fromStdString(*result.detail);
  return out;
}

// ---- the connection test ----

ConnectionTestCard::ConnectionTestCard(ConnectionTestModel& model, ActiveZaviraController& controller, QWidget* parent)
    : QFrame(parent), model_(&model), controller_(&controller) {
  setObjectName(kObjectName);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(14, 12, 14, 12);
  column_->setSpacing(6);
  connect(&model, &ConnectionTestModel::changed, this, [this] { rebuild(); });
  rebuild();
  // Made away from the tree (a page assembling its body), it is laid out
  // once the body is in place.
  queueRebuild(false);
}

// Laid out again on the next loop turn, never inside the event that moved
// it (a scroll area taking its page).
bool ConnectionTestCard::event(QEvent* event) {
  const bool handled = QFrame::event(event);
  if (event->type() == QEvent::ParentChange) queueRebuild(false);
  // The card's own style sheet changes its palette too: that is no new theme.
  if (event->type() == QEvent::PaletteChange) queueRebuild(true);
  return handled;
}

void ConnectionTestCard::queueRebuild(bool onlyNewColours) {
  QPointer<ConnectionTestCard> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, onlyNewColours] {
        if (!self) return;
        if (onlyNewColours && self->builtWith_ == shell::themeOf(self).colors) return;
        self->rebuild();
      },
      Qt::QueuedConnection);
}

void ConnectionTestCard::clear() {
  button_ = nullptr;
  verdict_ = nullptr;
  figures_ = nullptr;
  detail_ = nullptr;
  dcd::clearLayout(column_);
}

void ConnectionTestCard::rebuild() {
  clear();
  const texts::AppLocalizations* l = dcd::textsOf(this);
  if (l == nullptr || model_ == nullptr) return;
  const shell::AppColors& colors = shell::themeOf(this).colors;
  builtWith_ = colors;
  dcd::cardLook(this, colors);

  auto* header = new QHBoxLayout;
  QLabel* title = dcd::plainLabel(texts::connectionTest(*l), QStringLiteral("connection-test-title"), this);
  dcd::colour(title, colors.textPrimary, QStringLiteral("font-weight: 600;"));
  // The title wraps on a narrow card, so the button keeps room for its text.
  title->setWordWrap(true);
  header->addWidget(title, 1);
  auto* button = new QPushButton(model_->running() ? texts::testing(*l) : texts::testConnection(*l), this);
  button->setObjectName(QStringLiteral("connection-test-button"));
  button->setEnabled(!model_->running());
  QPointer<ConnectionTestModel> model = model_;
  QPointer<ActiveZaviraController> controller = controller_;
  connect(button, &QPushButton::clicked, this, [model, controller] {
    if (!model || !controller) return;
    shell::uiTestLogLine(QStringLiteral("connection test: started"));
    (void)model->run(*controller);
  });
  button_ = button;
  header->addWidget(button);
  column_->addLayout(header);

  if (const std::optional<ConnectionCheckResult>& outcome = model_->outcome()) {
    const ConnectionTestTexts t = connectionTestTexts(*l, *outcome);
    verdict_ = dcd::plainLabel(t.verdict, QStringLiteral("connection-test-verdict"), this);
    dcd::colour(verdict_, t.ok ? colors.accentPalette.accent : colors.status.danger,
                QStringLiteral("font-weight: 500;"));
    column_->addWidget(verdict_);
    if (!t.figures.isEmpty()) {
      figures_ = dcd::plainLabel(t.figures, QStringLiteral("connection-test-figures"), this);
      dcd::colour(figures_, colors.textPrimary, QStringLiteral("font-family: monospace;"));
      column_->addWidget(figures_);
    }
    if (!t.detail.isEmpty()) {
      detail_ = dcd::plainLabel(t.detail, QStringLiteral("connection-test-detail"), this);
      detail_->setWordWrap(true);
      dcd::colour(detail_, colors.textSecondary);
      column_->addWidget(detail_);
    }
    shell::uiTestLogLine(QStringLiteral("connection test: ") + t.verdict +
                         (t.figures.isEmpty() ? QString() : QStringLiteral(" ") + t.figures));
  }
}

QString ConnectionTestCard::verdictText() const { return verdict_ != nullptr ? verdict_->text() : QString(); }
QString ConnectionTestCard::figuresText() const { return figures_ != nullptr ? figures_->text() : QString(); }
QString ConnectionTestCard::detailText() const { return detail_ != nullptr ? detail_->text() : QString(); }

// ---- the automatic group panel ----

AutoGroupCard::AutoGroupCard(ZaviraEntry entry, QWidget* parent) : QFrame(parent), entry_(std::move(entry)) {
  setObjectName(kObjectName);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(14, 10, 14, 10);
  column_->setSpacing(2);
  start();
  rebuild();
  queueRebuild(false);
}

void AutoGroupCard::queueRebuild(bool onlyNewColours) {
  QPointer<AutoGroupCard> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, onlyNewColours] {
        if (!self) return;
        if (onlyNewColours && self->builtWith_ == shell::themeOf(self).colors) return;
        self->start();
        self->rebuild();
      },
      Qt::QueuedConnection);
}

void AutoGroupCard::start() {
  // Once, the first time the card is under the models.
  if (startTried_ || shell::scopeOf(this) == nullptr) return;
  startTried_ = true;
  groups_ = shell::findModel<AutoGroupModel>(this);
  if (groups_ == nullptr) return;
  started_ = startAutoGroupElement(this, entry_);
  // Neither is awaited; what they bring in arrives as model changes.
  (void)groups_->ensureLoaded(entry_);
  (void)groups_->ensureMeasured(entry_);
  connect(groups_.data(), &AutoGroupModel::changed, this, [this] { rebuild(); });
}

bool AutoGroupCard::event(QEvent* event) {
  const bool handled = QFrame::event(event);
  if (event->type() == QEvent::ParentChange) queueRebuild(false);
  if (event->type() == QEvent::PaletteChange) queueRebuild(true);
  return handled;
}

void AutoGroupCard::rebuild() {
  title_ = nullptr;
  count_ = nullptr;
  dcd::clearLayout(column_);
  const texts::AppLocalizations* l = dcd::textsOf(this);
  if (l == nullptr) return;
  const shell::AppColors& colors = shell::themeOf(this).colors;
  builtWith_ = colors;
  dcd::cardLook(this, colors);
  title_ = dcd::plainLabel(zaviraEntryTitle(*l, entry_), QStringLiteral("auto-group-title"), this);
  dcd::colour(title_, colors.textPrimary, QStringLiteral("font-weight: 600;"));
  column_->addWidget(title_);
  // The group model's count once it has the shape, else the saved members.
  std::optional<std::size_t> count;
  if (groups_ != nullptr) {
    std::vector<ZaviraEntry> entries;
    if (const auto* list = shell::findModel<ZaviraListModel>(this)) entries = list->entries();
    // An empty list is a shape not read yet: the saved members stand in.
    if (const auto members = groups_->membersOf(entry_, entries, groups_->runningGroupOf(entryId(entry_)));
        members && !members->empty())
      count = members->size();
  }
  if (!count) {
    if (const auto* clash = std::get_if<ClashZaviraEntry>(&entry_); clash != nullptr && clash->autoGroup)
      count = clash->autoGroup->members.size();
  }
  count_ = dcd::plainLabel(texts::serversAuto(*l, static_cast<std::int64_t>(count.value_or(0))),
                           QStringLiteral("auto-group-count"), this);
  dcd::colour(count_, colors.textSecondary);
  column_->addWidget(count_);
}

QString AutoGroupCard::titleText() const { return title_ != nullptr ? title_->text() : QString(); }
QString AutoGroupCard::countText() const { return count_ != nullptr ? count_->text() : QString(); }

}  // namespace vexo::app::tunnels::screens
