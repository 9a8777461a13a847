/*
 * Builds the DNS tab of the preset editor: host overrides first, then the direct and remote server
 * cards, the switches and a help line. Edits and display run in a circle: fields, buttons and
 * switches call `PresetEditorModel`, and its `changed` signal queues a `sync()` that writes the
 * model's values back into the widgets. Host rows are replaced when their entry changes, and the
 * AI card comes and goes with an experiment of the app state; the other widgets are made once. The
 * add line and the two cards change their layout by width, and only when a limit is crossed.
 */
#include "app/routing/preset_dns_tab.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/routing/dns_server_card.hpp"
#include "app/routing/preset_editor_actions.hpp"
#include "app/routing/preset_page_header.hpp"
#include "app/routing/server_list_editor.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/dns_geo_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"

namespace vexo::app::routing {

namespace preset_dns_tab_detail {

// Used both for the fields' font and for measuring their texts, so `hostsColumnWidth` fits what is
// drawn.
constexpr double kHostsFieldSize = 12.5;
// Compared with the width of the cards' row: 720 places the cards side by side, 719 one below the
// other.
constexpr int kCardsSideBySideFrom = 720;
constexpr int kGap = 14;

// Written as #AARRGGBB, so a translucent theme colour keeps its alpha in the style sheet.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

QFont hostFieldFont(const QWidget* context) {
  // A context that reports no usable resolution is treated as 96 dpi.
  return common::monoTextStyle(kHostsFieldSize)
      .font(context->font(), context->logicalDpiY() > 0 ? context->logicalDpiY() : 96.0);
}

// The theme and the font come from `themeFrom` and not from `parent`, so a field can go into a
// container that was only just made.
QLineEdit* hostField(const QString& text, const QString& hint, const QWidget* themeFrom, QWidget* parent) {
  const shell::AppTheme& theme = shell::themeOf(themeFrom);
  auto* field = new QLineEdit(text, parent);
  field->setFont(hostFieldFont(themeFrom));
  field->setPlaceholderText(hint);
  // The side padding of 8 and the border of 1 are part of the 18 pixels that `hostsColumnWidth`
  // adds; change them together.
  field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 6px 8px; }")
                           .arg(css(theme.colors.line)));
  return field;
}

QLabel* mutedLabel(const QString& text, const shell::AppTheme& theme, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(theme.text.bodySmall.font());
  label->setStyleSheet(QStringLiteral("color: %1;").arg(css(theme.colors.textTertiary)));
  return label;
}

// A bordered card (radius 10) with a title, a muted subtitle and a switch.
QFrame* switchCard(const QString& title, const QString& subtitle, QCheckBox* toggle, const shell::AppTheme& theme,
                   QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("dns-switch-card"));
  // The selector names the card, because `QLabel` is a `QFrame` too and a plain `QFrame` rule
  // would draw a border around both texts.
  card->setStyleSheet(QStringLiteral("QFrame#dns-switch-card { border: 1px solid %1; border-radius: 10px; }")
                          .arg(css(theme.colors.line)));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 12, 14, 12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* titleLabel = new QLabel(title, card);
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setWordWrap(true);
  texts->addWidget(titleLabel);
  texts->addWidget(mutedLabel(subtitle, theme, card));
  row->addLayout(texts, 1);
  // The switch comes in without a parent and belongs to the card from here on: deleting the card
  // deletes it as well.
  toggle->setParent(card);
  row->addWidget(toggle, 0, Qt::AlignVCenter);
  return card;
}

QStringList toList(const std::vector<std::string>& servers) {
  QStringList out;
  // The order is kept, since the index a server card reports back is used as the index in the
  // model's list.
  for (const auto& s : servers) out << QString::fromStdString(s);
  return out;
}

}  // namespace preset_dns_tab_detail

namespace pdtd = preset_dns_tab_detail;

double hostsColumnWidth(const QWidget* context) {
  const auto& l = shell::localizedTexts(context);
  const common::TextStyle mono = common::monoTextStyle(pdtd::kHostsFieldSize);
  // Measures the two hints of the add line, the translated host name and the sample address, and
  // takes the wider one for both columns.
  const double widest = std::max(common::measureTextWidth(context, texts::hostname(l), mono),
                                 common::measureTextWidth(context, QStringLiteral("192.168.1.1"), mono));
  // 8 + 8 of padding and 2 of border.
  return widest + 18;
}

bool hostsAddLineFits(double availableWidth, double columnWidth) {
  // 6 + 14 + 6 + 6 of gaps and arrow, 48 of button.
  return availableWidth >= 2 * columnWidth + 80;
}

