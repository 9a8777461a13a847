#pragma once
// The bordered DNS card the settings page and the preset page share: a
// tinted header band (mark, title, subtitle, count) over a list of server
// addresses edited in place (`ServerListEditor`). The card keeps no list:
// each change goes to its callbacks, and its owner hands the new list back
// through `setServers`.

#include <QColor>
#include <QFrame>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "app/shell/theme.hpp"

class QLabel;

namespace vexo::app::routing {

class ServerListEditor;

// A plain-text, word-wrapped label in `colour` (outside texts welcome).
QLabel* colouredPlainLabel(const QString& text, const QColor& colour, QWidget* parent);

// A card on the raised surface, radius 10, its children at full width in a
// column without spacing.
QFrame* dnsSettingsCard(const shell::AppTheme& theme, QWidget* parent);
// The card's header band in `tint`: the mark and the title in `colour`,
// the muted subtitle, and the count when given (object name `key` +
// "-count").
QWidget* dnsCardHeader(const shell::AppTheme& theme, const QString& glyph, const QString& title,
                       const QString& subtitle, const QColor& colour, const QColor& tint, std::optional<int> count,
                       const QString& key);

class DnsServerCard final : public QFrame {
  Q_OBJECT
 public:
  struct Inputs {
    QString title;
    QString subtitle;
    QString glyph;
    QColor accent;
    QColor tint;
    QStringList servers;
    std::function<void(const QString&)> onAdd;
    std::function<void(int, const QString&)> onReplace;
    std::function<void(int)> onRemove;
    bool readOnly = false;
    QString keyPrefix;  // rows "<prefix>-<index>"
    std::optional<QString> placeholder;
  };

  // `parent` must sit in the tree whose theme the card takes.
  DnsServerCard(Inputs inputs, QWidget* parent);

  void setServers(const QStringList& servers);
  ServerListEditor* editor() const { return editor_; }
  QString countText() const;

 private:
  ServerListEditor* editor_ = nullptr;
  QLabel* count_ = nullptr;
};

}  // namespace vexo::app::routing
