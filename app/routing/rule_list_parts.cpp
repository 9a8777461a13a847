/*
 * Builds the small widgets around a list of routing rules: action and kind chips, the default
 * action, the filter bar, the header and the empty view. Each chip or control holds its value and
 * recomputes its look from it when a setter changes it. A click on an action control opens a menu
 * as an anchored dialog; the clicked entry pops its index, chooseRuleAction turns the index into
 * an action, and the control hands that to its callback. The control does not change its own value
 * then, so the callback's owner has to set the new one.
 */
#include "app/routing/rule_list_parts.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <any>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/rule_editor_texts.hpp"

namespace vexo::app::routing {

namespace rule_list_parts_detail {

// Writes #AARRGGBB, the alpha first, so translucent colours keep their alpha in a style sheet. An
// alpha of 0.35 comes out as #59 and then the colour.
QString hex(const QColor& c) { return c.name(QColor::HexArgb); }

// The colour is taken by value, so the caller's own stays as it was.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// Pixel sizes are whole numbers in QFont, so a half is rounded up: 11.5 gives 12 and 13.5 gives
// 14. The family and the other traits come from the context widget. The weight is on QFont's own
// scale, where 400 is normal.
QFont pixelFont(const QWidget* context, double size, int weight) {
  QFont font = context->font();
  font.setPixelSize(static_cast<int>(size + 0.5));
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

// One entry of an action menu: the icon in the action's colour, 10 px, the
// name; 48 px high.
QPushButton* actionMenuItem(const QString& icon, const QString& name, const QColor& colour, QWidget* parent) {
  auto* item = new QPushButton(parent);
  item->setProperty("vexoKind", QStringLiteral("text"));
  item->setFixedHeight(48);
  auto* line = new QHBoxLayout(item);
  line->setContentsMargins(12, 0, 16, 0);
  line->setSpacing(10);
  auto* glyph = new QLabel(icon, item);
  glyph->setFont(pixelFont(item, 14, 400));
  glyph->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(hex(colour)));
  // Both labels let the mouse through, so a press on the icon or the name reaches the button
  // beneath and counts as a click.
  glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* label = new QLabel(name, item);
  label->setTextFormat(Qt::PlainText);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setStyleSheet(QStringLiteral("background: transparent;"));
  line->addWidget(glyph);
  line->addWidget(label, 1);
  // A button works out its size from its own text and icon, which are empty here, and not from a
  // layout inside it. Without this minimum the labels could be cut off.
  item->setMinimumWidth(line->sizeHint().width());
  return item;
}

}  // namespace rule_list_parts_detail

namespace rlp = rule_list_parts_detail;

// Proxy is handled after the switch, so a value outside the enumeration also gets a complete
// style. Proxy uses one text for both of its names, while block and direct have two.
RuleActionStyle ruleActionStyle(const texts::AppLocalizations& l, const shell::AppColors& colors,
                                RuleActionValue action) {
  const shell::RouteActionColors pair = shell::routeActionColors(colors, action);
  switch (action) {
    case RuleActionValue::block:
      return {texts::blockAlt3(l), texts::blockAlt2(l), QString::fromUtf8("\u2298"), pair.main, pair.tint};
    case RuleActionValue::direct:
      return {texts::directAlt2(l), texts::directAlt3(l), QString::fromUtf8("\u2933"), pair.main, pair.tint};
    case RuleActionValue::proxy:
      break;
  }
  return {texts::proxyAlt2(l), texts::proxyAlt2(l), QString::fromUtf8("\u21C4"), pair.main, pair.tint};
}

// Whatever is not direct counts as proxy; a default action never becomes block here.
RuleActionValue ruleActionOf(DefaultActionValue action) {
  return action == DefaultActionValue::direct ? RuleActionValue::direct : RuleActionValue::proxy;
}

// There is no default branch: unknown and any value outside the enumeration fall through to the
// text at the end.
QString ruleKindText(const texts::AppLocalizations& l, RuleInputKind kind) {
  switch (kind) {
    case RuleInputKind::domain:
      return texts::domainAlt(l);
    case RuleInputKind::full:
      return texts::full(l);
    case RuleInputKind::keyword:
      return texts::keyword(l);
    case RuleInputKind::regexp:
      return texts::regexp(l);
    case RuleInputKind::geosite:
      return texts::geoSite(l);
    case RuleInputKind::geoip:
      return texts::geoIP(l);
    case RuleInputKind::cidr:
      return texts::ipCidr(l);
    case RuleInputKind::list:
      return texts::listAlt(l);
    case RuleInputKind::process:
      return texts::process(l);
    case RuleInputKind::port:
      return texts::port(l);
    case RuleInputKind::unknown:
      break;
  }
  return texts::message(l);
}

// The domain forms, cidr, process and port share the secondary text colour through the default
// branch, and so would a kind added later.
QColor ruleKindColor(const shell::AppColors& colors, RuleInputKind kind) {
  switch (kind) {
    case RuleInputKind::geosite:
      return colors.accentPalette.accent;
    case RuleInputKind::geoip:
      return colors.accentPalette.accent2;
    case RuleInputKind::list:
      return colors.signalColors.info;
    case RuleInputKind::unknown:
      return colors.textTertiary;
    default:
      return colors.textSecondary;
  }
}

// Answers the index of the clicked entry, or nothing when there is no router or the dialog closes
// without a choice. The name and the entries are taken by value, so the coroutine holds its own
// copies while it waits. The control is used only before the wait and may be gone afterwards.
bridge::Future<std::optional<int>> chooseMenuEntry(QWidget* from, QString objectName, std::vector<MenuEntry> entries,
                                                   int minWidth, int maxWidth) {
  shell::Router* router = shell::pageRouter(from);
  // Checked before the menu is created: the frame has no parent until it is handed to the dialog,
  // so an early return later would leak it.
  if (router == nullptr) co_return std::nullopt;
  auto* menu = new QFrame;
  menu->setObjectName(objectName);
  menu->setProperty("vexoKind", QStringLiteral("card"));
  menu->setMinimumWidth(minWidth);
  menu->setMaximumWidth(maxWidth);
  auto* column = new QVBoxLayout(menu);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    QPushButton* item = rlp::actionMenuItem(entries[i].icon, entries[i].label, entries[i].colour, menu);
    // Entries are named after the menu and their position, such as rule-action-menu-0 for the
    // first.
    item->setObjectName(objectName + QStringLiteral("-") + QString::number(static_cast<int>(i)));
    const int index = static_cast<int>(i);
    // The index is captured by value, as the loop variable is gone by the time of a click. It must
    // be popped as an int, since the cast at the end looks for exactly that type.
    QObject::connect(item, &QPushButton::clicked, menu, [router, index] { router->pop(std::any(index)); });
    column->addWidget(item);
  }
  // The view need not be an ancestor of the control: map through the screen.
  const QRect anchor(router->view()->mapFromGlobal(from->mapToGlobal(QPoint(0, from->height()))), QSize(1, 1));
  // The anchor is a single pixel at the control's bottom left corner, in the coordinates of the
  // router's view.
  auto choosing = router->showDialog(menu, shell::Router::DialogOptions{.barrierDismissible = true, .anchor = anchor});
  const std::any answer = co_await choosing;
  // The pointer form of any_cast gives null for an empty answer or another type where the
  // reference form would throw, so a dismissed menu ends as no choice.
  const int* chosen = std::any_cast<int>(&answer);
  co_return chosen == nullptr ? std::nullopt : std::optional<int>(*chosen);
}

