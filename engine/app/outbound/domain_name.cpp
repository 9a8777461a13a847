#include "engine/app/outbound/domain_name.hpp"

#include "base/encoding/text.hpp"

namespace vexo::engine::outbound {
namespace {

// Whether the UTF-8 text holds a C0 or C1 control character (U+0080 to
// U+009F are the two-byte sequences C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (encoding::white_space_length(text.substr(i)) != 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> clean_domain_name(std::string_view host) {
  std::string name = encoding::unicode_lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) return std::nullopt;
  if (has_control(name) || has_space(name)) return std::nullopt;
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace vexo::engine::outbound
