/*
 * Builds the framed DNS card and the parts that other cards reuse: the frame, the header band and
 * the coloured label. DnsServerCard puts a header over a ServerListEditor and passes its callbacks
 * straight on to the editor, so a user's change leaves the card without altering its count. The
 * owner answers with setServers, which refreshes the editor and the count together. Colours are
 * written into style sheets when a widget is built, so a later theme change does not reach an
 * existing card by itself.
 */
#include "app/routing/dns_server_card.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <utility>

#include "app/routing/server_list_editor.hpp"

namespace vexo::app::routing {

namespace dns_server_card_detail {

// Writes the alpha too, so a translucent tint stays translucent in the style sheet.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// The card look and its column.
QVBoxLayout* makeCard(QFrame* card, const shell::AppTheme& theme) {
  card->setObjectName(QStringLiteral("settingsCard"));
  // The selector names the object, so the border does not spread to frames nested in the card.
  // Renaming the card without changing the selector would lose its look.
  card->setStyleSheet(
      QStringLiteral("QFrame#settingsCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
          .arg(css(theme.colors.surfaceRaised), css(theme.colors.line)));
  auto* column = new QVBoxLayout(card);
  // One pixel on each side keeps the children off the border. It is also why the header band
  // rounds its corners by 9 px inside the card's 10.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  return column;
}

}  // namespace dns_server_card_detail

namespace dscd = dns_server_card_detail;

QLabel* colouredPlainLabel(const QString& text, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Without this QLabel guesses the format, and text that looks like markup would be rendered
  // instead of shown as written.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(dscd::css(colour)));
  return label;
}

QFrame* dnsSettingsCard(const shell::AppTheme& theme, QWidget* parent) {
  auto* card = new QFrame(parent);
  dscd::makeCard(card, theme);
  return card;
}

QWidget* dnsCardHeader(const shell::AppTheme& theme, const QString& glyph, const QString& title,
                       const QString& subtitle, const QColor& colour, const QColor& tint, std::optional<int> count,
                       const QString& key) {
  auto* band = new QFrame;
  band->setObjectName(key);
  // The key serves as object name and as style sheet selector, so it has to be a valid identifier
  // such as "direct-dns-header"; a space or a dot would break the rule.
  band->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: none; border-bottom: 1px solid %3; "
                                     "border-top-left-radius: 9px; border-top-right-radius: 9px; }")
                          .arg(key, dscd::css(tint), dscd::css(theme.colors.line)));
  auto* row = new QHBoxLayout(band);
  row->setContentsMargins(12, 8, 12, 8);
  row->addWidget(colouredPlainLabel(glyph, colour, band));
  auto* titleLabel = colouredPlainLabel(title, colour, band);
  titleLabel->setWordWrap(false);
  QFont bold = titleLabel->font();
  bold.setWeight(QFont::DemiBold);
  titleLabel->setFont(bold);
  row->addWidget(titleLabel);
  // The stretch gives the subtitle the spare width, which pushes the count to the far edge while
  // the title stays on one line.
  row->addWidget(colouredPlainLabel(subtitle, theme.colors.textTertiary, band), 1);
  // Tests whether a count was given, not its value, so an empty list still shows 0.
  if (count) {
    auto* countLabel = colouredPlainLabel(QString::number(*count), colour, band);
    countLabel->setObjectName(key + QStringLiteral("-count"));
    countLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    row->addWidget(countLabel);
  }
  return band;
}

DnsServerCard::DnsServerCard(Inputs inputs, QWidget* parent) : QFrame(parent) {
  const shell::AppTheme& theme = shell::themeOf(parent);
  QVBoxLayout* column = dscd::makeCard(this, theme);
  const QString key = inputs.keyPrefix + QStringLiteral("-dns-header");
  // Runs before the callbacks and the placeholder are moved out of inputs below; the fields read
  // here are copied, not moved.
  QWidget* header = dnsCardHeader(theme, inputs.glyph, inputs.title, inputs.subtitle, inputs.accent, inputs.tint,
                                  static_cast<int>(inputs.servers.size()), key);
  header->setParent(this);
  // Found by the name dnsCardHeader builds from the key, so the "-count" suffix has to be the same
  // in both places.
  count_ = header->findChild<QLabel*>(key + QStringLiteral("-count"));
  column->addWidget(header);
  auto* body = new QWidget(this);
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(12, 10, 12, 6);
  ServerListEditor::Inputs in;
  in.accent = inputs.accent;
  in.addresses = inputs.servers;
  in.onAdd = std::move(inputs.onAdd);
  in.onEdit = std::move(inputs.onReplace);
  in.onRemove = std::move(inputs.onRemove);
  in.locked = inputs.readOnly;
  in.keyPrefix = inputs.keyPrefix;
  in.emptyNote = std::move(inputs.placeholder);
  // Made inside its card: the editor reads the theme of the tree it is in.
  editor_ = new ServerListEditor(std::move(in), body);
  bodyColumn->addWidget(editor_);
  column->addWidget(body);
}

// Editor and count change together here; updating the editor alone would leave the old number in
// the header.
void DnsServerCard::setServers(const QStringList& servers) {
  editor_->setAddresses(servers);
  if (count_ != nullptr) count_->setText(QString::number(servers.size()));
}

QString DnsServerCard::countText() const { return count_ != nullptr ? count_->text() : QString(); }

}  // namespace vexo::app::routing
