#pragma once
// UTF-8 <-> UTF-16 for the desktop program. Texts are UTF-16 inside the
// program and UTF-8 on the channels and in the entry-point arguments.

#include <optional>
#include <string>
#include <string_view>

namespace vexo::runner::logic {

// UTF-16 up to the first NUL, as UTF-8. An empty text and a text that is not
// valid UTF-16 (an unpaired surrogate) both give the empty string.
std::string Utf8FromUtf16(std::u16string_view text);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) as
// UTF-16; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> Utf16FromUtf8(std::string_view text);

// The text when it is valid UTF-8, otherwise the empty string (the rule the
// program applies to every argument it hands on).
std::string ValidUtf8OrEmpty(std::string_view text);

}  // namespace vexo::runner::logic
