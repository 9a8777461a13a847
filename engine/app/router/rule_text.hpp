#pragma once
// Small text helpers of the rule matchers. Host names are compared without
// regard to ASCII letter case: DNS treats "ADS.test" and "ads.test" as the
// same name, so a rule must too, or a client could step around a REJECT
// rule by changing the case of its request.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::engine::router {

constexpr char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// `folded_suffix` is already lower case.
bool ascii_iends_with(std::string_view text, std::string_view folded_suffix);
// `folded_needle` is already lower case; an empty needle is found in any text.
bool ascii_icontains(std::string_view text, std::string_view folded_needle);

// Full lower-casing of UTF-8 text by code point (bytes that are not valid
// UTF-8 are kept as they are).
std::string unicode_lower(std::string_view text);

// The byte length of the Unicode white-space character at the front of
// `text`, or 0.
std::size_t utf8_space_length(std::string_view text);
std::string_view trim_space(std::string_view text);
// Number of code points in `text` (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text);

// A host name folded into storage on the stack: names are at most 255
// bytes, so matching needs no allocation for them; longer text (never a
// valid name) goes to the heap.
class FoldedHost {
 public:
  explicit FoldedHost(std::string_view host);
  FoldedHost(const FoldedHost&) = delete;
  FoldedHost& operator=(const FoldedHost&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::array<char, 256> buffer_{};
  std::string heap_;
  std::string_view view_;
};

}  // namespace vexo::engine::router
