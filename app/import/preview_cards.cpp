/*
 * Builds the read-only preview widgets of the import screen from summaries that are already
 * parsed. Each card's constructor sets up a column through cardColumn, then fills it top to bottom
 * with header, stats, field rows, chips and buttons from the shared make functions. Colours are
 * not set while building: each piece carries a role in a dynamic property, and a filter on the
 * card turns roles into stylesheets when the card is shown, reparented or gets a new palette. A
 * piece with a role therefore needs such a card above it to get its look. User actions leave
 * through callbacks passed in by the caller.
 */
#include "app/import/preview_cards.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>

#include <algorithm>
#include <optional>

#include "app/common/text_styles.hpp"
#include "app/import/subscription_choices.hpp"
#include "app/import/subscription_fetch.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"

namespace vexo::app::imports {

namespace preview_cards_detail {

constexpr int kChipGap = 6;
constexpr int kStatGap = 10;
constexpr int kSectionGap = 12;
// Name of the dynamic property that links the builders to applyLook. The values are plain strings
// compared there, so a new role needs a branch in applyLook; a value without one leaves the widget
// unstyled and raises no error.
constexpr char kRole[] = "vexoPreviewRole";

// A spacing of 0 means "keep what the mono style brings", so this helper cannot be used to force
// the letter spacing to zero.
QFont monoFont(const QWidget* w, double size, int weight, double spacing = 0) {
  auto style = common::monoTextStyle(size, weight);
  if (spacing != 0) style.letterSpacing = spacing;
  return style.font(w->font());
}

// Plain text is forced because QLabel otherwise guesses the format, and a server or provider name
// holding markup would be rendered as rich text instead of shown literally.
QLabel* plainLabel(const QString& text, const QString& role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setProperty(kRole, role);
  return label;
}

// Keeps the alpha channel, which the soft and overlay colours may need: half-transparent black
// becomes #80000000, a form Qt stylesheets accept.
QString hex(const QColor& c) { return c.name(QColor::HexArgb); }

// The look of every marked child, from the theme the card now stands in.
void applyLook(QWidget* root) {
  // The theme is looked up anew on each call, so a card moved under another parent takes the
  // colours valid there. The sheets below set colours, borders and padding but no font, so the
  // fonts given by the builders stay in force.
  const auto& c = shell::themeOf(root).colors;
  const auto& a = c.accentPalette;
  // The search is recursive but leaves out the root itself, so a role set on the card widget would
  // have no effect.
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const QString role = w->property(kRole).toString();
    QString sheet;
    if (role == u"tag") {
      sheet = QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 2px 6px;")
                  .arg(hex(a.accent), hex(a.accentSoft));
    } else if (role == u"muted") {
      sheet = QStringLiteral("color: %1;").arg(hex(c.textSecondary));
    } else if (role == u"primary") {
      sheet = QStringLiteral("color: %1;").arg(hex(c.textPrimary));
    } else if (role == u"accent") {
      sheet = QStringLiteral("color: %1;").arg(hex(a.accent));
    } else if (role == u"stat") {
      // The object name selector keeps the border on the box; a bare declaration would also apply
      // to the labels inside it. The box must have its object name before this runs.
      sheet =
          QStringLiteral("QWidget#%1 { border: 1px solid %2; border-radius: 8px; }").arg(w->objectName(), hex(c.line));
    } else if (role == u"chip") {
      sheet = QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 2px 7px;")
                  .arg(hex(c.textSecondary), hex(c.overlaySubtle));
    } else if (role == u"chipHighlighted") {
      sheet = QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 2px 7px;")
                  .arg(hex(a.accent), hex(a.accentSoft));
    } else if (role == u"warning") {
      // One sheet on the box colours both the frame and the labels inside it. Those labels carry
      // an empty role, so they get no sheet of their own that would override the QLabel rule.
      sheet = QStringLiteral(
                  "QWidget#%1 { background: %2; border: 1px solid %3; border-radius: 10px; } "
                  "QLabel { color: %4; }")
                  .arg(w->objectName(), hex(c.status.warningSoft), hex(c.status.warningMid), hex(c.status.warning));
    } else if (role == u"tinted") {
      sheet =
          QStringLiteral("QWidget#%1 { background: %2; border-radius: 10px; }").arg(w->objectName(), hex(a.accentSoft));
    } else if (role == u"example") {
      sheet =
          QStringLiteral("QWidget#%1 { border: 1px solid %2; border-radius: 8px; }").arg(w->objectName(), hex(c.line));
    } else if (role == u"iconMuted" || role == u"iconDanger") {
      const bool danger = role == u"iconDanger";
      sheet = QStringLiteral("background: %1; color: %2; border-radius: 10px;")
                  .arg(hex(danger ? c.status.dangerSoft : c.overlaySubtle),
                       hex(danger ? c.status.danger : c.textSecondary));
    } else {
      // Widgets without a known role keep whatever stylesheet they have; they are not reset.
      continue;
    }
    // Setting a stylesheet makes Qt restyle the widget even if the text is the same, so unchanged
    // sheets are skipped. Showing a card again under the same theme then costs just the
    // comparison.
    if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
  }
}

// Restyles the marked children whenever the card moves or the theme changes.
class LookFilter final : public QObject {
 public:
  // Being a child of the watched widget, the filter is deleted together with it, so nobody has to
  // remove or own it separately.
  explicit LookFilter(QWidget* root) : QObject(root), root_(root) { root->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Show covers the first styling: the filter is installed before the card has its children, and
    // by the time the card appears they are in place. Children added to a visible card later stay
    // without a look until one of these events comes again.
    if (watched == root_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange ||
                             event->type() == QEvent::Show)) {
      applyLook(root_);
    }
    // The event is just observed; returning true would keep the card from handling its own show
    // and palette events.
    return false;
  }

