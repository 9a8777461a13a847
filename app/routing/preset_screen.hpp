#pragma once
// The page of "/preset/:name": reads the stored preset through the core
// once per page, shows a progress indicator meanwhile and the error view
// when it cannot be opened, and otherwise makes the page's three models
// (editor, list previews, route check), provides them to the page's
// subtree and shows the page frame. The models live exactly as long as the
// page; a read that finishes after the page closed changes nothing.
//
// A preset whose default action or a rule's action is none of the known
// names is not opened: editing it would rewrite those entries on save.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "app/bridge/types_presets.hpp"
#include "app/routing/preset_page_frame.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/screen_loads.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::routing {

class PresetEditorModel;
class RouteCheckModel;
class RuleListPreviewModel;

// The page's app bar (back, the preset id as title) over a body; used while
// loading and for the error view.
class PresetPageShell final : public QWidget {
  Q_OBJECT
 public:
  PresetPageShell(const QString& title, QWidget* body, QWidget* parent);
  QPushButton* backButton() const { return back_; }
  QLabel* title() const { return title_; }

 private:
  QPushButton* back_ = nullptr;
  QLabel* title_ = nullptr;
};

class PresetScreen final : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { loading, failed, loaded };

  // `name` is the route's decoded parameter. The page starts its read once
  // it sits in the app's tree (the presets list and the core come from the
  // provider scope).
  explicit PresetScreen(QString name, QWidget* parent = nullptr);
  ~PresetScreen() override;

  const QString& presetName() const { return name_; }
  Phase phase() const { return phase_; }
  PresetPageShell* shellPage() const { return shell_; }
  PresetPageFrame* frame() const { return frame_; }
  // The error view's detail line (the failure's text).
  QString errorText() const;
  PresetEditorModel* editor() const { return editor_.get(); }

  // Starts the read when it has not started (the first show does it).
  void start();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showLoading();
  void showFailure(const QString& detail);
  void showLoaded(const bridge::Preset& preset);
  void setContent(QWidget* content);

  QString name_;
  Phase phase_ = Phase::loading;  // the progress shows from the first show
  std::unique_ptr<shell::PresetScreenLoad> load_;
  shell::ProviderScope scope_;
  std::shared_ptr<PresetEditorModel> editor_;
  std::shared_ptr<RuleListPreviewModel> previews_;
  std::shared_ptr<RouteCheckModel> routeCheck_;
  QVBoxLayout* column_ = nullptr;
  QPointer<QWidget> content_;
  PresetPageShell* shell_ = nullptr;
  PresetPageFrame* frame_ = nullptr;
  QLabel* errorDetail_ = nullptr;
};

}  // namespace vexo::app::routing
