#include "runner/logic/tooltip.hpp"

#include <algorithm>

namespace vexo::runner::logic {
namespace {

constexpr char16_t kEllipsis = u'\u2026';
bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::u16string KeepHead(std::u16string_view s, std::size_t n) {
  if (s.size() <= n) return std::u16string(s);
  if (n == 0) return {};
  std::size_t keep = 0;
  if (n >= 2) keep = IsHigh(s[n - 2]) ? n - 2 : n - 1;
  std::u16string out(s.substr(0, keep));
  out.push_back(kEllipsis);
  return out;
}

std::u16string KeepTail(std::u16string_view s, std::size_t n) {
  if (s.size() <= n) return std::u16string(s);
  if (n == 0) return {};
  std::size_t start = s.size() - n + 1;
  if (start < s.size() && IsLow(s[start])) ++start;
  std::u16string out(1, kEllipsis);
  out.append(s.substr(start));
  return out;
}

std::u16string BuildTooltip(std::u16string_view state, std::u16string_view detail,
                            const std::vector<std::u16string>& corporate_lines_on) {
  constexpr std::size_t L = kTooltipLimit;
  std::u16string corp;
  for (const auto& line : corporate_lines_on) {
    corp.push_back(u'\n');
    corp.append(line);
  }
  const std::u16string_view title = kTooltipTitle;
  const std::u16string_view text = detail.empty() ? state : detail;
  std::u16string head(title);
  head.append(corp);
  if (text.empty()) return KeepHead(head, L);
  if (text.size() + title.size() + corp.size() + 1 <= L) {
    std::u16string out(title);
    out.push_back(u'\n');
    out.append(text);
    out.append(corp);
    return out;
  }
  if (title.size() + corp.size() + 3 > L) return KeepHead(head, L);
  const std::size_t room = L - 1 - title.size() - corp.size();
  std::u16string shortened = detail.empty() ? KeepHead(state, room) : KeepTail(detail, room);
  std::u16string out(title);
  out.push_back(u'\n');
  out.append(shortened);
  out.append(corp);
  return out;
}

std::u16string FitShellField(std::u16string_view text, std::size_t capacity) {
  if (capacity == 0) return {};
  std::size_t keep = std::min(text.size(), capacity - 1);
  if (keep < text.size() && keep > 0 && IsHigh(text[keep - 1])) --keep;
  return std::u16string(text.substr(0, keep));
}

}  // namespace vexo::runner::logic
