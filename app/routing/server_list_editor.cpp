/*
 * Shows the address list as one row widget per address, with an add row below when the list is not
 * locked. Changes leave through the callbacks in inputs_, and setAddresses is the way back in:
 * with an unchanged count it patches the fields in place, otherwise it has buildRows make the rows
 * anew. fields_ runs parallel to inputs_.addresses, and the row handlers hold plain indexes into
 * that list, so rows and addresses must change together.
 */
#include "app/routing/server_list_editor.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/theme.hpp"

namespace vexo::app::routing {

namespace server_list_editor_detail {

QFont editorMonoFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(13);  // 12.5 rounded: pixel sizes are whole
  return font;
}

// Returns a field without a parent; the layout it is put in gives it one. Colours are written as
// #AARRGGBB, so a translucent theme colour keeps its alpha.
QLineEdit* addressField(const QString& text, const QString& name, const QColor& valueColour, const QColor& line) {
  auto* field = new QLineEdit(text);
  field->setObjectName(name);
  field->setFont(editorMonoFont());
  field->setStyleSheet(
      QStringLiteral("QLineEdit { color: %1; border: 1px solid %2; border-radius: 4px; padding: 3px 6px; }")
          .arg(valueColour.name(QColor::HexArgb), line.name(QColor::HexArgb)));
  return field;
}

}  // namespace server_list_editor_detail

ServerListEditor::ServerListEditor(Inputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
  using namespace server_list_editor_detail;
  setObjectName(inputs_.keyPrefix + QStringLiteral("-editor"));
  const shell::AppTheme& theme = shell::themeOf(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(0);
  column->addLayout(rows_);
  // Needs rows_ to be set. It runs before the locked check because a locked list still shows its
  // rows, disabled.
  buildRows();
  // addField_ stays null from here on when locked, which is why add tests it.
  if (inputs_.locked) return;
  auto* addRow = new QHBoxLayout;
  addRow->setSpacing(6);
  addField_ = addressField(QString(), inputs_.keyPrefix + QStringLiteral("-add-field"), theme.colors.textSecondary,
                           theme.colors.line);
  // An example of a public resolver's address.
  addField_->setPlaceholderText(QStringLiteral("9.9.9.9"));
  auto* plus = new QPushButton(QStringLiteral("+"));
  plus->setObjectName(inputs_.keyPrefix + QStringLiteral("-add"));
  plus->setProperty("vexoKind", QStringLiteral("icon"));
  // A default-made QColor is invalid, so leaving accent unset in Inputs picks the theme's accent.
  const QColor accent = inputs_.accent.isValid() ? inputs_.accent : theme.colors.accentPalette.accent;
  plus->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(accent.name(QColor::HexArgb)));
  connect(plus, &QPushButton::clicked, this, [this] { add(); });
  connect(addField_, &QLineEdit::returnPressed, this, [this] { add(); });
  addRow->addWidget(addField_, 1);
  addRow->addWidget(plus);
  column->addLayout(addRow);
}

void ServerListEditor::add() {
  if (!addField_ || inputs_.locked) return;
  const QString text = addField_->text().trimmed();
  if (text.isEmpty()) return;
  // Cleared before the callback, which may re-enter through setAddresses; text is already a copy.
  // Blank input has returned above and stays in the field.
  addField_->clear();
  if (inputs_.onAdd) inputs_.onAdd(text);
}

void ServerListEditor::setAddresses(const QStringList& addresses) {
  // Three rows and two addresses rebuild; three rows and three addresses keep the widgets, and
  // with them focus and cursor.
  if (addresses.size() != static_cast<qsizetype>(fields_.size())) {
    inputs_.addresses = addresses;
    buildRows();
    return;
  }
  inputs_.addresses = addresses;
  for (qsizetype i = 0; i < addresses.size(); ++i) {
    QLineEdit* field = fields_[static_cast<std::size_t>(i)];
    // setText moves the cursor to the end, so a field that differs only by outer blanks is left
    // alone while the user types. It does not emit textEdited, so onEdit is not called back from
    // here.
    if (field != nullptr && field->text().trimmed() != addresses[i].trimmed()) field->setText(addresses[i]);
  }
}

void ServerListEditor::buildRows() {
  using namespace server_list_editor_detail;
  const shell::AppTheme& theme = shell::themeOf(this);
  // Rows are kept by index: a row whose text differs only by blanks from
  // its new address keeps the text as typed.
  std::vector<QString> typed;
  // The texts are copied before the old fields go; a field already destroyed counts as empty.
  for (const QPointer<QLineEdit>& field : fields_) typed.push_back(field ? field->text() : QString());
  // takeAt passes ownership of the layout item to this loop, and deleting the item does not delete
  // its widget, so the two are disposed of separately.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    // Out of the tree at once (its keys are reused), deleted once the
    // press that removed it has returned.
    if (QWidget* old = item->widget()) {
      old->setParent(nullptr);
      old->deleteLater();
    }
    delete item;
  }
  fields_.clear();
  note_ = nullptr;
  for (qsizetype i = 0; i < inputs_.addresses.size(); ++i) {
    const QString& address = inputs_.addresses[i];
    const auto at = static_cast<std::size_t>(i);
    const QString shown = at < typed.size() && typed[at].trimmed() == address.trimmed() ? typed[at] : address;
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 6);
    line->setSpacing(4);
    QLineEdit* field = addressField(shown, inputs_.keyPrefix + QStringLiteral("-") + QString::number(i),
                                    theme.colors.textPrimary, theme.colors.line);
    field->setEnabled(!inputs_.locked);
    // Captured by value in the handlers below. It stays right because a change in the number of
    // addresses rebuilds the rows.
    const int index = static_cast<int>(i);
    // textEdited fires for user input and not for setText. The text goes out untrimmed, unlike in
    // add.
    connect(field, &QLineEdit::textEdited, this, [this, index](const QString& text) {
      if (inputs_.onEdit) inputs_.onEdit(index, text);
    });
    line->addWidget(field, 1);
    if (!inputs_.locked) {
      auto* remove = new QPushButton(QString::fromUtf8("\u2715"));
      remove->setObjectName(inputs_.keyPrefix + QStringLiteral("-remove-") + QString::number(i));
      remove->setProperty("vexoKind", QStringLiteral("icon"));
      connect(remove, &QPushButton::clicked, this, [this, index] {
        if (inputs_.onRemove) inputs_.onRemove(index);
      });
      line->addWidget(remove);
    }
    rows_->addWidget(row);
    fields_.emplace_back(field);
  }
  if (inputs_.addresses.isEmpty() && inputs_.emptyNote) {
    auto* note = new QLabel(*inputs_.emptyNote);
    note->setObjectName(inputs_.keyPrefix + QStringLiteral("-empty-note"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setFont(theme.text.bodySmall.font());
    note->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors.textTertiary.name(QColor::HexArgb)));
    rows_->addWidget(note);
    note_ = note;
  }
}

}  // namespace vexo::app::routing
