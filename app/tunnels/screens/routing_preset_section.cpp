/*
 * Turns the routing switch, the active preset id and the preset list into a small view value, then
 * builds a framed box of labels and one button from it. The first show subscribes to the two
 * models; each show rebuilds at once, and model changes rebuild through a queued call. A rebuild
 * throws the whole box away and makes a new one, so the stored child pointers are valid only until
 * the next rebuild. The text accessors read from the widgets of the latest build.
 */
#include "app/tunnels/screens/routing_preset_section.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/common/wrap_row_layout.hpp"

namespace vexo::app::tunnels::screens {

namespace routing_preset_section_detail {

// Plain text is set explicitly because a QLabel otherwise guesses the format, and a name
// containing tags would be rendered as markup.
QLabel* sectionLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The form #AARRGGBB keeps the alpha channel, which the default name() drops.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

}  // namespace routing_preset_section_detail

// Makes the decision without widgets. With routing on and id "a", a list containing "a" gives
// counters and a list without it gives noActivePreset; with routing off the result is rulesOff in
// both cases.
RoutingPresetView routingPresetView(bool routingEnabled, const std::optional<std::string>& activePresetId,
                                    const std::vector<shell::PresetListEntry>& presets) {
  RoutingPresetView view;
  if (activePresetId) {
    for (const shell::PresetListEntry& p : presets) {
      if (p.id == *activePresetId) {
        // The entry is copied, so the view stays valid when the model's list changes. With
        // duplicate ids the first one wins.
        view.active = p;
        break;
      }
    }
  }
  if (!routingEnabled) {
    view.band = RoutingPresetView::Band::rulesOff;
  } else {
    view.band = view.active ? RoutingPresetView::Band::counters : RoutingPresetView::Band::noActivePreset;
  }
  // Keeps the rule that active is set exactly when the band is counters. With routing off the loop
  // may have found a preset, and it is dropped here; rebuild() relies on this when it reads the
  // counters unchecked.
  if (view.band != RoutingPresetView::Band::counters) view.active.reset();
  return view;
}

RoutingPresetSection::RoutingPresetSection(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("routing-preset-section"));
  // Constructing the layout with this as parent installs it, and rebuild() needs it for
  // layout()->addWidget().
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // Texts, theme and models come from the scope: built once shown.
}

// Show events can come many times. The flag keeps the connections single, as a second set would
// double the signals, while the rebuild runs on each show and so picks up texts and theme anew.
void RoutingPresetSection::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  if (!connected_) {
    connected_ = true;
    // The scope is known once the section is placed.
    if (auto* state = shell::findModel<shell::AppStateModel>(this))
      connect(state, &shell::AppStateModel::changed, this, [this] { scheduleRebuild(); });
    if (auto* presets = shell::findModel<shell::PresetsListModel>(this))
      connect(presets, &shell::PresetsListModel::changed, this, [this] { scheduleRebuild(); });
  }
  rebuild();
}

void RoutingPresetSection::scheduleRebuild() {
  shell::queueOncePerTurn(this, rebuildQueued_, [this] {
    // Cleared before the rebuild, so a change arriving during it can queue another one.
    rebuildQueued_ = false;
    rebuild();
  });
}

