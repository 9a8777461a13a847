#include "app/routing/preset_metadata_tab.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "app/common/text_styles.hpp"
#include "app/routing/dns_server_card.hpp"
#include "app/routing/preset_cards.hpp"
#include "app/routing/preset_page_header.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/routing_presets_texts.hpp"

namespace vexo::app::routing {

namespace preset_metadata_tab_detail {

QString css(const QColor& c) { return c.name(QColor::HexArgb); }

QFont monoFont(const QWidget* context, double size) {
  return common::monoTextStyle(size).font(context->font(), context->logicalDpiY() > 0 ? context->logicalDpiY() : 96.0);
}

// A row's label over its field, with an optional explanatory line.
void addRow(QVBoxLayout* rows, const QString& label, const std::optional<QString>& note, QWidget* field,
            const shell::AppTheme& theme, QWidget* parent) {
  auto* caption = colouredPlainLabel(label, theme.colors.textSecondary, parent);
  QFont bold = caption->font();
  bold.setWeight(QFont::DemiBold);
  caption->setFont(bold);
  rows->addWidget(caption);
  if (note) {
    auto* line = colouredPlainLabel(*note, theme.colors.textTertiary, parent);
    line->setFont(theme.text.bodySmall.font());
    rows->addWidget(line);
  }
  rows->addSpacing(4);
  rows->addWidget(field);
}

// Sets the field's text unless it already shows it; the cursor stays.
void showText(QLineEdit* field, const std::string& value) {
  const QString text = QString::fromStdString(value);
  if (field->text() != text) field->setText(text);
}

}  // namespace preset_metadata_tab_detail

namespace pmtd = preset_metadata_tab_detail;

QString lastUpdatedTime(std::uint64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds))
      .toLocalTime()
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

MetadataSection::MetadataSection(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("metadata-section"));
  setAttribute(Qt::WA_StyledBackground);
  const shell::AppTheme& theme = shell::themeOf(parent);
  setStyleSheet(QStringLiteral("#metadata-section { background: %1; border: 1px solid %2; border-radius: 10px; }")
                    .arg(pmtd::css(theme.colors.surfaceRaised), pmtd::css(theme.colors.line)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 16);
  column->setSpacing(10);
  auto* heading = colouredPlainLabel(title, theme.colors.textTertiary, this);
  heading->setObjectName(QStringLiteral("metadata-section-title"));
  heading->setFont(sectionLabelFont(heading->font()));
  column->addWidget(heading);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(0);
  column->addLayout(rows_);
}

