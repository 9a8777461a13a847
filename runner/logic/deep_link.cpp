#include "runner/logic/deep_link.hpp"

#include <cstdint>
#include <type_traits>

namespace vexo::runner::logic {
namespace {

constexpr std::string_view kSchemes[] = {"clash:", "vexotunnel:"};

template <typename Char>
bool StartsWithNoCase(std::basic_string_view<Char> text, std::string_view scheme) {
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[i]));
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<unsigned char>(scheme[i])) return false;
  }
  return true;
}

template <typename Char>
bool IsDeepLinkOf(std::basic_string_view<Char> text) {
  for (auto scheme : kSchemes) {
    if (StartsWithNoCase(text, scheme)) return true;
  }
  return false;
}

}  // namespace

bool IsDeepLink(std::u16string_view text) { return IsDeepLinkOf(text); }
bool IsDeepLink(std::string_view utf8) { return IsDeepLinkOf(utf8); }

}  // namespace vexo::runner::logic
