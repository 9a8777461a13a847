#include "app/texts/splice.hpp"

#include <cstring>

#include "app/texts/language_table.hpp"
#include "app/texts/languages.hpp"
#include "app/texts/plural.hpp"

namespace vexo::app::texts::detail {

namespace {

const char* slot_text(std::size_t language, std::size_t slot) {
  const LanguageTable& table = language_table(language);
  const std::uint32_t at = table.offsets[slot];
  return at == kAbsent ? nullptr : table.data + at;
}

}  // namespace

void SpliceArg::append_to(QString& out) const {
  if (text_ != nullptr) out += *text_;
  else out += QString::number(number_);  // plain ASCII decimal, '-' when negative
}

// The build refuses a catalogue in which a language lacks a text, so every
// slot a message uses is present; "" keeps a broken table from crashing.
const char* utf8(const AppLocalizations& l, std::size_t slot) {
  const char* t = slot_text(l.languageIndex(), slot);
  return t != nullptr ? t : "";
}

QString text(const AppLocalizations& l, std::size_t slot) { return QString::fromUtf8(utf8(l, slot)); }

const char* plural_form(const AppLocalizations& l, std::size_t slot, std::int64_t count) {
  const std::size_t language = l.languageIndex();
  PluralForms forms{};
  for (std::size_t c = 0; c < forms.size(); ++c) forms[c] = slot_text(language, slot + c);
  return select_plural_form(kUiLanguages[language], count, forms);
}

QString splice(const char* utf8_text, std::initializer_list<SpliceArg> args) {
  QString out;
  const char* piece = utf8_text;
  const char* p = utf8_text;
  auto flush = [&](const char* end) {
    if (end > piece) out += QString::fromUtf8(piece, static_cast<qsizetype>(end - piece));
  };
  while (*p != '\0') {
    // The generator only lets {a}..{d} of existing arguments through.
    if (p[0] == '{' && p[1] >= 'a' && p[1] <= 'd' && p[2] == '}' &&
        static_cast<std::size_t>(p[1] - 'a') < args.size()) {
      flush(p);
      (args.begin() + (p[1] - 'a'))->append_to(out);
      p += 3;
      piece = p;
      continue;
    }
    ++p;
  }
  flush(p);
  return out;
}

}  // namespace vexo::app::texts::detail