PresetMetadataTab::PresetMetadataTab(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preset-metadata-tab"));
  model_ = shell::findModel<PresetEditorModel>(parent);
  QVBoxLayout* column = scrollingTabColumn(this, 0);
  QWidget* body = column->parentWidget();
  if (!model_) return;
  PresetEditorModel* model = model_.data();
  const shell::AppTheme& theme = shell::themeOf(parent);
  const auto& l = shell::localizedTexts(parent);
  const bool editable = !model->readOnly();

  // Identity.
  auto* identity = new MetadataSection(texts::identity(l), body);
  name_ = new QLineEdit(QString::fromStdString(model->name()), identity);
  name_->setObjectName(QStringLiteral("meta-name"));
  name_->setEnabled(editable);
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (model_) model_->rename(text.toStdString());
  });
  pmtd::addRow(identity->rows(), texts::name(l), std::nullopt, name_, theme, identity);
  identity->rows()->addSpacing(14);
  description_ = new QPlainTextEdit(QString::fromStdString(model->description()), identity);
  description_->setObjectName(QStringLiteral("meta-desc"));
  description_->setTabChangesFocus(true);
  description_->setFixedHeight(3 * description_->fontMetrics().lineSpacing() + 18);
  description_->setEnabled(editable);
  connect(description_, &QPlainTextEdit::textChanged, this, [this] {
    if (model_) model_->setDescription(description_->toPlainText().toStdString());
  });
  pmtd::addRow(identity->rows(), texts::description(l), texts::optionalVisibleRouting(l), description_, theme,
               identity);
  column->addWidget(identity);
  column->addSpacing(14);

  // Source.
  auto* source = new MetadataSection(texts::source(l), body);
  if (model->sourceUrl() && !model->sourceUrl()->empty()) {
    auto* line = new QWidget(source);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(new PageIcon(PageIcon::Kind::link, 14, theme.colors.textTertiary, line));
    row->addSpacing(8);
    const QString url = QString::fromStdString(*model->sourceUrl());
    sourceUrl_ = new QLabel(line);
    sourceUrl_->setObjectName(QStringLiteral("meta-source-url"));
    sourceUrl_->setTextFormat(Qt::PlainText);
    sourceUrl_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    sourceUrl_->setFont(pmtd::monoFont(this, 12));
    common::keepValueLeftToRight(sourceUrl_);
    sourceUrl_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    sourceUrl_->setText(url);
    sourceUrl_->setToolTip(Qt::convertFromPlainText(url));
    row->addWidget(sourceUrl_, 1);
    row->addSpacing(6);
    copy_ = new QPushButton(line);
    copy_->setObjectName(QStringLiteral("meta-copy-url"));
    copy_->setProperty("vexoKind", QStringLiteral("icon"));
    copy_->setToolTip(texts::copyURL(l));
    copy_->setAccessibleName(texts::copyURL(l));
    copy_->setFixedSize(28, 28);
    auto* mark = new QHBoxLayout(copy_);
    mark->setContentsMargins(0, 0, 0, 0);
    mark->addWidget(new PageIcon(PageIcon::Kind::copy, 14, theme.colors.textSecondary, copy_), 0, Qt::AlignCenter);
    connect(copy_, &QPushButton::clicked, this, [this] { copyUrl(); });
    row->addWidget(copy_);
    if (editable) {
      pull_ = new QPushButton(QString::fromUtf8("\u21BB ") + texts::pull(l), line);
      pull_->setObjectName(QStringLiteral("meta-pull"));
      pull_->setProperty("vexoKind", QStringLiteral("outlined"));
      pull_->setFixedHeight(30);
      connect(pull_, &QPushButton::clicked, this, [this] { pull(); });
      row->addSpacing(6);
      row->addWidget(pull_);
    }
    source->rows()->addWidget(line);
  } else {
    localNote_ = colouredPlainLabel(texts::createdLocallyNo(l), theme.colors.textTertiary, source);
    localNote_->setObjectName(QStringLiteral("meta-created-locally"));
    source->rows()->addWidget(localNote_);
  }
  if (model->lastUpdated()) {
    source->rows()->addSpacing(8);
    lastUpdated_ = colouredPlainLabel(texts::lastUpdated(l, lastUpdatedTime(*model->lastUpdated())),
                                      theme.colors.textTertiary, source);
    lastUpdated_->setObjectName(QStringLiteral("meta-last-updated"));
    source->rows()->addWidget(lastUpdated_);
  }
  column->addWidget(source);
  column->addSpacing(14);

  // Geo databases.
  auto* geo = new MetadataSection(texts::geoDatabases(l), body);
  auto geoField = [&](const std::string& value, const QString& key) {
    auto* field = new QLineEdit(QString::fromStdString(value), geo);
    field->setObjectName(key);
    field->setFont(pmtd::monoFont(this, 11.5));
    common::keepValueLeftToRight(field);
    field->setEnabled(editable);
    return field;
  };
  geoip_ = geoField(model->geoipUrl(), QStringLiteral("meta-geoip"));
  connect(geoip_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (model_) model_->setGeoipUrl(text.toStdString());
  });
  pmtd::addRow(geo->rows(), texts::geoIPURL(l), std::nullopt, geoip_, theme, geo);
  geo->rows()->addSpacing(12);
  geosite_ = geoField(model->geositeUrl(), QStringLiteral("meta-geosite"));
  connect(geosite_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (model_) model_->setGeositeUrl(text.toStdString());
  });
  pmtd::addRow(geo->rows(), texts::geoSiteURL(l), std::nullopt, geosite_, theme, geo);
  column->addWidget(geo);
  column->addSpacing(18);

  // The stored preset is deleted, whatever the name field holds now.
  delete_ = new DeletePresetCard(
      model->storedName(),
      [this] {
        auto* presets = shell::findModel<shell::PresetsListModel>(this);
        if (model_ && presets) shell::deletePresetAction(this, *presets, model_->storedName());
      },
      this, body);
  column->addWidget(delete_);
  column->addStretch(1);

  connect(model, &PresetEditorModel::changed, this,
          [this] { shell::queueOncePerTurn(this, syncQueued_, [this] { sync(); }); });
}

void PresetMetadataTab::sync() {
  syncQueued_ = false;
  if (!model_) return;
  // Fields being typed in keep their text: the model took it already.
  if (!name_->hasFocus()) pmtd::showText(name_, model_->name());
  if (!geoip_->hasFocus()) pmtd::showText(geoip_, model_->geoipUrl());
  if (!geosite_->hasFocus()) pmtd::showText(geosite_, model_->geositeUrl());
  const QString description = QString::fromStdString(model_->description());
  if (!description_->hasFocus() && description_->toPlainText() != description) description_->setPlainText(description);
}

void PresetMetadataTab::copyUrl() {
  if (!model_ || !model_->sourceUrl()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard())
    clipboard->setText(QString::fromStdString(*model_->sourceUrl()));
}

void PresetMetadataTab::pull() {
  if (!model_ || model_->readOnly()) return;
  auto* presets = shell::findModel<shell::PresetsListModel>(this);
  if (presets == nullptr) return;
  // The stored preset is the one pulled; the page's unsaved edits stay.
  shell::pullPresetAction(this, *presets, model_->storedName());
}

}  // namespace vexo::app::routing
