#pragma once
// What the cards' tests share: the English catalogue on a host widget and
// the two window sizes every card screenshot is taken at.
#include <QLocale>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QSize>
#include <QWidget>

#include <array>
#include <functional>
#include <span>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::diagnostics::cards::cards_testing {

// A compact phone-like view and the wide desktop window.
inline std::span<const QSize> cardGrabSizes() {
  static const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  return sizes;
}

inline void provideEnglish(QWidget* host) { shell::provideLocalizedTexts(host, ::vexo::app::testing::testCatalogue()); }

inline const texts::AppLocalizations& english() {
  static const auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// Screenshots of the cards `fill` puts on a scrolling page, light and dark, at both
// sizes. The look goes on the root before the cards are made, so colours
// taken at construction are the look's own, and once more before the
// grab, so cards that follow a new theme have settled before they are shown.
inline QStringList grabCards(const QString& name, const std::function<void(QWidget* root)>& fill) {
  QStringList files;
  for (const auto& look : shell::themeGrabLooks()) {
    const std::array<testing::GrabLook, 1> one{look};
    files += testing::grabScreens(
        name,
        [&] {
          auto* root = new QWidget;
          look.apply(root);
          provideEnglish(root);
          // As on their pages, the cards scroll rather than squeeze.
          auto* layout = new QVBoxLayout(root);
          layout->setContentsMargins(0, 0, 0, 0);
          auto* scroll = new QScrollArea(root);
          scroll->setFrameShape(QFrame::NoFrame);
          scroll->setWidgetResizable(true);
          // The root's background shows through, as behind a page.
          scroll->setStyleSheet(QStringLiteral(
              "QScrollArea { background: transparent; } QScrollArea > QWidget > QWidget { background: transparent; }"));
          auto* content = new QWidget(root);  // under the catalogue while it is filled
          fill(content);
          scroll->setWidget(content);
          layout->addWidget(scroll);
          return root;
        },
        one, cardGrabSizes());
  }
  return files;
}

// The colours a widget's theme gives it.
inline const shell::AppColors& colorsOf(const QWidget* w) { return shell::themeOf(w).colors; }

}  // namespace vexo::app::diagnostics::cards::cards_testing
