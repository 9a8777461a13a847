#pragma once
// Small text helpers of the rule matchers. Host names are compared without
// regard to ASCII letter case: DNS treats "ADS.test" and "ads.test" as the
// same name, so a rule must too, or a client could step around a REJECT
// rule by changing the case of its request.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::engine::router {

using encoding::ascii_fold;
using encoding::ascii_iequals;
using encoding::ascii_lower;
using encoding::trim_white_space;
using encoding::unicode_lower;
using encoding::utf8_length;
using encoding::white_space_length;

// `folded_suffix` is already lower case.
bool ascii_iends_with(std::string_view text, std::string_view folded_suffix);
// `folded_needle` is already lower case; an empty needle is found in any text.
bool ascii_icontains(std::string_view text, std::string_view folded_needle);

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
