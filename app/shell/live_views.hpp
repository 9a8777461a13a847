#pragma once
// Whether a view with live figures is on screen while the app is visible.
//
// LiveViewRegistry is created once at start-up and offered in the provider
// tree; it follows the app's visibility. A LiveViewMarker, placed in a
// page's live part, joins it while it is live and leaves it when it is not
// or goes away. `anyLiveView` holds while the app is visible and a live
// marker sits on its router's current page (a marker outside any router
// counts as current). Nobody is notified: readers ask when they need it.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <set>

namespace vexo::app::shell {

class LiveViewMarker;

class LiveViewRegistry : public QObject {
  Q_OBJECT

 public:
  explicit LiveViewRegistry(bool appVisible, QObject* parent = nullptr);

  void add(const LiveViewMarker* marker);
  void remove(const LiveViewMarker* marker);
  void setAppVisible(bool visible);

  bool appVisible() const { return appVisible_; }
  bool contains(const LiveViewMarker* marker) const { return registrants_.contains(marker); }
  std::size_t size() const { return registrants_.size(); }
  bool anyLiveView() const;

 signals:
  void changed();  // never emitted; the provider tree's model shape

 private:
  std::set<const LiveViewMarker*> registrants_;
  bool appVisible_;
};

class LiveViewMarker : public QWidget {
  Q_OBJECT

 public:
  explicit LiveViewMarker(QWidget* parent = nullptr);
  ~LiveViewMarker() override;

  bool live() const { return live_; }
  void setLive(bool live);
  // Whether its page is the top entry of its router (true without a router).
  bool onCurrentPage() const;
  // The registry it is in, if any.
  LiveViewRegistry* registry() const { return registry_; }

 protected:
  bool event(QEvent* event) override;

 private:
  // Takes the registry from the tree (a new one: leaves the old) and joins
  // or leaves it.
  void follow();

  bool live_ = false;
  QPointer<LiveViewRegistry> registry_;
};

}  // namespace vexo::app::shell