 private:
  QWidget* root_;
};

// Call this once, first thing, on a card that has no layout yet. The object name is how the card
// is found from outside, and the returned column is owned by the card.
QVBoxLayout* cardColumn(QWidget* card, const char* name) {
  card->setObjectName(QString::fromLatin1(name));
  new LookFilter(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kSectionGap);
  return column;
}

// The row belongs to the column once added. Callers add each stat with stretch 1, so the stats
// share the width evenly apart from their minimum sizes.
QHBoxLayout* statRow(QVBoxLayout* column) {
  auto* row = new QHBoxLayout;
  row->setSpacing(kStatGap);
  column->addLayout(row);
  return row;
}

}  // namespace preview_cards_detail

namespace pcd = preview_cards_detail;

PreviewChipFlow::PreviewChipFlow(const std::vector<PreviewChipSpec>& chips, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preview-chips"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Tells the surrounding layout that the height depends on the width; without it, wrapped lines
  // would not be given the extra height they need.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  for (const PreviewChipSpec& spec : chips) {
    auto* chip = pcd::plainLabel(spec.text,
                                 spec.highlighted ? QStringLiteral("chipHighlighted") : QStringLiteral("chip"), this);
    chip->setObjectName(QStringLiteral("preview-chip"));
    chip->setProperty("strong", spec.strong);
    // The two flags are independent: strong changes weight and letter spacing, highlighted changes
    // the colours through the role. A chip can have both.
    chip->setFont(pcd::monoFont(this, 11, spec.strong ? 600 : 400, spec.strong ? 0.6 : 0));
    chips_.push_back(chip);
  }
}

QStringList PreviewChipFlow::chipTexts() const {
  QStringList texts;
  for (const QLabel* chip : chips_) texts.append(chip->text());
  return texts;
}

// Measuring and moving share this one pass, so the height reported to the layout matches the lines
// actually drawn. With chips 50, 60 and 40 wide, 20 high, and a width of 120: the second ends at
// 56 + 60 = 116 and fits, the third would end at 122 + 40 = 162 and wraps to y = 26, giving a
// height of 46. The method is const yet moves the labels when apply is true, since it changes the
// widgets pointed to and not the vector.
int PreviewChipFlow::place(int width, bool apply) const {
  int x = 0, y = 0, lineHeight = 0;
  for (QLabel* chip : chips_) {
    const QSize size = chip->sizeHint();
    // The test for x > 0 keeps a chip wider than the box on the line it starts; without it, such a
    // chip at the very front would leave an empty line above itself. It then runs past the right
    // edge.
    if (x > 0 && x + size.width() > width) {
      x = 0;
      y += lineHeight + pcd::kChipGap;
      lineHeight = 0;
    }
    if (apply) chip->setGeometry(QRect(QPoint(x, y), size));
    x += size.width() + pcd::kChipGap;
    lineHeight = std::max(lineHeight, size.height());
  }
  // The last line is still open when the loop ends, so its height is added here. An empty flow
  // takes no height.
  return chips_.empty() ? 0 : y + lineHeight;
}

