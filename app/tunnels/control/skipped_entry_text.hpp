#pragma once
// The texts of routing entries the core skipped at a connect look like
// "name (reason)"; the routing issues show the two parts apart.
#include <optional>
#include <string>

namespace vexo::app::tunnels {

struct SkippedEntryParts {
  std::string subject;
  std::optional<std::string> detail;
  bool operator==(const SkippedEntryParts&) const = default;
};

// A text ending with ")" whose opening "(" is found (nested brackets counted
// from the end) gives the name before it and the reason inside it, both
// trimmed, when neither is empty; any other text is the subject whole, with
// no detail. Bytes are taken as they come (brackets are ASCII, so UTF-8 is
// never split); white space is ASCII's and Unicode's spaces.
SkippedEntryParts splitSkippedEntryText(const std::string& text);

// The text without white space at either end: ASCII's and the encoded
// Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, U+FEFF). The connection control's texts from
// outside (error classes, region codes) are trimmed with it too.
std::string trimmedText(const std::string& text);

}  // namespace vexo::app::tunnels
