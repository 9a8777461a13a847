#include "app/testing/test_catalogue.hpp"

#include <QLocale>

#include "app/testing/grab.hpp"

namespace vexo::app::testing {

QLocale testLocale() {
  const auto language = textSweepLanguage();
  return language ? QLocale(*language) : QLocale(QLocale::English);
}

std::unique_ptr<texts::AppLocalizations> testCatalogue() { return texts::catalogueForLocale(testLocale()); }

}  // namespace vexo::app::testing
