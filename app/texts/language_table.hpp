#pragma once
// What a generated per-language table looks like from the accessors' side.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexo::app::texts {

class AppLocalizations;

namespace detail {

// A slot the language does not give; the accessors answer in English.
inline constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

// One language: NUL-ended UTF-8 texts and each slot's offset into them.
struct LanguageTable {
  const char* data;
  const std::uint32_t* offsets;
};

const LanguageTable& language_table(std::size_t index);
std::unique_ptr<AppLocalizations> make_language(std::size_t index);

}  // namespace detail
}  // namespace vexo::app::texts