// ---- HostArrow ----

HostArrow::HostArrow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("host-arrow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new PageIcon(PageIcon::Kind::arrow, 14, shell::themeOf(parent).colors.textTertiary, this));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// ---- HostRow ----

HostRow::HostRow(PresetEditorModel& model, int index, const HostEntry& entry, QWidget* parent)
    : QWidget(parent), model_(&model), index_(index), entry_(entry) {
  // The row is a snapshot: it keeps the index and entry it was built with and is never updated.
  // `HostsSection::sync()` compares that entry with the model and puts a new row in its place when
  // they differ.
  const QString host = QString::fromStdString(entry.host);
  const QString address = QString::fromStdString(entry.address);
  setObjectName(QStringLiteral("host-row-") + QString::number(index));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  const bool editable = !model.readOnly();
  host_ = pdtd::hostField(host, {}, parent, this);
  host_->setObjectName(QStringLiteral("host-%1-%2").arg(index).arg(host));
  host_->setReadOnly(!editable);
  host_->setEnabled(editable);
  address_ = pdtd::hostField(address, {}, parent, this);
  address_->setObjectName(QStringLiteral("ip-%1-%2").arg(index).arg(address));
  address_->setReadOnly(!editable);
  address_->setEnabled(editable);
  row->addWidget(host_, 1);
  row->addSpacing(6);
  row->addWidget(new HostArrow(this));
  row->addSpacing(6);
  row->addWidget(address_, 1);
  // A read-only row ends here, with disabled fields, nothing connected and no remove button.
  if (!editable) return;
  // An edit is taken when the field is left or Enter is pressed: the row
  // is built anew for its new text, which must not happen under the cursor.
  connect(host_, &QLineEdit::editingFinished, this, [this] {
    // The signal also comes when Enter is pressed in an unchanged field, so only a real difference
    // is sent. The other half is taken from the stored entry, not from the neighbouring field.
    if (model_ && host_->text().toStdString() != entry_.host)
      model_->replaceHost(index_, host_->text().toStdString(), entry_.address);
  });
  connect(address_, &QLineEdit::editingFinished, this, [this] {
    if (model_ && address_->text().toStdString() != entry_.address)
      model_->replaceHost(index_, entry_.host, address_->text().toStdString());
  });
  remove_ = new QPushButton(this);
  remove_->setObjectName(QStringLiteral("host-remove-") + QString::number(index));
  remove_->setProperty("vexoKind", QStringLiteral("icon"));
  auto* mark = new QHBoxLayout(remove_);
  mark->setContentsMargins(0, 0, 0, 0);
  mark->addWidget(new PageIcon(PageIcon::Kind::close, 14, shell::themeOf(parent).colors.textTertiary, remove_), 0,
                  Qt::AlignCenter);
  remove_->setFixedSize(28, 28);
  connect(remove_, &QPushButton::clicked, this, [this] {
    // The index is right as long as the row stands at the model's position; after a removal the
    // following rows no longer match their entries and are rebuilt with new indexes.
    if (model_) model_->removeHost(index_);
  });
  row->addSpacing(4);
  row->addWidget(remove_);
}

// ---- HostsSection ----

HostsSection::HostsSection(PresetEditorModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
  setObjectName(QStringLiteral("hosts-section"));
  const shell::AppTheme& theme = shell::themeOf(parent);
  const auto& l = shell::localizedTexts(parent);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new PageIcon(PageIcon::Kind::dns, 14, theme.colors.textSecondary, this));
  auto* title = new QLabel(texts::hosts(l), this);
  title->setTextFormat(Qt::PlainText);
  QFont bold = title->font();
  bold.setPixelSize(13);
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  header->addWidget(title);
  auto* subtitle = pdtd::mutedLabel(texts::overrideDNSResolution(l), theme, this);
  // Limits the wrapped subtitle to two lines: with a line spacing of 15 that is 2 * 15 + 2 = 32
  // pixels.
  subtitle->setMaximumHeight(2 * subtitle->fontMetrics().lineSpacing() + 2);
  header->addWidget(subtitle, 1);
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("hosts-count"));
  count_->setFont(common::monoTextStyle(12).font(font(), 96.0));
  header->addWidget(count_);
  column->addLayout(header);
  // The rows have a column of their own between the header and the add line, so appending a row
  // never puts it below the add line.
  rowsColumn_ = new QVBoxLayout;
  rowsColumn_->setSpacing(6);
  column->addLayout(rowsColumn_);
  // For a read-only preset the add line is not made at all; `pressAdd()` and `layoutAddLine()`
  // test for that.
  if (!model.readOnly()) {
    // Measured once, as each later resize only compares against it.
    columnWidth_ = hostsColumnWidth(this);
    addLine_ = new QWidget(this);
    addLine_->setObjectName(QStringLiteral("hosts-add-line"));
    addHost_ = pdtd::hostField({}, texts::hostname(l), parent, addLine_);
    addHost_->setObjectName(QStringLiteral("hosts-add-host"));
    addArrow_ = new HostArrow(addLine_);
    addAddress_ = pdtd::hostField({}, QStringLiteral("192.168.1.1"), parent, addLine_);
    addAddress_->setObjectName(QStringLiteral("hosts-add-ip"));
    addButton_ = new QPushButton(QStringLiteral("+"), addLine_);
    addButton_->setObjectName(QStringLiteral("hosts-add"));
    addButton_->setProperty("vexoKind", QStringLiteral("icon"));
    addButton_->setFixedWidth(42);
    connect(addButton_, &QPushButton::clicked, this, [this] { pressAdd(); });
    column->addWidget(addLine_);
    // Forced, because the line has no layout yet and the stored state might already equal the
    // result, which would end the call early.
    layoutAddLine(true);
  }
  sync();
}

