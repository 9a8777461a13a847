/*
 * Watches the application's events for widgets whose object names start with a given prefix, and
 * writes their places, focus, texts and departures to the UI test log. The first show registers a
 * widget in `shown_` and gives it a PlaceLog child; later shows reuse that child. Places, focus
 * and departures follow events, whereas texts are polled by a timer and compared with the last one
 * logged. keyedControlText() does the reading and can also be called without the watcher.
 */
#include "app/shell/keyed_controls_log.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QWidget>

#include <utility>
#include <vector>

#include "app/shell/place_log.hpp"
#include "app/shell/status_card_parts.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

namespace {

// Keeps a log entry on one line: "Connected\n· 3 subnets " becomes "Connected · 3 subnets".
QString oneLine(QString text) {
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text.trimmed();
}

// A label's text as it reads: rich text without its markup.
QString labelText(const QLabel* label) {
  // AutoText labels decide by content whether they are rich, so the same test is made here;
  // otherwise their markup would end up in the log.
  const bool rich = label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
  return oneLine(rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text());
}

// Sees every widget's first show and focus through the application; reads
// the shown ones' texts twice a second.
class KeyedControls final : public QObject {
 public:
  KeyedControls(QObject* owner, QStringList prefixes) : QObject(owner), prefixes_(std::move(prefixes)) {
    // A filter on the application sees events of widgets created later too, so screens need not
    // register anything. Qt drops the filter when this object is destroyed.
    QCoreApplication::instance()->installEventFilter(this);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { logTexts(); });
    timer->start(500);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    // The widget check must precede the cast below, since the application filter also receives
    // events of objects that are not widgets.
    if ((type == QEvent::Show || type == QEvent::FocusIn || type == QEvent::Hide) && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (keyed(widget->objectName())) {
        // A hide counts as leaving only if track() marked the widget earlier, so one hidden before
        // its first show logs nothing.
        if (type == QEvent::Show) track(widget);
        else if (type == QEvent::FocusIn) uiTestLogLine(QStringLiteral("key focus: ") + widget->objectName());
        else if (widget->property("vexoKeyedPlace").toBool()) gone(widget->objectName());
      }
    }
    // The base filter returns false, so the event still reaches its widget.
    return QObject::eventFilter(watched, event);
  }

 private:
  bool keyed(const QString& name) const {
    for (const QString& prefix : prefixes_)
      if (name.startsWith(prefix)) return true;
    return false;
  }

  void track(QWidget* widget) {
    // One place log per control; a control shown again logs its place anew.
    if (auto* places = widget->findChild<PlaceLog*>(QStringLiteral("vexoKeyedPlace"), Qt::FindDirectChildrenOnly)) {
      places->clear();
      places->add(widget->objectName(), widget);
      return;
    }
    // The property marks the widget as tracked for the hide check; the child of the same name is
    // what a repeated show looks up.
    widget->setProperty("vexoKeyedPlace", true);
    auto* places = new PlaceLog(QStringLiteral("key"), widget);
    places->setObjectName(QStringLiteral("vexoKeyedPlace"));
    places->add(widget->objectName(), widget);
    shown_.emplace_back(widget, QString());
    // The name is copied now, as the widget is already being torn down when `destroyed` is
    // emitted.
    connect(widget, &QObject::destroyed, this, [name = widget->objectName()] { gone(name); });
  }

  // A control that was shown is hidden or destroyed: a dialog closed, a
  // page left.
  static void gone(const QString& name) { uiTestLogLine(QStringLiteral("key gone: ") + name); }

  void logTexts() {
    // Destroyed widgets leave null pointers behind; they are removed before the loop dereferences
    // the entries.
    std::erase_if(shown_, [](const auto& entry) { return entry.first.isNull(); });
    for (auto& [widget, logged] : shown_) {
      if (!widget->isVisible()) continue;
      const QString text = keyedControlText(widget);
      // An empty text leaves the remembered one in place, so a label going from "A" to blank and
      // back to "A" is logged once.
      if (text.isEmpty() || text == logged) continue;
      logged = text;
      uiTestLogLine(QStringLiteral("key text: ") + widget->objectName() + QStringLiteral(": ") + text);
    }
  }

  QStringList prefixes_;
  std::vector<std::pair<QPointer<QWidget>, QString>> shown_;
};

}  // namespace

QString keyedControlText(const QWidget* control) {
  // What the user typed stays out, passwords above all.
  if (qobject_cast<const QLineEdit*>(control)) return {};
  if (const auto* label = qobject_cast<const QLabel*>(control)) return labelText(label);
  if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
    // A button without a text of its own falls through to the scan of its children, which finds
    // labels laid inside it.
    if (!button->text().isEmpty()) return oneLine(button->text());
  }
  if (const auto* combo = qobject_cast<const QComboBox*>(control)) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << oneLine(combo->itemText(i));
    return oneLine(combo->currentText()) + QStringLiteral(" of ") + items.join(QStringLiteral(" | "));
  }
  if (const auto* title = dynamic_cast<const StatusCardTitle*>(control)) return oneLine(title->text());
  QStringList texts;
  for (const QWidget* part : control->findChildren<QWidget*>()) {
    // Visibility is judged relative to `control`, so a container not yet on screen still gives the
    // texts of the parts that would show with it.
    if (!part->isVisibleTo(control)) continue;
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(part)) text = labelText(label);
    else if (const auto* title = dynamic_cast<const StatusCardTitle*>(part)) text = oneLine(title->text());
    if (!text.isEmpty()) texts << text;
  }
  return texts.join(QStringLiteral(" | "));
}

void logKeyedControls(QObject* owner, QStringList prefixes) {
  // The watcher installs itself on the application object, so one must exist by now.
  if (!uiTestLog() || QCoreApplication::instance() == nullptr) return;
  // `owner` becomes the parent and deletes the watcher.
  new KeyedControls(owner, std::move(prefixes));
}

}  // namespace vexo::app::shell
