// libFuzzer target: splitting hostile skipped-entry texts (any bytes, deep
// or broken brackets, blank parts). A split must take its two parts from the
// text: a non-empty name and reason, the reason with as many "(" as ")";
// anything else must keep the text whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/tunnels/control/skipped_entry_text.hpp"

namespace {

void skippedEntryFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parts = vexo::app::tunnels::splitSkippedEntryText(text);
  if (!parts.detail) {
    skippedEntryFuzzCheck(parts.subject == text);
    return 0;
  }
  const std::string& name = parts.subject;
  const std::string& reason = *parts.detail;
  skippedEntryFuzzCheck(!name.empty() && !reason.empty());
  skippedEntryFuzzCheck(!text.empty() && text.back() == ')');
  skippedEntryFuzzCheck(name.size() + reason.size() + 2 <= text.size());
  // The name comes before the opening bracket, the reason after it.
  const std::size_t nameAt = text.find(name);
  skippedEntryFuzzCheck(nameAt != std::string::npos);
  const std::size_t reasonAt = text.rfind(reason);
  skippedEntryFuzzCheck(reasonAt != std::string::npos && reasonAt > nameAt + name.size() - 1);
  skippedEntryFuzzCheck(std::count(reason.begin(), reason.end(), '(') == std::count(reason.begin(), reason.end(), ')'));
  const char first = name.front();
  const char last = name.back();
  skippedEntryFuzzCheck(first != ' ' && last != ' ' && reason.front() != ' ' && reason.back() != ' ');
  return 0;
}