// A missing state model counts as routing off, and a missing presets model as an empty list.
void RoutingPresetSection::rebuild() {
  namespace d = routing_preset_section_detail;
  const auto* state = shell::findModel<shell::AppStateModel>(this);
  const auto* presets = shell::findModel<shell::PresetsListModel>(this);
  view_ = routingPresetView(state != nullptr && state->routingEnabled,
                            state != nullptr ? state->activePresetId : std::nullopt,
                            presets != nullptr ? presets->presets() : std::vector<shell::PresetListEntry>{});
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;

  // Deleting the box deletes its labels and button too, so the pointers into it are reset right
  // after. On the first build body_ is null and the delete does nothing.
  delete body_;
  pill_ = nullptr;
  notice_ = nullptr;
  chips_.clear();
  body_ = new QFrame(this);
  body_->setObjectName(QStringLiteral("routing-preset-box"));
  // The selector by object name limits the border to the box; a bare rule would also reach the
  // child widgets.
  body_->setStyleSheet(
      QStringLiteral("#routing-preset-box { border: 1px solid %1; border-radius: 12px; }").arg(d::css(colors.line)));
  layout()->addWidget(body_);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(10);

  auto* header = new QHBoxLayout;
  auto* icon = d::sectionLabel(QStringLiteral("⤴"), body_);
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(d::css(colors.accentPalette.accent)));
  header->addWidget(icon);
  auto* title = d::sectionLabel(texts::routingPreset(l), body_);
  QFont strong = title->font();
  strong.setWeight(QFont::DemiBold);
  title->setFont(strong);
  header->addWidget(title, 1);
  if (view_.active) {
    // The preset id is the user's or a catalogue's name: plain text.
    pill_ = d::sectionLabel(QStringLiteral("● ") + QString::fromStdString(view_.active->id), body_);
    pill_->setObjectName(QStringLiteral("preset-name-pill"));
    pill_->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 10px; padding: 2px 10px; font-size: 11.5px;")
            .arg(d::css(colors.accentPalette.accent), d::css(colors.accentPalette.accentSoft)));
    header->addWidget(pill_);
  }
  column->addLayout(header);

  auto* rule = new QFrame(body_);
  rule->setFrameShape(QFrame::HLine);
  rule->setStyleSheet(QStringLiteral("color: %1;").arg(d::css(colors.line)));
  column->addWidget(rule);

  auto* band = new QHBoxLayout;
  if (view_.band == RoutingPresetView::Band::counters) {
    auto* chipRow = new QWidget(body_);
    auto* wrap = new common::WrapRowLayout(18, chipRow);
    const std::pair<common::RuleActionUi, QString> chips[] = {
        {common::RuleActionUi::block, texts::blockAlt(l, static_cast<std::int64_t>(view_.active->blockRules))},
        {common::RuleActionUi::direct, texts::directAlt(l, static_cast<std::int64_t>(view_.active->directRules))},
        {common::RuleActionUi::proxy, texts::proxyAlt(l, static_cast<std::int64_t>(view_.active->proxyRules))}};
    for (const auto& [action, text] : chips) {
      const shell::RouteActionColors pair = shell::routeActionColors(colors, action);
      auto* chip = d::sectionLabel(text, chipRow);
      chip->setObjectName(QStringLiteral("rule-count-chip"));
      // The chip needs two colours and so switches to rich text, which is why the label text is
      // escaped before it goes into the markup.
      chip->setTextFormat(Qt::RichText);
      chip->setText(QStringLiteral("<span style=\"color:%1\">■</span>&nbsp;&nbsp;<span style=\"color:%2\">%3</span>")
                        .arg(pair.main.name(), colors.textSecondary.name(), text.toHtmlEscaped()));
      // text() would now return the markup, so the readable text is kept here for chipTexts().
      chip->setProperty("plainText", text);
      chips_.push_back(chip);
      wrap->addWidget(chip);
    }
    band->addWidget(chipRow, 1);
  } else {
    notice_ = d::sectionLabel(view_.band == RoutingPresetView::Band::noActivePreset ? texts::noActivePreset(l)
                                                                                    : texts::routingRulesOff(l),
                              body_);
    notice_->setObjectName(QStringLiteral("routing-preset-notice"));
    notice_->setWordWrap(true);
    notice_->setMaximumWidth(320);
    band->addWidget(notice_, 1);
  }
  action_ = new QPushButton(
      (view_.band == RoutingPresetView::Band::counters ? texts::configure(l) : texts::choosePreset(l)) +
          QStringLiteral("  →"),
      body_);
  action_->setObjectName(QStringLiteral("routing-preset-open"));
  action_->setProperty("vexoKind", QStringLiteral("text"));
  // The router is looked up at the click, and without one the click does nothing. The connection
  // dies with the button, so rebuilds do not pile up handlers.
  connect(action_, &QPushButton::clicked, this, [this] {
    if (shell::Router* router = shell::pageRouter(this)) router->push(QStringLiteral("/routing"));
  });
  band->addWidget(action_, 0, Qt::AlignRight | Qt::AlignVCenter);
  column->addLayout(band);
  // A child created under an already visible parent stays hidden until shown, which is the case
  // when a model change triggers the rebuild.
  body_->show();
}

// Skips the bullet and the space, two characters: "● work" gives "work".
QString RoutingPresetSection::pillText() const { return pill_ != nullptr ? pill_->text().mid(2) : QString(); }
QString RoutingPresetSection::noticeText() const { return notice_ != nullptr ? notice_->text() : QString(); }

QStringList RoutingPresetSection::chipTexts() const {
  QStringList out;
  for (const QLabel* chip : chips_) out.push_back(chip->property("plainText").toString());
  return out;
}

}  // namespace vexo::app::tunnels::screens
