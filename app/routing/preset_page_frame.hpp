#pragma once
// The loaded preset page: the top bar (back, title, header controls), the
// tab bar "Rules", "DNS", "Metadata" and the three tab views. It reads the
// page's models from the provider scope it is built in, and provides its
// own PresetPageUiState to everything below it.
//
// The header controls show their labels only when the measured texts leave
// the title at least 160 px (scaled by the text scale); they are built anew
// when that answer changes.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/text_styles.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/routing/preset_page_header.hpp"
#include "app/routing/preset_page_ui_state.hpp"
#include "app/shell/provider_scope.hpp"

class QLabel;
class QPushButton;
class QTabBar;
class QStackedWidget;

namespace vexo::app::routing {

// The widest one-line width of `texts` in `style` over the context's font;
// 0 for none.
double widestTextWidth(const QWidget* context, const QStringList& texts, const common::TextStyle& style);

// Whether the header controls of `model` fit with their labels in
// `availableWidth`.
bool headerFitsOnOneLine(const QWidget* context, const PresetEditorModel& model, double availableWidth);

// A tab's label: icon, title and an optional count in the monospace style
// at 60 % of the label's colour.
class TabLabel final : public QWidget {
  Q_OBJECT
 public:
  TabLabel(PageIcon::Kind icon, QString title, std::optional<int> count, QWidget* parent = nullptr);
  void setCount(std::optional<int> count);
  void setColor(const QColor& color);
  QString title() const;
  QString countText() const;
  QLabel* countLabel() const { return count_; }

 private:
  PageIcon* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* count_ = nullptr;
  QColor color_;
};

class PresetPageFrame final : public QWidget {
  Q_OBJECT
 public:
  // `parent` must sit in the page's provider scope (the editor model).
  explicit PresetPageFrame(QWidget* parent);

  bool showLabels() const { return showLabels_; }
  PresetPageUiState& uiState() { return *ui_; }
  QPushButton* backButton() const { return back_; }
  PresetTitle* title() const { return title_; }
  QWidget* headerControls() const { return controls_; }
  QTabBar* tabBar() const { return tabs_; }
  TabLabel* tabLabel(int index) const;
  QStackedWidget* views() const { return views_; }
  // The rules section.
  QWidget* rulesTab() const { return rulesTab_; }
  QWidget* dnsTab() const { return dnsTab_; }
  QWidget* metadataTab() const { return metadataTab_; }
  // The gaps of the header controls (after the status, at the end).
  int statusGap() const { return statusGap_; }
  int trailingGap() const { return trailingGap_; }

  void goBack();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateHeader(bool force);
  void modelChanged();
  void paintTabs();

  QPointer<PresetEditorModel> model_;
  std::shared_ptr<PresetPageUiState> ui_;
  shell::ProviderScope scope_;
  QPushButton* back_ = nullptr;
  PresetTitle* title_ = nullptr;
  QWidget* bar_ = nullptr;
  QWidget* controls_ = nullptr;
  QTabBar* tabs_ = nullptr;
  std::vector<TabLabel*> labels_;
  QStackedWidget* views_ = nullptr;
  QWidget* rulesTab_ = nullptr;
  QWidget* dnsTab_ = nullptr;
  QWidget* metadataTab_ = nullptr;
  bool showLabels_ = false;
  bool built_ = false;
  int statusGap_ = 0;
  int trailingGap_ = 0;
  bool modelQueued_ = false;
};

}  // namespace vexo::app::routing