int PreviewChipFlow::heightForWidth(int width) const { return place(width, false); }

// Asks for the width that puts all chips on one line. Chips 50 and 60 wide sum to 122 with a gap
// after each; the trailing gap is taken off for the result, 116. Measuring at 122 gives the same
// single line as 116 would. With no chips the clamp turns -6 into 0.
QSize PreviewChipFlow::sizeHint() const {
  int width = 0;
  for (const QLabel* chip : chips_) width += chip->sizeHint().width() + pcd::kChipGap;
  return {std::max(0, width - pcd::kChipGap), place(std::max(1, width), false)};
}

// The narrowest useful box holds the widest chip, and the height is that of the flow wrapped at
// this width. For chips 50, 60 and 40 wide and 20 high that is three lines, 60 by 72.
QSize PreviewChipFlow::minimumSizeHint() const {
  int widest = 0;
  for (const QLabel* chip : chips_) widest = std::max(widest, chip->sizeHint().width());
  return {widest, place(widest, false)};
}

void PreviewChipFlow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The labels are in no layout, so this is where they get their positions, from the new width.
  place(event->size().width(), true);
}

// The parent must not be null, as its locale decides how the title is upper-cased. The same holds
// for the field row, the stat and the section label below.
QWidget* makePreviewCardHeader(const QString& title, QWidget* parent) {
  auto* header = new QWidget(parent);
  header->setObjectName(QStringLiteral("preview-card-header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* tag = pcd::plainLabel(upperCaseForLocale(title, parent->locale()), QStringLiteral("tag"), header);
  tag->setObjectName(QStringLiteral("preview-card-title"));
  tag->setFont(pcd::monoFont(header, 10, 600, 0.6));
  row->addWidget(tag);
  auto* word = pcd::plainLabel(texts::defaultView(shell::localizedTexts(parent)), QStringLiteral("muted"), header);
  word->setFont(pcd::monoFont(header, 10.5, 400));
  row->addWidget(word);
  row->addStretch(1);
  return header;
}

QWidget* makePreviewFieldRow(const QString& label, const QString& value, bool mono, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("preview-field-row"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  auto* name = pcd::plainLabel(upperCaseForLocale(label, parent->locale()), QStringLiteral("muted"), box);
  name->setObjectName(QStringLiteral("preview-field-label"));
  name->setFont(pcd::monoFont(box, 11.5, 500, 0.69));
  row->addWidget(name);
  row->addStretch(1);
  auto* shown = pcd::plainLabel(value, QStringLiteral("primary"), box);
  shown->setObjectName(QStringLiteral("preview-field-value"));
  shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  if (mono) {
    shown->setFont(pcd::monoFont(box, 12.5, 500));
  } else {
    // Starts from the font the label already has and changes just the weight, so an ordinary value
    // keeps the interface font and size.
    QFont f = shown->font();
    f.setWeight(QFont::Medium);
    shown->setFont(f);
  }
  row->addWidget(shown);
  return box;
}

QWidget* makePreviewStat(const QString& label, const QString& value, bool highlighted, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("preview-stat"));
  box->setProperty(pcd::kRole, QStringLiteral("stat"));
  box->setProperty("highlighted", highlighted);
  // A plain QWidget needs this attribute for the stylesheet's border and background to be painted
  // reliably; the other framed boxes here set it for the same reason.
  box->setAttribute(Qt::WA_StyledBackground, true);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(2);
  auto* name = pcd::plainLabel(upperCaseForLocale(label, parent->locale()), QStringLiteral("muted"), box);
  name->setObjectName(QStringLiteral("preview-stat-label"));
  name->setFont(common::monoCaptionStyle(9.5).font(box->font()));
  column->addWidget(name);
  auto* shown = pcd::plainLabel(value, highlighted ? QStringLiteral("accent") : QStringLiteral("primary"), box);
  shown->setObjectName(QStringLiteral("preview-stat-value"));
  shown->setFont(pcd::monoFont(box, 14, 600));
  column->addWidget(shown);
  return box;
}

QLabel* makePreviewSectionLabel(const QString& text, QWidget* parent) {
  auto* label = pcd::plainLabel(upperCaseForLocale(text, parent->locale()), QStringLiteral("muted"), parent);
  label->setObjectName(QStringLiteral("preview-section-label"));
  label->setFont(common::monoCaptionStyle().font(parent->font()));
  return label;
}

// Labels and samples are literal and not translated. Each inner string is one line, joined with
// newlines by makePreviewMessage, so the leading spaces of the YAML entry matter as indentation.
std::vector<PreviewExample> acceptedFormatExamples() {
  return {{QStringLiteral("WireGuard"),
           {QStringLiteral("[Interface]"), QStringLiteral("PrivateKey=…"), QStringLiteral("Address=10.0.0.2/32")}},
          {QStringLiteral("Hysteria2 URL"), {QStringLiteral("hysteria2://…@host:443?obfs=salamander#name")}},
          {QStringLiteral("Clash YAML"),
           {QStringLiteral("proxies:"), QStringLiteral("  - { name: edge, type: vmess, … }")}}};
}

QWidget* makePreviewMessage(PreviewTone tone, const QString& title, const QString& text,
                            const std::optional<std::vector<PreviewExample>>& examples, QWidget* parent) {
  auto* message = new QWidget(parent);
  // The message uses the same setup as the cards, so it restyles itself and can stand in a card's
  // place.
  auto* column = pcd::cardColumn(message, "preview-message");
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  auto* icon = pcd::plainLabel(tone == PreviewTone::danger ? QStringLiteral("!") : QStringLiteral("…"),
                               tone == PreviewTone::danger ? QStringLiteral("iconDanger") : QStringLiteral("iconMuted"),
                               message);
  icon->setObjectName(QStringLiteral("preview-message-icon"));
  icon->setFixedSize(44, 44);
  icon->setAlignment(Qt::AlignCenter);
  top->addWidget(icon, 0, Qt::AlignTop);
  // This local shares its name with the texts namespace. The calls written texts:: further down
  // still reach the namespace, because a name before :: is looked up among namespaces and types,
  // not variables.
  auto* texts = new QVBoxLayout;
  auto* heading = pcd::plainLabel(title, QStringLiteral("primary"), message);
  heading->setObjectName(QStringLiteral("preview-message-title"));
  QFont bold = heading->font();
  bold.setWeight(QFont::DemiBold);
  heading->setFont(bold);
  texts->addWidget(heading);
  auto* body = pcd::plainLabel(text, QStringLiteral("muted"), message);
  body->setObjectName(QStringLiteral("preview-message-text"));
  body->setWordWrap(true);
  texts->addWidget(body);
  top->addLayout(texts, 1);
  column->addLayout(top);
  // No value means no format section at all; a present but empty list would still show the
  // caption.
  if (examples) {
    column->addWidget(makePreviewSectionLabel(texts::acceptedFormats(shell::localizedTexts(parent)), message));
    for (const PreviewExample& example : *examples) {
      auto* box = new QWidget(message);
      box->setObjectName(QStringLiteral("preview-example"));
      box->setProperty(pcd::kRole, QStringLiteral("example"));
      box->setAttribute(Qt::WA_StyledBackground, true);
      auto* lines = new QVBoxLayout(box);
      lines->setContentsMargins(10, 8, 10, 8);
      auto* name = pcd::plainLabel(example.label, QStringLiteral("primary"), box);
      name->setFont(bold);
      lines->addWidget(name);
      auto* sample = pcd::plainLabel(example.sample.join(u'\n'), QStringLiteral("muted"), box);
      sample->setObjectName(QStringLiteral("preview-example-sample"));
      sample->setFont(pcd::monoFont(box, 11, 400));
      lines->addWidget(sample);
      column->addWidget(box);
    }
  }
  column->addStretch(1);
  return message;
}

WireGuardPreviewCard::WireGuardPreviewCard(const WireGuardSummary& summary, QWidget* parent) : QWidget(parent) {
  // A card made without a parent looks up its texts from itself.
  const auto& l = shell::localizedTexts(parent ? parent : this);
  auto* column = pcd::cardColumn(this, "wireguard-preview-card");
  column->addWidget(makePreviewCardHeader(texts::wireGuardConfig(l), this));
  // An endpoint that is present but empty is treated like a missing one, so no row with a blank
  // value appears.
  if (summary.endpointText && !summary.endpointText->isEmpty()) {
    column->addWidget(makePreviewFieldRow(texts::endpoint(l), *summary.endpointText, true, this));
  }
  if (summary.addressText)
    column->addWidget(makePreviewFieldRow(texts::zaviraAddress(l), *summary.addressText, true, this));
  if (!summary.allowedIps.isEmpty()) {
    column->addWidget(makePreviewSectionLabel(texts::allowedIPs(l), this));
    column->addWidget(new PreviewChipFlow(
        allowedIpChips(summary.allowedIps, upperCaseForLocale(texts::fullZavira(l), locale())), this));
  }
  auto* stats = pcd::statRow(column);
  stats->addWidget(makePreviewStat(QStringLiteral("DNS"), QString::number(summary.dnsCount), false, this), 1);
  // A configuration without an MTU shows the default, so the number alone does not tell whether
  // the file set it.
  stats->addWidget(
      makePreviewStat(QStringLiteral("MTU"), QString::number(summary.mtu.value_or(kWireGuardDefaultMtu)), false, this),
      1);
  // Shows just whether a key is present, as yes or no, and highlights yes; the key itself is not
  // part of the card.
  stats->addWidget(makePreviewStat(texts::preSharedKey(l), summary.hasPresharedKey ? texts::yes(l) : texts::noValue(l),
                                   summary.hasPresharedKey, this),
                   1);
  column->addStretch(1);
}

ClashPreviewCard::ClashPreviewCard(const ClashYamlSummary& summary, const std::optional<QString>& linkScheme,
                                   QWidget* parent)
    : QWidget(parent) {
  const auto& l = shell::localizedTexts(parent ? parent : this);
  auto* column = pcd::cardColumn(this, "clash-preview-card");
  // The same card serves a single share link and a YAML file. With a scheme such as "vmess" the
  // title is built from "VMESS"; without one it names the YAML form.
  column->addWidget(makePreviewCardHeader(
      linkScheme ? texts::namedUrlLabel(l, linkScheme->toUpper()) : texts::clashYamlSingleProxy(l), this));
  auto* stats = pcd::statRow(column);
  stats->addWidget(makePreviewStat(texts::proxyAlt4(l), QString::number(summary.proxyNameList.size()), false, this), 1);
  stats->addWidget(makePreviewStat(texts::rulesAlt(l), QString::number(summary.ruleCount), false, this), 1);
  if (!summary.proxyNameList.isEmpty()) {
    column->addWidget(makePreviewSectionLabel(texts::proxyNames(l), this));
    column->addWidget(new PreviewChipFlow(proxyNameChips(summary.proxyNameList), this));
  }
  column->addStretch(1);
}

QCheckBox* makeApplyRoutingSwitch(const QString& name, bool value, std::function<void(bool)> onChanged,
                                  QWidget* parent) {
  auto* toggle = new QCheckBox(texts::applySubscriptionsRouting(shell::localizedTexts(parent), name), parent);
  toggle->setObjectName(QStringLiteral("import-apply-routing"));
  // The initial value is set before the signal is connected; in the other order a switch that
  // starts on would report a change the user never made.
  toggle->setChecked(value);
  QObject::connect(toggle, &QCheckBox::toggled, toggle, [onChanged = std::move(onChanged)](bool on) {
    if (onChanged) onChanged(on);
  });
  return toggle;
}

namespace {

// The core drops a provider's notice entries (stubs, servers on this
// machine, quota lines) and joins their names into the message of an answer
// with nothing else; a body of no known format carries the provider's own
// message there instead.
std::optional<QString> onlyNoticesOf(const SubscriptionFetchResult& result) {
  // Returns a text just when the body had a known format and a non-empty message came with it.
  // With the message "Expired", a known format yields "Expired" and an unknown one yields nothing,
  // so the caller falls back to the general text.
  if (result.bodyKind == SubBodyKind::unknown || !result.providerMessage || result.providerMessage->empty())
    return std::nullopt;
  return QString::fromStdString(*result.providerMessage);
}

}  // namespace

QWidget* makeZeroServersWarning(const SubscriptionFetchResult& result, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("zero-servers-warning"));
  box->setProperty(pcd::kRole, QStringLiteral("warning"));
  box->setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 10, 12, 10);
  // The empty role on the sign and the text is deliberate: they take their colour from the sheet
  // of the box around them.
  row->addWidget(pcd::plainLabel(QStringLiteral("⚠"), {}, box), 0, Qt::AlignTop);
  const auto& l = shell::localizedTexts(parent);
  const std::optional<QString> notices = onlyNoticesOf(result);
  auto* text = pcd::plainLabel(notices ? texts::subscriptionOnlyNotices(l, *notices) : texts::serversRecognizedCheck(l),
                               {}, box);
  text->setObjectName(QStringLiteral("zero-servers-text"));
  text->setWordWrap(true);
  row->addWidget(text, 1);
  return box;
}