bridge::Future<std::optional<RuleActionValue>> chooseRuleAction(QWidget* from, std::vector<RuleActionValue> actions,
                                                                QString objectName) {
  // These references, like the control itself, are read only while the entries are filled, not
  // after the wait.
  const texts::AppLocalizations& l = shell::localizedTexts(from);
  const shell::AppColors& colors = shell::themeOf(from).colors;
  std::vector<MenuEntry> entries;
  // The entries keep the order of the actions, which is what lets the answered index pick the
  // action below.
  for (RuleActionValue a : actions) {
    const RuleActionStyle style = ruleActionStyle(l, colors, a);
    entries.push_back({style.icon, style.name, style.foreground});
  }
  auto choosing = chooseMenuEntry(from, std::move(objectName), std::move(entries));
  const std::optional<int> index = co_await choosing;
  // With three actions only 0 to 2 pass; a dismissed menu gives no index and so no action.
  if (!index || *index < 0 || *index >= static_cast<int>(actions.size())) co_return std::nullopt;
  co_return actions[static_cast<std::size_t>(*index)];
}

RuleActionChip::RuleActionChip(RuleActionValue action, bool compact, OnChange onChange, QWidget* parent)
    : QPushButton(parent), action_(action), compact_(compact), onChange_(std::move(onChange)) {
  setObjectName(QStringLiteral("rule-action"));
  connect(this, &QPushButton::clicked, this, [this] { openMenu(); });
  restyle();
}

