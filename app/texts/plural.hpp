#pragma once
// Plural categories of whole counts and the choice of a plural form.

#include <array>
#include <cstdint>
#include <string_view>

namespace vexo::app::texts {

// In the order of a plural message's forms.
enum class PluralCategory { Zero, One, Two, Few, Many, Other };

// The category of a count by the language's rule (generated from the rule
// table; Turkmen takes the default rule, where every count is other).
// Unknown languages take the default rule too.
PluralCategory plural_category(std::string_view lang, std::int64_t n);

// The forms a message gives in one language, by category; nullptr where it
// gives none. `other` is always given.
using PluralForms = std::array<const char*, 6>;

// The form for `count`: an exact zero, one or two form first, whatever the
// rule says of 0, 1 and 2; else the rule's category with its fallbacks
// (two -> few -> other, every other category -> other).
const char* select_plural_form(std::string_view lang, std::int64_t count, const PluralForms& forms);

}  // namespace vexo::app::texts
