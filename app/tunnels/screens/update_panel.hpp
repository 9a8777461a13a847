#pragma once
// The lower part of the update card: what the update flow is doing now and
// the buttons that fit that phase. The pieces are a pure function of the
// controller's view (`updatePanelPieces`), the widget only places them.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/update/update_controller.hpp"
#include "app/tunnels/screens/update_view.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels {

// The tunnel that is connecting or connected, reconnected after the update.
struct ReconnectTunnel {
  std::string id;
  QString title;
  bool operator==(const ReconnectTunnel&) const = default;
};

struct UpdatePanelInput {
  UpdateView snapshot;
  std::optional<ReconnectTunnel> tunnel;
  bool killSwitchOn = false;
  bool hasClose = false;
  bool hasRemindLater = false;
};

enum class UpdatePieceKind {
  idle,             // the page's idle layout: nothing to do
  text,             // a muted small line
  warningText,      // a line in the warning colour
  titleText,        // a line in the title style
  progress,         // the download bar at `fraction`
  indeterminate,    // a moving bar
  spinnerText,      // a small spinner before the text
  warningBox,       // a box in the warning colours
  killSwitchBox,    // the warning box with a shield
  permissionPanel,  // the install permission card
  filledButton,
  textButton,
};

struct UpdatePiece {
  UpdatePieceKind kind = UpdatePieceKind::text;
  QString key;  // buttons: the control's fixed key
  QString text;
  double fraction = 0;
  int gapAfter = 0;  // pixels to the next piece
  bool operator==(const UpdatePiece&) const = default;
};

// The download's fraction received ÷ expected within [0, 1]; 0 with
// nothing expected.
double downloadFraction(std::int64_t received, std::int64_t expected);
// The fraction as a whole percentage rounded down, in the locale's format.
QString percentText(double fraction, const QString& localeName);
// Bytes as megabytes with one decimal in the locale's format.
QString megabytesText(std::int64_t bytes, const QString& localeName);

std::vector<UpdatePiece> updatePanelPieces(const UpdatePanelInput& in, const texts::AppLocalizations& l);

// The buttons' keys.
inline constexpr const char* kUpdateCancelKey = "update-cancel";
inline constexpr const char* kUpdateInstallKey = "update-install-now";
inline constexpr const char* kUpdateSiteKey = "update-download-from-site";
inline constexpr const char* kUpdateLaterKey = "update-later";
inline constexpr const char* kUpdateAgainKey = "update-automatically";
inline constexpr const char* kUpdateRemindKey = "update-remind-later";

struct UpdatePanelActions {
  std::function<void()> openReleasePage;  // every "Download from the site"
  std::function<void()> close;            // may be empty
  std::function<void()> remindLater;      // may be empty
};

// Follows the controller: rebuilt once per loop turn after it notifies.
class UpdatePanel final : public QWidget {
  Q_OBJECT
 public:
  UpdatePanel(settings::UpdateController* controller, std::optional<ReconnectTunnel> tunnel, bool killSwitchOn,
              UpdatePanelActions actions, QWidget* parent = nullptr);

  const std::vector<UpdatePiece>& pieces() const { return pieces_; }

 private:
  void rebuild();
  void press(const QString& key);

  settings::UpdateController* controller_;
  std::optional<ReconnectTunnel> tunnel_;
  bool killSwitchOn_;
  UpdatePanelActions actions_;
  std::vector<UpdatePiece> pieces_;
  bool rebuildQueued_ = false;
};

}  // namespace vexo::app::tunnels
