#pragma once
// The Appearance section ("/settings/appearance"): the theme mode, the
// accent and the UI language, a live preview of the look and the reset to
// "Cyber Mint · Dark". It holds nothing of its own: it shows the
// AppearanceModel and UiPrefs found above it and rebuilds when either
// notifies; each choice goes straight to the model, which notifies before
// it writes.
#include <array>
#include <optional>

#include <QString>
#include <QWidget>

#include "app/common/enums.hpp"
#include "app/shell/model_support.hpp"

class QComboBox;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::settings {

// The picker's entries in order: the system entry (no code) first.
struct LanguageChoice {
  const char* code;  // null: follow the system
  const char* nativeName;
};
const std::array<LanguageChoice, 20>& languageChoices();

// The picker's entries of draft translations carry true under this role
// (their text is the native name alone; the picker boxes the "draft" mark).
inline constexpr int kLanguageDraftRole = Qt::UserRole + 1;

// The picker's current entry for a stored language code (compared after
// the deprecated-code map): its index, the system entry (0) when none
// matches or there is no code.
int languageChoiceIndex(const std::optional<QString>& code);

// The mode cards' layout for the available width `width`, given the
// widest mode name or description `widestText`: one row of four when
// (W − 30) / 4 ≥ widest + 26.8; else stacked, each with its sample beside
// its texts when W − 132 ≥ widest + 26.8, else above.
enum class ModeCardsLayout { row, stackedSampleBeside, stackedSampleAbove };
ModeCardsLayout modeCardsLayout(double width, double widestText);

// The accent grid's columns: 4, then 2, when (W − (n − 1) × 8) / n − 66.8
// is at least the widest accent name; else 1.
int accentGridColumns(double width, double widestName);

QString accentDisplayName(const texts::AppLocalizations& t, common::AppAccent accent);
QString themeModeName(const texts::AppLocalizations& t, common::AppThemeMode mode);

// The default look: accent mint with mode dark.
bool isDefaultLook(common::AppAccent accent, common::AppThemeMode mode);

// Keys: "appearance-panel", "theme-preview", "theme-mode-<mode>",
// "accent-<accent>", "language-picker", "appearance-defaults",
// "appearance-defaults-text", "appearance-reset".
class AppearancePanel final : public QWidget {
  Q_OBJECT

 public:
  explicit AppearancePanel(QWidget* parent = nullptr, shell::LogSink log = shell::defaultLogSink());
  void rebuild();
  ModeCardsLayout modeLayout() const { return modeLayout_; }
  int accentColumns() const { return accentColumns_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // A new theme on the root: the content carries the old one's colours.
  void changeEvent(QEvent* event) override;

 private:
  void scheduleRebuild();
  shell::LogSink log_;
  QWidget* content_ = nullptr;
  bool bound_ = false;
  bool queued_ = false;
  int builtWidth_ = -1;
  ModeCardsLayout modeLayout_ = ModeCardsLayout::row;
  int accentColumns_ = 4;
};

// The section page: title "Appearance", its intro, and the panel.
class AppearanceSettingsScreen final : public QWidget {
  Q_OBJECT

 public:
  explicit AppearanceSettingsScreen(QWidget* parent = nullptr, shell::LogSink log = shell::defaultLogSink());
  AppearancePanel* panel() const { return panel_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  shell::LogSink log_;
  AppearancePanel* panel_ = nullptr;
};

}  // namespace vexo::app::settings
