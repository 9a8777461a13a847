// libFuzzer target: splitting a skipped rule entry's text (it comes from the
// core, which took it from a downloaded rule list). Nothing may crash; a
// split gives a non-empty name and reason, else the whole text stays.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/tunnels/control/routing_hooks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parts = vexo::app::tunnels::splitSkippedEntryText(text);
  if (parts.detail) {
    if (parts.subject.empty() || parts.detail->empty()) std::abort();
    if (text.empty() || text.back() != ')') std::abort();
  } else if (parts.subject != text) {
    std::abort();
  }
  return 0;
}
