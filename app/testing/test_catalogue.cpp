/*
 * Picks one locale for tests, looks up its catalogue and hangs that on a fresh parentless widget,
 * which the caller owns.
 */
#include "app/testing/test_catalogue.hpp"

#include <QLocale>
#include <QVBoxLayout>
#include <QWidget>

#include "app/shell/localized_texts.hpp"
#include "app/testing/grab.hpp"

namespace vexo::app::testing {

QLocale testLocale() {
  const auto language = textSweepLanguage();
  return language ? QLocale(*language) : QLocale(QLocale::English);
}

std::unique_ptr<texts::AppLocalizations> testCatalogue() { return texts::catalogueForLocale(testLocale()); }

QWidget* catalogueRoot() {
  auto* root = new QWidget;
  // The texts go on before the caller can add a child, so widgets built under this root find them.
  shell::provideLocalizedTexts(root, testCatalogue());
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  return root;
}

}  // namespace vexo::app::testing
