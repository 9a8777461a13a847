#pragma once
// The root application: the window title, and the app-wide layers around
// the routed page, each a pass-through slot that holds the next one until
// its notices and offers are built. Until the router and the screens are
// in place, the page is a plain-text placeholder naming the location.

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace vexo::app::shell {

inline constexpr const char* kAppTitle = "Vexo Zavira";

// The layers around the routed page, innermost first.
QStringList pageLayerNames();
// The layers around the router app, innermost first.
QStringList appLayerNames();

class AppRoot : public QWidget {
  Q_OBJECT
 public:
  explicit AppRoot(QWidget* parent = nullptr);

  // The location shown now ("/splash" at the start).
  const QString& location() const { return location_; }
  void showLocation(const QString& location);
  // The innermost slot: the routed page's parent.
  QWidget* pageSlot() const { return page_slot_; }
  QLabel* placeholder() const { return placeholder_; }

 signals:
  void locationChanged(const QString& location);

 private:
  QString location_;
  QWidget* page_slot_ = nullptr;
  QLabel* placeholder_ = nullptr;
};

}  // namespace vexo::app::shell
