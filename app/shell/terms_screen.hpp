#pragma once
// The terms of use: the light-markup text view and the screen that shows
// it, read-only (route "/terms") or for acceptance (the terms gate at start).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/shell/built_on_show_page.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::shell {

// "assets/legal/terms_ru.md" for Russian, the English text for every other
// language.
QString termsAssetPath(const QString& languageCode);

// One paragraph of the terms document as it is shown.
struct TermsBlock {
  enum class Kind { pageHeading, sectionHeading, bullets, paragraph };
  Kind kind = Kind::paragraph;
  // The heading's text, the bullet texts (without "- "), or the one
  // paragraph text (its lines joined by blanks).
  QStringList lines;
  bool operator==(const TermsBlock&) const = default;
};

// The document split at blank lines and classified: "# " heading, "## "
// heading, a list when every line begins with "- ", else a paragraph.
std::vector<TermsBlock> termsBlocks(const QString& document);

// Renders a terms document, always left to right.
class TermsTextView : public QWidget {
 public:
  explicit TermsTextView(const QString& document, QWidget* parent = nullptr);
};

// Reads an asset of the app's bundle as text; none when it cannot be read.
using AssetTextLoader = std::function<std::optional<QString>(const QString& assetPath)>;
// The bundle compiled into the module (Qt resources under ":/").
std::optional<QString> loadBundledAssetText(const QString& assetPath);

struct TermsScreenOptions {
  std::function<void()> onAccept{};   // given: acceptance mode
  std::function<void()> onDecline{};  // given (acceptance mode): a Decline button
  std::function<void()> onBack{};     // the read-only screen's back button
  AssetTextLoader loader{};           // default: loadBundledAssetText
};

class TermsScreen : public QWidget {
 public:
  // Shows the catalogue's texts and loads the text of its language.
  TermsScreen(TermsScreenOptions options, std::shared_ptr<const texts::AppLocalizations> catalogue,
              QWidget* parent = nullptr);

  bool acceptanceMode() const { return static_cast<bool>(options_.onAccept); }
  // A language change: loads the other text only when its asset differs from
  // the one loaded last (German to French loads nothing); the load runs on
  // the next turn of the loop.
  void setTexts(std::shared_ptr<const texts::AppLocalizations> catalogue);
  QPushButton* acceptButton() const { return accept_; }
  const QString& assetPath() const { return asset_path_; }
  bool textLoaded() const { return text_view_ != nullptr; }

 private:
  void load(const QString& path);

  TermsScreenOptions options_;
  QString asset_path_;
  QVBoxLayout* list_ = nullptr;
  QLabel* language_note_ = nullptr;
  QPushButton* accept_ = nullptr;
  QWidget* progress_ = nullptr;
  QPointer<QWidget> text_view_;
  QWidget* note_box_ = nullptr;
  int load_serial_ = 0;
};

// The read-only page of "/terms": the screen with the tree's catalogue,
// its back button popping the router.
class TermsPage final : public BuiltOnShowPage<TermsScreen> {
 public:
  explicit TermsPage(AssetTextLoader loader = {}, QWidget* parent = nullptr);

 protected:
  TermsScreen* build() override;

 private:
  AssetTextLoader loader_;
};

}  // namespace vexo::app::shell