SubscriptionPreviewCard::SubscriptionPreviewCard(const SubscriptionFetchResult& result, SubscriptionCardInputs inputs,
                                                 QWidget* parent)
    : QWidget(parent) {
  const auto& l = shell::localizedTexts(parent ? parent : this);
  auto* column = pcd::cardColumn(this, "subscription-preview-card");
  column->addWidget(makePreviewCardHeader(texts::subscription(l), this));
  auto* stats = pcd::statRow(column);
  // Signed, so it can go to QString::number and be compared with 0 without mixing types. The same
  // count decides the highlight and the warning below.
  const auto servers = qsizetype(result.servers.size());
  stats->addWidget(makePreviewStat(texts::servers(l), QString::number(servers), servers > 0, this), 1);
  // This stat appears for a non-zero count, which is why it can be highlighted unconditionally.
  if (!result.telegramProxies.empty()) {
    stats->addWidget(
        makePreviewStat(texts::telegramProxies(l), QString::number(result.telegramProxies.size()), true, this), 1);
  }
  if (servers == 0) column->addWidget(makeZeroServersWarning(result, this));
  if (const QString protocols = protocolCountsLine(result.servers); !protocols.isEmpty()) {
    column->addWidget(makePreviewSectionLabel(texts::protocols(l), this));
    auto* line = pcd::plainLabel(protocols, QStringLiteral("primary"), this);
    line->setObjectName(QStringLiteral("subscription-protocols"));
    line->setFont(pcd::monoFont(this, 12, 400));
    column->addWidget(line);
  }
  if (result.serverTitle) {
    column->addWidget(makePreviewFieldRow(texts::title(l), QString::fromStdString(*result.serverTitle), false, this));
  }
  // The quota line of the subscription screens goes here once it exists.
  if (inputs.routingName) {
    // The inputs were taken by value, so the callback can be moved out; it must not be read from
    // inputs after this point.
    column->addWidget(makeApplyRoutingSwitch(*inputs.routingName, inputs.applyRouting,
                                             std::move(inputs.onApplyRoutingChanged), this));
  }
  auto* toggle = new QToolButton(this);
  toggle->setObjectName(QStringLiteral("subscription-advanced"));
  toggle->setText(texts::advanced(l));
  toggle->setCheckable(true);
  // applyLook visits every kind of widget, so the role works on a button as it does on a label.
  toggle->setProperty(pcd::kRole, QStringLiteral("muted"));
  toggle->setFont(pcd::monoFont(this, 11, 600));
  toggle->setAutoRaise(true);
  column->addWidget(toggle, 0, Qt::AlignLeft);
  advanced_ = new QWidget(this);
  advanced_->setObjectName(QStringLiteral("subscription-advanced-part"));
  auto* inner = new QVBoxLayout(advanced_);
  inner->setContentsMargins(0, 0, 0, 0);
  if (inputs.userAgentField) {
    QLineEdit* field = inputs.userAgentField;
    field->setPlaceholderText(QStringLiteral("v2rayNG/1.9.5"));
    field->setFont(pcd::monoFont(this, 12, 400));
    // The field comes from the screen and may outlive this card. Using the advanced part as
    // context ends the connection with the card, so rebuilding the card does not make one Enter
    // submit several times. An empty function is not connected, as calling it would throw.
    if (inputs.onUserAgentSubmitted) {
      QObject::connect(field, &QLineEdit::returnPressed, advanced_, inputs.onUserAgentSubmitted);
    }
    inner->addWidget(new UserAgentChoice(l, field, inputs.clashMetaUserAgent, inputs.onUserAgentChosen, advanced_));
  }
  // Matches the unchecked toggle. No toggled signal is sent for the initial state, so both have to
  // start out agreeing.
  advanced_->setVisible(false);
  column->addWidget(advanced_);
  connect(toggle, &QToolButton::toggled, advanced_, &QWidget::setVisible);
  column->addStretch(1);
}