// Changes the look only; the callback is not called, so an owner may set the value from inside it
// without a loop.
void RuleActionChip::setAction(RuleActionValue action) {
  if (action_ == action) return;
  action_ = action;
  restyle();
}

void RuleActionChip::setCompact(bool compact) {
  if (compact_ == compact) return;
  compact_ = compact;
  restyle();
}

// The look depends on whether the chip can be used, not on which callback it holds, so swapping
// one callback for another needs no restyling.
void RuleActionChip::setOnChange(OnChange onChange) {
  const bool was = interactive();
  onChange_ = std::move(onChange);
  if (was != interactive()) restyle();
}

// Recomputes everything visible from the action, the compact flag and interactive(), so it has to
// run after a change to any of them.
void RuleActionChip::restyle() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const RuleActionStyle style = ruleActionStyle(l, shell::themeOf(this).colors, action_);
  // Icon, 5 px, the name, then the arrow or 2 px of room.
  QString label = style.icon + QStringLiteral(" ") + (compact_ ? style.shortName : style.name);
  label += interactive() ? QString::fromUtf8(" \u25BE") : QStringLiteral(" ");
  setText(label);
  setFont(rlp::pixelFont(this, 11.5, 600));
  setToolTip(interactive() ? texts::action(l) : QString());
  setCursor(interactive() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(interactive() ? Qt::StrongFocus : Qt::NoFocus);
  // A chip that cannot be used lets the mouse through to whatever lies beneath it, and it takes no
  // focus either.
  setAttribute(Qt::WA_TransparentForMouseEvents, !interactive());
  // With 16 px of content, 6 px of padding and 2 px of border the chip is at least 24 px high, so
  // a radius of 11 px makes its ends almost half circles. The border is the text colour at 35
  // percent.
  setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 11px;"
                               " padding: 3px 6px 3px 8px; min-height: 16px; }")
                    .arg(rlp::hex(style.foreground), rlp::hex(style.background),
                         rlp::hex(rlp::withAlpha(style.foreground, 0.35))));
}

void RuleActionChip::openMenu() {
  if (!interactive()) return;
  QPointer<RuleActionChip> self(this);
  // The chip is passed as an argument and not captured: a coroutine keeps its parameters in its
  // own frame, while captures would go with the temporary lambda at the end of this statement.
  [](QPointer<RuleActionChip> chip) -> bridge::Future<void> {
    auto choosing = chooseRuleAction(chip, {RuleActionValue::block, RuleActionValue::direct, RuleActionValue::proxy},
                                     QStringLiteral("rule-action-menu"));
    const std::optional<RuleActionValue> chosen = co_await choosing;
    // The chip can be destroyed while the menu is open, which turns the pointer null, so it is
    // tested first. The callback is read only now, so one set during the wait is the one that gets
    // called.
    if (chip && chosen && chip->onChange_) chip->onChange_(*chosen);
  }(self);
}

RuleKindChip::RuleKindChip(RuleInputKind kind, QWidget* parent) : QLabel(parent), kind_(kind) {
  setObjectName(QStringLiteral("rule-kind"));
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  // The new variable already hides the method of the same name within its own initialiser, hence
  // the explicit this.
  QFont font = common::monoTextStyle(9.5, 600).font(this->font());
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  setFont(font);
  setKind(kind);
}

// Sets the parts that depend on the kind; the font, alignment and text format are set once by the
// constructor.
void RuleKindChip::setKind(RuleInputKind kind) {
  kind_ = kind;
  setText(ruleKindText(shell::localizedTexts(this), kind));
  const QColor colour = ruleKindColor(shell::themeOf(this).colors, kind);
  // The background is white at an alpha of 10 out of 255, about 4 percent, so the surface beneath
  // shows through.
  setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(255, 255, 255, 10); border-radius: 3px;"
                               " padding: 2px 5px; }")
                    .arg(rlp::hex(colour)));
}

DefaultActionControl::DefaultActionControl(DefaultActionValue value, OnChoose onChoose, QWidget* parent)
    : QPushButton(parent), value_(value), onChoose_(std::move(onChoose)) {
  setObjectName(QStringLiteral("rules-default"));
  setProperty("vexoKind", QStringLiteral("text"));
  connect(this, &QPushButton::clicked, this, [this] { openMenu(); });
  restyle();
}

