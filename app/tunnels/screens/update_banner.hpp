#pragma once
// The one-line update strip of the home list and the compact tunnel page:
// the outcome of the last install, a download under way, a build ready to
// install, or a new build on offer. What it shows is `updateBannerPlan`, a
// pure function of the controller; the widget only draws the plan, takes
// no space when there is none, and leads to "/update".

#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/settings/update/update_controller.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels {

// The fraction received ÷ size (0 without a size) as a whole percentage
// rounded down, in the locale's pattern.
QString updatePercentText(const settings::DownloadProgress& progress, const QString& localeName);

enum class UpdateBannerKind { none, notice, progress, ready };
enum class UpdateBannerTone { accent, warning, success };
enum class UpdateBannerTap { openUpdatePage, openUpdatePageThenDismiss, openSite };

struct UpdateBannerPlan {
  UpdateBannerKind kind = UpdateBannerKind::none;
  UpdateBannerTone tone = UpdateBannerTone::accent;
  QString icon;
  QString message;
  QString action;  // notice: the label after " · "; ready: the button
  bool closable = false;
  std::optional<double> fraction;  // progress: none runs without a value
  UpdateBannerTap tap = UpdateBannerTap::openUpdatePage;
  bool operator==(const UpdateBannerPlan&) const = default;
};

UpdateBannerPlan updateBannerPlan(const settings::UpdateController& c, const texts::AppLocalizations& l);

inline constexpr const char* kUpdateBannerKey = "update-banner";
inline constexpr const char* kUpdateBannerCloseKey = "update-banner-close";
inline constexpr const char* kUpdateBannerInstallKey = "update-banner-install";

class UpdateBanner final : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateBanner(QMargins outer, QWidget* parent = nullptr);

  const UpdateBannerPlan& plan() const { return plan_; }

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void bind();
  void rebuild();
  void tap();
  void install();

  QMargins outer_;
  QPointer<settings::UpdateController> controller_;
  bool bound_ = false;
  bool rebuildQueued_ = false;
  UpdateBannerPlan plan_;
  QWidget* box_ = nullptr;
};

}  // namespace vexo::app::tunnels
