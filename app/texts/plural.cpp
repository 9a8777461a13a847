/*
 * Tries the message's forms from most to least specific and returns the first that is not null,
 * ending at other. The enum value is the array index, so the two orders must agree.
 */
#include "app/texts/plural.hpp"

namespace vexo::app::texts {

const char* select_plural_form(std::string_view lang, std::int64_t count, const PluralForms& forms) {
  auto form = [&](PluralCategory c) { return forms[static_cast<std::size_t>(c)]; };
  // Exact counts win in every language.
  if (count == 0 && form(PluralCategory::Zero)) return form(PluralCategory::Zero);
  if (count == 1 && form(PluralCategory::One)) return form(PluralCategory::One);
  if (count == 2 && form(PluralCategory::Two)) return form(PluralCategory::Two);
  // Russian 21 passes the exact checks above and gets its one form here, by rule.
  const PluralCategory category = plural_category(lang, count);
  if (const char* f = form(category)) return f;
  if (category == PluralCategory::Two && form(PluralCategory::Few)) return form(PluralCategory::Few);
  return form(PluralCategory::Other);
}

}  // namespace vexo::app::texts
