#pragma once
// Which routing preset decides where the tunnel's traffic goes and how many
// of its rules block, go direct or go through the proxy; both of its
// buttons lead to the routing screen. Reads the app state and the presets
// list from the scope and rebuilds once per loop turn after either changes.

#include <QFrame>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/presets_list_model.hpp"

class QLabel;
class QPushButton;

namespace vexo::app::tunnels::screens {

// What the section shows: the active preset with its counters, or which
// of the two notices.
struct RoutingPresetView {
  enum class Band { counters, noActivePreset, rulesOff };
  Band band = Band::rulesOff;
  std::optional<shell::PresetListEntry> active;
  bool operator==(const RoutingPresetView&) const = default;
};

// Routing off shows the notice even with a preset; an id that matches no
// stored preset counts as none.
RoutingPresetView routingPresetView(bool routingEnabled, const std::optional<std::string>& activePresetId,
                                    const std::vector<shell::PresetListEntry>& presets);

class RoutingPresetSection : public QFrame {
  Q_OBJECT

 public:
  explicit RoutingPresetSection(QWidget* parent = nullptr);

  const RoutingPresetView& view() const { return view_; }
  // The pill's text (empty without one), the notice, the chips' texts.
  QString pillText() const;
  QString noticeText() const;
  QStringList chipTexts() const;
  // "Choose preset" or "Configure".
  QPushButton* actionButton() const { return action_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRebuild();
  void rebuild();

  RoutingPresetView view_;
  bool rebuildQueued_ = false;
  bool connected_ = false;
  QWidget* body_ = nullptr;
  QLabel* pill_ = nullptr;
  QLabel* notice_ = nullptr;
  std::vector<QLabel*> chips_;
  QPushButton* action_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