QString HostsSection::countText() const { return count_->text(); }

void HostsSection::pressAdd() {
  if (!model_ || addHost_ == nullptr) return;
  // Both texts are copied before the fields are cleared, and the model is told last, when the line
  // is ready for the next entry.
  const std::string host = addHost_->text().toStdString();
  const std::string address = addAddress_->text().toStdString();
  // Cleared also when nothing was added: an empty part is simply not taken.
  addHost_->clear();
  addAddress_->clear();
  model_->addHost(host, address);
}

void HostsSection::sync() {
  if (!model_) return;
  // Brings the rows in line with the model position by position. With a, b, c shown and a removed,
  // the model holds b, c: rows 0 and 1 differ and are rebuilt, and row 2 is dropped at the end.
  const std::vector<HostEntry> hosts = model_->hosts();
  count_->setText(QString::number(hosts.size()));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // An unchanged row is kept as it is, and with it the focus and the cursor of someone typing in
    // it.
    if (i < rows_.size() && rows_[i]->entry() == hosts[i]) continue;
    auto* row = new HostRow(*model_, static_cast<int>(i), hosts[i], this);
    if (i < rows_.size()) {
      rowsColumn_->replaceWidget(rows_[i], row);
      rows_[i]->setParent(nullptr);
      rows_[i]->deleteLater();
      rows_[i] = row;
    } else {
      rowsColumn_->addWidget(row);
      rows_.push_back(row);
    }
    // Qt does not show a child that is added to an already visible parent; while the section is
    // hidden, its rows appear together with it.
    if (isVisible()) row->show();
  }
  while (rows_.size() > hosts.size()) {
    HostRow* gone = rows_.back();
    rows_.pop_back();
    rowsColumn_->removeWidget(gone);
    // Detaching takes the row off the screen at once, while `deleteLater` keeps the object until
    // control is back in the event loop, so a signal of the row that is still being handled can
    // finish.
    gone->setParent(nullptr);
    gone->deleteLater();
  }
}

void HostsSection::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutAddLine(false);
}

