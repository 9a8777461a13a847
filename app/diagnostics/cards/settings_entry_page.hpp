#pragma once
// The page of the settings route ("/settings"). On a compact layout it is
// the compact settings menu; otherwise it is an empty page that, right
// after it is first drawn, opens "/settings/general" in its place, so the
// wide layout never rests on a page without a section.
#include <QPointer>
#include <QWidget>

#include <functional>

namespace vexo::app::diagnostics::cards {

inline constexpr const char* kGeneralSettingsLocation = "/settings/general";

class SettingsEntryPage final : public QWidget {
  Q_OBJECT

 public:
  // Builds the compact settings menu page (taken by the entry page); none
  // leaves the compact page empty.
  using MenuPageFactory = std::function<QWidget*()>;

  explicit SettingsEntryPage(MenuPageFactory compactMenu, QWidget* parent = nullptr);

  bool compact() const { return compact_; }
  // The compact menu while it is shown, else null.
  QWidget* menuPage() const { return menu_; }
  // True once the wide page asked for the general section.
  bool openedGeneral() const { return openedGeneral_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  void openGeneralAfterFrame();

  MenuPageFactory compactMenu_;
  QPointer<QWidget> menu_;
  bool compact_ = false;
  bool decided_ = false;
  bool openedGeneral_ = false;
  bool openQueued_ = false;
};

}  // namespace vexo::app::diagnostics::cards
