#pragma once
// A short list of DNS server addresses inside a settings card: one
// editable row per address with its remove button, and an add field.
//
// The editor keeps no list of its own: each change goes to the card's
// callbacks and the card hands the new list back through `setAddresses`.
// A row keeps what the user typed while the address handed back differs
// from it only by surrounding blanks.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QVBoxLayout;

namespace vexo::app::routing {

class ServerListEditor final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    QColor accent;
    QStringList addresses;
    std::function<void(const QString&)> onAdd;
    std::function<void(int, const QString&)> onEdit;
    std::function<void(int)> onRemove;
    bool locked = false;
    QString keyPrefix;  // rows are "<prefix>-<index>"
    std::optional<QString> emptyNote;
  };

  explicit ServerListEditor(Inputs inputs, QWidget* parent = nullptr);

  // The card's list after a change.
  void setAddresses(const QStringList& addresses);
  // The add step: the field's text trimmed, passed on when not empty.
  void add();

 private:
  void buildRows();

  Inputs inputs_;
  QVBoxLayout* rows_ = nullptr;
  std::vector<QPointer<QLineEdit>> fields_;
  QPointer<QWidget> note_;
  QPointer<QLineEdit> addField_;
};

}  // namespace vexo::app::routing