TelegramPreviewCard::TelegramPreviewCard(const TelegramProxyImport& import, std::function<void()> onOpenTelegram,
                                         std::function<void()> onCopyTelegramLink, QWidget* parent)
    : QWidget(parent) {
  const auto& l = shell::localizedTexts(parent ? parent : this);
  auto* column = pcd::cardColumn(this, "telegram-preview-card");
  const auto& proxy = import.proxyEntry;
  column->addWidget(makePreviewCardHeader(
      proxy.kind == TelegramProxyKind::socks ? texts::telegramSocks5Proxy(l) : texts::telegramProxy(l), this));
  const QString endpoint = telegramEndpointText(proxy);
  const QString name = QString::fromStdString(proxy.name);
  // Many entries can have no name of their own; if the name is empty or equals the endpoint text,
  // the endpoint line alone is shown instead of the same text twice.
  if (!name.isEmpty() && name != endpoint) {
    auto* shown = pcd::plainLabel(name, QStringLiteral("primary"), this);
    shown->setObjectName(QStringLiteral("telegram-proxy-name"));
    QFont f = shown->font();
    f.setWeight(QFont::DemiBold);
    shown->setFont(f);
    column->addWidget(shown);
  }
  auto* address = pcd::plainLabel(endpoint, QStringLiteral("primary"), this);
  address->setObjectName(QStringLiteral("telegram-proxy-endpoint"));
  address->setFont(pcd::monoFont(this, 12.5, 400));
  column->addWidget(address);

  auto* notice = new QWidget(this);
  notice->setObjectName(QStringLiteral("telegram-import-notice"));
  notice->setProperty(pcd::kRole, QStringLiteral("tinted"));
  notice->setAttribute(Qt::WA_StyledBackground, true);
  auto* lines = new QVBoxLayout(notice);
  lines->setContentsMargins(12, 10, 12, 10);
  // Each sentence gets its own wrapping label, so the two stay separate paragraphs at any width.
  for (const QString& text : {texts::linkTelegramNothing(l), texts::telegramConnectsThrough(l)}) {
    auto* line = pcd::plainLabel(text, QStringLiteral("primary"), notice);
    line->setWordWrap(true);
    lines->addWidget(line);
  }
  column->addWidget(notice);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  auto* open = new QPushButton(texts::openInTelegram(l), this);
  open->setObjectName(QStringLiteral("telegram-open"));
  open->setProperty("vexoKind", QStringLiteral("filled"));
  auto* copy = new QPushButton(texts::copyLink(l), this);
  copy->setObjectName(QStringLiteral("telegram-copy"));
  copy->setProperty("vexoKind", QStringLiteral("outlined"));
  // The callback moves into the connection and lives as long as the card and button do. The check
  // inside lets a caller pass an empty function, in which case a click does nothing; the copy
  // button works the same way.
  connect(open, &QPushButton::clicked, this, [onOpenTelegram = std::move(onOpenTelegram)] {
    if (onOpenTelegram) onOpenTelegram();
  });
  connect(copy, &QPushButton::clicked, this, [onCopyTelegramLink = std::move(onCopyTelegramLink)] {
    if (onCopyTelegramLink) onCopyTelegramLink();
  });
  buttons->addWidget(open);
  buttons->addWidget(copy);
  buttons->addStretch(1);
  column->addLayout(buttons);
  column->addStretch(1);
}

}  // namespace vexo::app::imports