// The value and the callback are replaced together, and the look is always redone, since either
// can change the label or its arrow.
void DefaultActionControl::setValue(DefaultActionValue value, OnChoose onChoose) {
  value_ = value;
  onChoose_ = std::move(onChoose);
  restyle();
}

void DefaultActionControl::restyle() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  // The icon is borrowed from the matching rule action, while the sentence is built from the
  // default value itself.
  const RuleActionStyle style = ruleActionStyle(l, shell::themeOf(this).colors, ruleActionOf(value_));
  const QString where = value_ == DefaultActionValue::proxy ? texts::throughTheProxy(l) : texts::direct(l);
  QString label = style.icon + QStringLiteral("  ") + texts::everythingElse(l, where);
  if (editable()) label += QString::fromUtf8("  \u25BE");
  setText(label);
  setFont(rlp::pixelFont(this, 13.5, 600));
  setToolTip(editable() ? texts::whatHappensTraffic(l) : QString());
  setCursor(editable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(editable() ? Qt::StrongFocus : Qt::NoFocus);
  // A read-only preset shows plain text: no press, no menu.
  setAttribute(Qt::WA_TransparentForMouseEvents, !editable());
  setStyleSheet(
      QStringLiteral("QPushButton { text-align: left; padding: 6px 0px; border: none; background: transparent; }"));
}

void DefaultActionControl::openMenu() {
  if (!editable()) return;
  QPointer<DefaultActionControl> self(this);
  // The control travels as a parameter for the same reason as in RuleActionChip::openMenu, and is
  // tested again after the wait.
  [](QPointer<DefaultActionControl> control) -> bridge::Future<void> {
    auto choosing = chooseRuleAction(control, {RuleActionValue::direct, RuleActionValue::proxy},
                                     QStringLiteral("rules-default-menu"));
    const std::optional<RuleActionValue> chosen = co_await choosing;
    if (!control || !chosen || !control->onChoose_) co_return;
    // Only direct and proxy were offered, so whatever is not direct is proxy.
    control->onChoose_(*chosen == RuleActionValue::direct ? DefaultActionValue::direct : DefaultActionValue::proxy);
  }(self);
}

RuleFilterBar::RuleFilterBar(bool compact, std::function<void()> onBulk, QWidget* parent)
    : QWidget(parent), compact_(compact), onBulk_(std::move(onBulk)) {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  line_ = new QHBoxLayout(this);
  line_->setContentsMargins(0, 0, 0, 0);
  line_->setSpacing(8);
  box_ = new QFrame(this);
  box_->setObjectName(QStringLiteral("rules-filter-box"));
  // The selector by object name keeps the border on the box itself; a bare border rule would also
  // apply to the label and the field inside.
  box_->setStyleSheet(
      QStringLiteral("#rules-filter-box { border: 1px solid %1; border-radius: 7px; }").arg(rlp::hex(colors.line)));
  auto* inner = new QHBoxLayout(box_);
  inner->setContentsMargins(8, 0, 8, 0);
  inner->setSpacing(6);
  auto* search = new QLabel(QString::fromUtf8("\u2315"), box_);
  search->setFont(rlp::pixelFont(this, 14, 400));
  search->setStyleSheet(QStringLiteral("color: %1;").arg(rlp::hex(colors.textTertiary)));
  inner->addWidget(search);
  field_ = new QLineEdit(box_);
  field_->setObjectName(QStringLiteral("rules-filter"));
  field_->setPlaceholderText(texts::filterEntries(l));
  field_->setFont(rlp::pixelFont(this, 13, 400));
  field_->setFrame(false);
  field_->setMinimumHeight(28);
  field_->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; }"));
  inner->addWidget(field_, 1);
  line_->addWidget(box_, 1);
  // The line and the box must exist by now: the button is appended after the box, and setCompact
  // sets the box's width.
  rebuildBulk();
  setCompact(compact);
}

// There is no early return for an unchanged value. The constructor has already stored the flag
// when it calls this, and such a return would leave the box without its width limit.
void RuleFilterBar::setCompact(bool compact) {
  compact_ = compact;
  // Compact: the field takes the width left; wide: at most 240 px.
  box_->setMaximumWidth(compact_ ? QWIDGETSIZE_MAX : 240);
  rebuildBulk();
}

void RuleFilterBar::setOnBulk(std::function<void()> onBulk) {
  onBulk_ = std::move(onBulk);
  rebuildBulk();
}

