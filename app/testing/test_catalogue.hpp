#pragma once
// The catalogue a test builds its screens with: English, or the sweep's
// language in a text sweep (VEXO_TEXT_SWEEP), so that what a widget reads
// while it is built is checked in that language too.

#include <QLocale>

#include <memory>

#include "app/texts/app_localizations.hpp"

class QWidget;

namespace vexo::app::testing {

std::unique_ptr<texts::AppLocalizations> testCatalogue();
// Its locale.
QLocale testLocale();

// A screen grab's root before its look is put on: the test catalogue on
// it and an empty column without margins, which the look fills.
QWidget* catalogueRoot();

}  // namespace vexo::app::testing