void HostsSection::layoutAddLine(bool force) {
  if (addLine_ == nullptr) return;
  const bool fits = hostsAddLineFits(width(), columnWidth_);
  // While the width changes without crossing the limit, the existing layout is right and is not
  // rebuilt.
  if (!force && fits == oneLine_) return;
  oneLine_ = fits;
  // A widget accepts a new layout only when the old one is gone. Deleting it leaves the fields,
  // the arrow and the button alive, because they are children of `addLine_`.
  delete addLine_->layout();
  if (fits) {
    auto* row = new QHBoxLayout(addLine_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(addHost_, 1);
    row->addSpacing(6);
    row->addWidget(addArrow_);
    row->addSpacing(6);
    row->addWidget(addAddress_, 1);
    row->addSpacing(6);
    row->addWidget(addButton_);
    return;
  }
  // The host on a line of its own; arrow, address and button below.
  auto* column = new QVBoxLayout(addLine_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(addHost_);
  auto* second = new QHBoxLayout;
  second->setSpacing(0);
  second->addWidget(addArrow_);
  second->addSpacing(6);
  second->addWidget(addAddress_, 1);
  second->addSpacing(6);
  second->addWidget(addButton_);
  column->addLayout(second);
}

// ---- DnsCardsRow ----

DnsCardsRow::DnsCardsRow(DnsServerCard* direct, DnsServerCard* remote, QWidget* parent)
    : QWidget(parent), direct_(direct), remote_(remote) {
  setObjectName(QStringLiteral("dns-cards"));
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(pdtd::kGap);
  // The row takes over both cards, whatever parent they were made with.
  direct_->setParent(this);
  remote_->setParent(this);
  // Starts stacked; the first resize to 720 or more switches over.
  arrange(false);
}

void DnsCardsRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool side = width() >= pdtd::kCardsSideBySideFrom;
  if (side != sideBySide_) arrange(side);
}

void DnsCardsRow::arrange(bool sideBySide) {
  sideBySide_ = sideBySide;
  // Taken out of the grid first, since adding a card again would otherwise leave its former cell
  // in place. The cards themselves are not touched.
  grid_->removeWidget(direct_);
  grid_->removeWidget(remote_);
  // The direct card comes first in both layouts.
  grid_->addWidget(direct_, 0, 0, Qt::AlignTop);
  if (sideBySide) {
    grid_->addWidget(remote_, 0, 1, Qt::AlignTop);
    // Equal stretch shares the width after the gap: at 720 that is (720 - 14) / 2 = 353 for each
    // card, if their minimum widths allow it.
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
  } else {
    grid_->addWidget(remote_, 1, 0, Qt::AlignTop);
    grid_->setColumnStretch(0, 1);
    // Resets the stretch of the side-by-side layout; otherwise the empty second column would go on
    // claiming its share of the width.
    grid_->setColumnStretch(1, 0);
  }
}

// ---- PresetDnsTab ----

PresetDnsTab::PresetDnsTab(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preset-dns-tab"));
  model_ = shell::findModel<PresetEditorModel>(parent);
  appState_ = shell::findModel<shell::AppStateModel>(parent);
  column_ = scrollingTabColumn(this, pdtd::kGap);
  // The parts are made as children of the scrolled body that holds the column, not of the tab
  // itself.
  QWidget* body = column_->parentWidget();
  // Without an editor model the tab stays empty; `sync()` and the switch handlers test the model
  // again, as it can also go away later.
  if (!model_) return;
  const shell::AppTheme& theme = shell::themeOf(parent);
  const auto& l = shell::localizedTexts(parent);
  PresetEditorModel* model = model_.data();
  const bool readOnly = model->readOnly();

  hosts_ = new HostsSection(*model, body);
  column_->addWidget(hosts_);

  using List = PresetEditorModel::DnsList;
  // Captures by reference because it is only called within this constructor. The callbacks it
  // creates live on in the cards and therefore capture by value.
  auto cardInputs = [&](List list) {
    DnsServerCard::Inputs in;
    const bool direct = list == List::direct;
    const auto colours = shell::routeActionColors(theme.colors,
                                                  direct ? common::RuleActionUi::direct : common::RuleActionUi::proxy);
    in.title = direct ? texts::directDNS(l) : texts::remoteDNS(l);
    in.subtitle = direct ? texts::resolvesDirectRoutedDomains(l) : texts::resolvesProxyRoutedDomains(l);
    // A direction sign and a forking route.
    in.glyph = direct ? QString::fromUtf8("\u2933") : QString::fromUtf8("\u2325");
    in.accent = colours.main;
    in.tint = colours.tint;
    in.servers = pdtd::toList(direct ? model->directDns() : model->remoteDns());
    in.readOnly = readOnly;
    in.keyPrefix = direct ? QStringLiteral("d") : QStringLiteral("r");
    if (direct) in.placeholder = texts::notSetDirect(l);
    // Held weakly: a card may still report an edit when the model is gone, and the edit is then
    // dropped.
    QPointer<PresetEditorModel> m = model;
    in.onAdd = [m, list](const QString& text) {
      if (m) m->addDnsServer(list, text.toStdString());
    };
    in.onReplace = [m, list](int index, const QString& text) {
      if (m) m->replaceDnsServer(list, index, text.toStdString());
    };
    in.onRemove = [m, list](int index) {
      if (m) m->removeDnsServer(list, index);
    };
    return in;
  };
  direct_ = new DnsServerCard(cardInputs(List::direct), body);
  direct_->setObjectName(QStringLiteral("dns-card-direct"));
  remote_ = new DnsServerCard(cardInputs(List::remote), body);
  remote_->setObjectName(QStringLiteral("dns-card-remote"));
  cards_ = new DnsCardsRow(direct_, remote_, body);
  column_->addWidget(cards_);

  prefer_ = new QCheckBox;
  prefer_->setObjectName(QStringLiteral("dns-prefer-connection"));
  prefer_->setEnabled(!readOnly);
  // `clicked` comes from the user alone and not from `setChecked`, so the value written by
  // `sync()` does not return to the model as an edit.
  connect(prefer_, &QCheckBox::clicked, this, [this](bool on) {
    if (model_) model_->setPreferConnectionDns(on);
    // Shows what the model holds after the call, so a value it did not take over does not stay
    // ticked.
    if (model_) prefer_->setChecked(model_->preferConnectionDns());
  });
  column_->addWidget(
      pdtd::switchCard(texts::preferTheConnectionsDNS(l), texts::wireGuardAmneziaWGDNS(l), prefer_, theme, body));

  auto* help = pdtd::mutedLabel(texts::hostsOverrideDNS(l), theme, body);
  help->setObjectName(QStringLiteral("dns-help"));
  column_->addWidget(help);
  column_->addStretch(1);

  // Changes that follow each other in one turn share a single `sync()`, and the rows are rebuilt
  // after the edit that caused it has returned, not in the middle of it.
  connect(model, &PresetEditorModel::changed, this,
          [this] { shell::queueOncePerTurn(this, syncQueued_, [this] { sync(); }); });
  // The app state is optional: without it the experiment counts as off and the AI card is not
  // made.
  if (appState_) connect(appState_.data(), &shell::AppStateModel::changed, this, [this] { syncAiSwitch(); });
  sync();
}

void PresetDnsTab::sync() {
  // Reset before the model test, so that the next change can queue a pass again even if this one
  // does nothing.
  syncQueued_ = false;
  if (!model_) return;
  hosts_->sync();
  direct_->setServers(pdtd::toList(model_->directDns()));
  remote_->setServers(pdtd::toList(model_->remoteDns()));
  prefer_->setChecked(model_->preferConnectionDns());
  syncAiSwitch();
}

void PresetDnsTab::syncAiSwitch() {
  if (!model_) return;
  const bool experiment = appState_ && appState_->experimentAiViaComss;
  if (!experiment) {
    if (aiCard_ != nullptr) {
      column_->removeWidget(aiCard_);
      aiCard_->deleteLater();
      aiCard_ = nullptr;
      // The switch is a child of the card and goes with it, so both pointers are cleared together;
      // a null `aiCard_` is also what lets the card be made again.
      ai_ = nullptr;
    }
    return;
  }
  if (aiCard_ == nullptr) {
    const shell::AppTheme& theme = shell::themeOf(this);
    const auto& l = shell::localizedTexts(this);
    ai_ = new QCheckBox;
    ai_->setObjectName(QStringLiteral("dns-ai-via-comss"));
    // The new state of the box is ignored: `flipAiViaComss()` works from the model's value.
    connect(ai_, &QCheckBox::clicked, this, [this](bool) { flipAiViaComss(); });
    aiCard_ = pdtd::switchCard(texts::aiServicesViaComss(l), texts::copilotGoesDirectly(l), ai_, theme,
                               column_->parentWidget());
    // After the preference switch's card.
    column_->insertWidget(column_->indexOf(cards_) + 2, aiCard_);
    if (isVisible()) aiCard_->show();
  }
  ai_->setChecked(model_->aiViaComss());
  // In an editable preset the switch is always usable. In a read-only one it is usable too, but
  // not while an earlier switch is still running.
  ai_->setEnabled(!model_->readOnly() || !model_->aiViaComssBusy());
}

void PresetDnsTab::flipAiViaComss() {
  if (!model_ || ai_ == nullptr) return;
  // Taken from the model, because the click has already toggled the box itself.
  const bool wanted = !model_->aiViaComss();
  // The switch shows the model's value until the model changes.
  ai_->setChecked(model_->aiViaComss());
  // An editable preset takes the value directly; a read-only one goes through an action on the
  // presets list, which has to be found in the provider scope.
  if (!model_->readOnly()) {
    model_->setAiViaComss(wanted);
    return;
  }
  // Prevents a second action from starting before the first has finished.
  if (model_->aiViaComssBusy()) return;
  auto* presets = shell::findModel<shell::PresetsListModel>(this);
  if (presets == nullptr) return;
  switchAiServicesAction(this, *presets, *model_, wanted);
}

}  // namespace vexo::app::routing
