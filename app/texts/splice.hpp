#pragma once
// The pieces the generated accessors are made of.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <QString>

#include "app/texts/app_localizations.hpp"

namespace vexo::app::texts::detail {

// One argument of an accessor: a text as given, or an integer.
class SpliceArg {
 public:
  SpliceArg(const QString& text) : text_(&text) {}     // NOLINT: implicit by design
  SpliceArg(std::int64_t number) : number_(number) {}  // NOLINT: implicit by design

  void append_to(QString& out) const;

 private:
  const QString* text_ = nullptr;
  std::int64_t number_ = 0;
};

// The UTF-8 text of a slot in the catalogue's language, else in English.
const char* utf8(const AppLocalizations& l, std::size_t slot);
QString text(const AppLocalizations& l, std::size_t slot);

// The form of a plural message (six slots from `slot`) for `count`.
const char* plural_form(const AppLocalizations& l, std::size_t slot, std::int64_t count);

// The text with {a}..{d} replaced by the arguments in one pass: what an
// argument holds is never read as a placeholder or format.
QString splice(const char* utf8_text, std::initializer_list<SpliceArg> args);

}  // namespace vexo::app::texts::detail
