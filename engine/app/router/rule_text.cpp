/*
 * Suffix and substring tests here fold just the text, one byte at a time, and rely on the caller
 * for a folded pattern. FoldedHost instead folds a whole name once and hands out a view of the
 * result.
 */
#include "engine/app/router/rule_text.hpp"

#include <algorithm>

namespace vexo::engine::router {

bool ascii_iends_with(std::string_view text, std::string_view folded_suffix) {
  if (text.size() < folded_suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - folded_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (ascii_fold(tail[i]) != folded_suffix[i]) return false;
  }
  return true;
}

bool ascii_icontains(std::string_view text, std::string_view folded_needle) {
  if (folded_needle.empty()) return true;
  if (text.size() < folded_needle.size()) return false;
  // The size check above keeps this from wrapping. Five bytes of text and a needle of three give
  // 2, so text[i + k] reaches index 4 at most.
  const std::size_t last = text.size() - folded_needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (ascii_fold(text[i]) != folded_needle[0]) continue;
    std::size_t k = 1;
    while (k < folded_needle.size() && ascii_fold(text[i + k]) == folded_needle[k]) ++k;
    if (k == folded_needle.size()) return true;
  }
  return false;
}

FoldedHost::FoldedHost(std::string_view host) {
  if (host.size() <= buffer_.size()) {
    std::transform(host.begin(), host.end(), buffer_.begin(), ascii_fold);
    view_ = std::string_view(buffer_.data(), host.size());
  } else {
    heap_ = ascii_lower(host);
    view_ = heap_;
  }
}

}  // namespace vexo::engine::router
