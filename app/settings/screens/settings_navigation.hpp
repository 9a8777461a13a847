#pragma once
// The settings area's navigation: "/settings" (the compact list of
// sections, or on a wide window a one-frame stop that forwards to
// "/settings/general"), the two-pane frame of the wide layout with its side
// list, and the section page every section's screen builds.
//
// The layout is decided again on every resize (`common::useCompactLayout`):
// compact pages frame themselves with an app bar whose back leads to
// "/settings"; wide ones stand in `SettingsShell` beside `SettingsSideList`.
// Leaving a page follows one rule: pop (or, for a section switch, replace)
// when the router can pop, else go to the fallback.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QGraphicsOpacityEffect;
#include <QPropertyAnimation>

namespace vexo::app::settings {

enum class SettingsSection { general, appearance, advanced, about };

// "/settings/general", "/settings/appearance", "/settings/about"; none for
// `advanced`, which has a side entry and no page.
std::optional<QString> settingsSectionRoute(SettingsSection section);

inline constexpr const char* kSettingsLocation = "/settings";
inline constexpr int kSettingsSideListWidth = 220;
inline constexpr int kSettingsSideEntryHeight = 32;
inline constexpr int kSettingsListIconTile = 30;

// The page area's fade-through between sections: 300 ms, none when the
// platform asks for no animations.
std::chrono::milliseconds settingsFadeDuration(bool animationsDisabled);
// Whether the platform asks to leave animations out (its UI effects off).
bool platformDisablesAnimations();

// The back or switch rule: pops (or replaces the top page with `location`
// when `replaceWith`) when the router of `from` can pop, else goes to
// `fallback`. Nothing without a router.
void leaveSettingsPage(const QWidget* from, const QString& fallback, std::optional<QString> replaceWith = std::nullopt);

// ---- compact list ----

// Icon tile, title over subtitle, chevron; the whole row taps.
class SettingsListRow final : public QAbstractButton {
  Q_OBJECT

 public:
  SettingsListRow(QString icon, QString title, QString subtitle, std::function<void()> onTap,
                  QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A caption over a card holding the rows (border lines on top and bottom
// only). Takes the rows.
class SettingsListGroup final : public QWidget {
  Q_OBJECT

 public:
  SettingsListGroup(QString caption, std::vector<SettingsListRow*> rows, QWidget* parent = nullptr);
};

// The compact "/settings": an app bar (back to the tunnels) and one group
// of the three sections. Keys: "settings-list-back", "settings-list-row-<n>".
class SettingsList final : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsList(QWidget* parent = nullptr);
};

// The page of "/settings". Key of the wide wait: "settings-forwarding".
class SettingsScreen final : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsScreen(QWidget* parent = nullptr);
  bool compact() const { return compact_; }
  SettingsList* list() const { return list_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  void forwardAfterFrame();
  SettingsList* list_ = nullptr;
  QWidget* waiting_ = nullptr;
  bool compact_ = true;
  bool decided_ = false;
  bool forwardQueued_ = false;
};

// ---- wide side list ----

// A 32-high row: icon and label; selected in the accent on the accent soft
// fill; without a route muted and not tappable at all.
class SettingsSideEntry final : public QAbstractButton {
  Q_OBJECT

 public:
  SettingsSideEntry(QString icon, QString label, bool selected, std::optional<QString> route,
                    QWidget* parent = nullptr);
  bool selected() const { return selected_; }
  const std::optional<QString>& route() const { return route_; }
  // The label's colour as drawn (the 200 ms blend's end).
  QColor labelColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString icon_;
  bool selected_;
  std::optional<QString> route_;
};

// 220 wide on the surface: the caption, then general, appearance,
// advanced, about. Entries' keys: "settings-side-<section>".
class SettingsSideList final : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsSideList(SettingsSection current, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyLook();
};

// The frame: an app bar (back, the area's name), then on a wide window the
// side list, a 1-pixel divider and the child; on a compact one the child.
// `chrome` off shows the child alone (the page sits in a frame already).
class SettingsShell final : public QWidget {
  Q_OBJECT

 public:
  SettingsShell(SettingsSection section, QWidget* child, QWidget* parent = nullptr);
  void setChrome(bool on);
  bool chrome() const { return chrome_; }
  bool compact() const { return compact_; }
  QWidget* child() const { return child_; }
  QAbstractButton* backButton() const { return back_; }
  SettingsSideList* sideList() const { return side_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void relayout();
  void applyLook();
  SettingsSection section_;
  QPointer<QWidget> child_;
  QWidget* appBar_ = nullptr;
  QAbstractButton* back_ = nullptr;
  SettingsSideList* side_ = nullptr;
  QWidget* divider_ = nullptr;
  bool chrome_ = true;
  bool compact_ = false;
};

// A route's frame around its section page: on a wide window a shell whose
// page area fades the page in (300 ms, none without animations); on a
// compact one the page alone, which frames itself.
class SettingsSectionHost final : public QWidget {
  Q_OBJECT

 public:
  SettingsSectionHost(SettingsSection section, QWidget* child, QWidget* parent = nullptr);
  SettingsSection section() const { return section_; }
  SettingsShell* shell() const { return shell_; }
  // True while the layout is wide: section pages below then need no frame.
  bool hosting() const;
  // The fade of the last section change (null when none ran).
  QPropertyAnimation* fade() const { return fade_; }
  // Tests and the platform: leave the fade out.
  void setAnimationsDisabled(bool disabled) { animationsDisabled_ = disabled; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  SettingsSection section_;
  QPointer<QWidget> pending_;
  SettingsShell* shell_ = nullptr;
  QPointer<QPropertyAnimation> fade_;
  bool animationsDisabled_ = false;
  bool faded_ = false;
};

// A section's page: the title (22 wide, 20 compact; 700; −0.3 spacing),
// the subtitle and the body filling the rest. Without a hosting
// `SettingsSectionHost` above, it frames itself in a `SettingsShell`.
class SettingsSectionPage final : public QWidget {
  Q_OBJECT

 public:
  SettingsSectionPage(SettingsSection section, QString title, QString subtitle, QWidget* body,
                      QWidget* parent = nullptr);
  SettingsSection section() const { return section_; }
  QWidget* body() const { return body_; }
  QLabel* titleLabel() const { return title_; }
  SettingsShell* ownShell() const { return shell_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void relayout();
  void applyLook();
  SettingsSection section_;
  QWidget* content_ = nullptr;
  QWidget* body_ = nullptr;
  QLabel* title_ = nullptr;
  SettingsShell* shell_ = nullptr;
};

}  // namespace vexo::app::settings
