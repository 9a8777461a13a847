#pragma once
// ZaviraStatusCard: the large card at the top of a tunnel pane. One big word
// for the phase, the tunnel and its server with the handshake time, the
// chips, the no-traffic warning, a progress line while the state changes
// and the failure text after a failed connect. The card model gathers its
// inputs; the card holds none of its own and is refreshed with setInputs.
//
//   auto* card = new ZaviraStatusCard(inputs, clock);
//   card->setLeading(connectControl);   // the card owns it
//   card->setInputs(next);              // on every change of the models
//
// Every text from outside (tunnel and server names, chips, corporate names)
// is shown as plain text. The texts are pure functions below, tested alone.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/clock.hpp"
#include "app/shell/status_card_parts.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

class QLabel;
class QVBoxLayout;

namespace vexo::app::common {
class WrapRowLayout;
}

namespace vexo::app::tunnels::screens {

class MiddleEllipsisText;

struct ZaviraStatusCardInputs {
  // The controller's phase when this tunnel is the active one, else idle.
  ZaviraPhase phase = PhaseIdle{};
  QString subtitle;
  std::optional<int> subtitleMaxLines{};
  // For an automatic entry, the member in use; the card then shows the
  // name-and-address line.
  std::optional<QString> secondName{};
  // The name in the subtitle that may be shortened in the middle (from the
  // automatic server record).
  std::optional<QString> shortenableName{};
  bool showHandshake = true;  // false for automatic entries
  std::optional<QString> firstChip{};
  std::vector<QString> chipTexts{};
  std::optional<QString> globeChip{};
  std::optional<QString> mtu{};
  std::vector<QString> corporateNetworks{};
  std::optional<bool> healthy{};  // none: no verdict yet
  std::optional<ZaviraTrouble> trouble{};
  bool serverProblemShown = false;
};

struct ZaviraCardModel;

// The card's inputs from the card model: the controller's health verdict and
// trouble count only while the entry is the active one; the corporate
// networks are the names of those connected beside the tunnel.
ZaviraStatusCardInputs statusCardInputsOf(const ZaviraCardModel& model, const ActiveZaviraController* controller,
                                          std::vector<QString> corporateNetworks = {});

// ---- texts ----
// Whole milliseconds up to 999 ("850ms"), else seconds with two decimals
// ("1.23s" for 1234).
QString handshakeTimeText(std::int64_t ms);
// "Connecting…", "Connected", "Disconnecting…", "Disconnected", or the
// failed phase's "Error".
QString statusTitleText(const texts::AppLocalizations& l, const ZaviraPhase& phase);
// "Handshake 1.23s" while connected with a handshake time, when shown.
std::optional<QString> statusHandshakeText(const texts::AppLocalizations& l, bool showHandshake,
                                           const ZaviraPhase& phase);
// The no-traffic warning: connected, healthy exactly false, and either no
// server problem shown or a trouble the server notice does not explain.
std::optional<QString> trafficWarningText(const texts::AppLocalizations& l, const ZaviraPhase& phase,
                                          std::optional<bool> healthy, std::optional<ZaviraTrouble> trouble,
                                          bool serverProblemShown);
// Only in the failed phase: the localized text of a known error, else the
// phase's own text (web addresses masked).
std::optional<QString> statusFailureText(const texts::AppLocalizations& l, const ZaviraPhase& phase);

struct StatusChipSpec {
  QString text;
  shell::StatusChipStyle style = shell::StatusChipStyle::accent;
  shell::StatusChipIcon icon = shell::StatusChipIcon::none;
  bool operator==(const StatusChipSpec&) const = default;
};
// First chip, further chips, globe, "MTU <value>", corporate networks; an
// absent or empty text gives no chip.
std::vector<StatusChipSpec> statusCardChips(const texts::AppLocalizations& l, const ZaviraStatusCardInputs& in);

// A zero-width space before every "." and after every ":" so host names
// and addresses can break there.
QString withAddressBreaks(const QString& text);

// The subtitle line with a second name: one text when subtitle, second name
// and handshake joined with " · " fit `width`, else the subtitle alone and
// then the second name with address breaks (and " · " handshake).
struct NameAndAddressLines {
  QString first;
  std::optional<QString> second;
  bool operator==(const NameAndAddressLines&) const = default;
};
NameAndAddressLines nameAndAddressLines(const QString& subtitle, const QString& secondName,
                                        const std::optional<QString>& handshake,
                                        const std::function<double(const QString&)>& measure, double width);

// The first lines of `text` wrapped at `width` in `font`, the last one cut
// with "…" when more would follow. No limit: the text unchanged.
QString elideToLines(const QString& text, const QFont& font, double width, std::optional<int> maxLines);

// ---- the card ----
class ZaviraStatusCard : public QWidget {
 public:
  // The gaps under title, subtitle, warning, chips and progress line.
  static constexpr int kGapAfterTitle = 6;
  static constexpr int kGapAfterSubtitle = 8;
  static constexpr int kGapAfterWarning = 12;
  static constexpr int kGapAfterChips = 12;
  static constexpr int kGapAfterProgress = 8;
  static constexpr int kChipSpacing = 8;

  explicit ZaviraStatusCard(ZaviraStatusCardInputs inputs, std::shared_ptr<common::Clock> clock = common::systemClock(),
                            QWidget* parent = nullptr);

  void setInputs(ZaviraStatusCardInputs inputs);
  const ZaviraStatusCardInputs& inputs() const { return inputs_; }
  // The connect control at the left; the card owns it.
  void setLeading(QWidget* leading);
  // An optional notice under the card body across the full width.
  void setBottom(QWidget* bottom);

  shell::StatusCardFrame* frame() const { return frame_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void refresh();
  void layoutSubtitle();
  void rebuildChips(const std::vector<StatusChipSpec>& chips);

  ZaviraStatusCardInputs inputs_;
  std::shared_ptr<common::Clock> clock_;
  shell::StatusCardFrame* frame_ = nullptr;
  shell::StatusCardTitle* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* secondLine_ = nullptr;
  QWidget* warning_ = nullptr;
  QLabel* warningText_ = nullptr;
  QWidget* chips_ = nullptr;
  common::WrapRowLayout* chipRow_ = nullptr;
  QPointer<MiddleEllipsisText> middleSubtitle_;
  int middleLines_ = 0;
  int subtitleIndex_ = 0;
  std::vector<StatusChipSpec> shownChips_;
  shell::StatusProgressBar* progress_ = nullptr;
  QLabel* failure_ = nullptr;
  QVBoxLayout* body_ = nullptr;
  bool compact_ = false;
};

}  // namespace vexo::app::tunnels::screens