// Drops the current button and, if there is a callback, makes a new one in the form that fits the
// width: the icon alone with a tooltip, or icon and text.
void RuleFilterBar::rebuildBulk() {
  if (bulk_ != nullptr) {
    bulk_->hide();
    // The call can come from the button's own click, when the callback sets a new one, so the
    // button must outlive its signal. Hiding it takes it out of the line at once.
    bulk_->deleteLater();
    // Cleared before the return below, so that no later call touches a button that is about to be
    // deleted.
    bulk_ = nullptr;
  }
  if (!onBulk_) return;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const QString paste = QString::fromUtf8("\u2263");
  bulk_ = new QPushButton(this);
  bulk_->setObjectName(QStringLiteral("rules-bulk-paste"));
  if (compact_) {
    bulk_->setText(paste);
    bulk_->setProperty("vexoKind", QStringLiteral("icon"));
    bulk_->setFont(rlp::pixelFont(this, 18, 400));
    bulk_->setToolTip(texts::bulkPaste(l));
  } else {
    bulk_->setText(paste + QStringLiteral(" ") + texts::bulkPaste(l));
    bulk_->setProperty("vexoKind", QStringLiteral("outlined"));
    // The same height as the field's minimum, so the two line up.
    bulk_->setFixedHeight(28);
  }
  connect(bulk_, &QPushButton::clicked, this, [this] {
    if (onBulk_) onBulk_();
  });
  line_->addWidget(bulk_);
}

// Takes over two finished widgets, neither of which may be null: they become children of the
// header, which then deletes them. The bar keeps the compact setting it was built with until
// setCompact is called, so both should start with the same value.
RulesHeader::RulesHeader(DefaultActionControl* defaultAction, RuleFilterBar* filterBar, bool compact, QWidget* parent)
    : QFrame(parent), defaultAction_(defaultAction), filterBar_(filterBar), compact_(compact) {
  setObjectName(QStringLiteral("rules-header"));
  setStyleSheet(QStringLiteral("#rules-header { border: none; border-bottom: 1px solid %1; }")
                    .arg(rlp::hex(shell::themeOf(this).colors.line)));
  defaultAction_->setParent(this);
  filterBar_->setParent(this);
  relayout();
}

void RulesHeader::setCompact(bool compact) {
  if (compact_ == compact && layout() != nullptr) return;
  compact_ = compact;
  filterBar_->setCompact(compact);
  relayout();
}

void RulesHeader::relayout() {
  // A widget takes a new layout only once the old one is gone. Deleting the layout leaves the two
  // widgets alone, as they belong to the header; on the first call there is none and nothing
  // happens.
  delete layout();
  // The casts are needed because the two branches give unrelated pointer types, which the
  // conditional operator cannot bring together by itself.
  QBoxLayout* box = compact_ ? static_cast<QBoxLayout*>(new QVBoxLayout(this))
                             : static_cast<QBoxLayout*>(new QHBoxLayout(this));
  box->setContentsMargins(16, 6, 14, 6);
  if (compact_) {
    box->setSpacing(2);
    box->addWidget(defaultAction_);
    box->addWidget(filterBar_);
  } else {
    box->setSpacing(12);
    box->addWidget(defaultAction_);
    box->addStretch(1);
    // The stretch takes what is left; the filter and its button keep their width.
    box->addWidget(filterBar_, 0, Qt::AlignRight);
  }
}

// The filter text picks the message: empty means there are no rules at all, anything else that no
// entry matched, and only then is the icon shown. The choice is made once, on construction.
RulesEmptyView::RulesEmptyView(const QString& filterText, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("rules-empty"));
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const QColor muted = shell::themeOf(this).colors.textTertiary;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(8);
  if (!filterText.isEmpty()) {
    auto* icon = new QLabel(QString::fromUtf8("\u2298"), this);
    icon->setFont(rlp::pixelFont(this, 28, 400));
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(rlp::hex(muted)));
    column->addWidget(icon);
  }
  text_ = new QLabel(filterText.isEmpty() ? texts::noRulesYet(l) : texts::noEntriesMatch(l, filterText), this);
  text_->setObjectName(QStringLiteral("rules-empty-text"));
  // The filter is the user's own text.
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignCenter);
  text_->setStyleSheet(QStringLiteral("color: %1;").arg(rlp::hex(muted)));
  column->addWidget(text_);
}

QString RulesEmptyView::text() const { return text_->text(); }

}  // namespace vexo::app::routing
