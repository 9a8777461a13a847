// libFuzzer target: splitting hostile skipped-entry texts (any bytes, deep
// or broken brackets, blank parts). A split gives a non-empty name and
// reason, the reason with as many "(" as ")", both taken from the text when
// it is valid UTF-8 (broken sequences become U+FFFD); anything else must
// keep the text whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QString>

#include "app/tunnels/control/routing_hooks.hpp"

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
  skippedEntryFuzzCheck(std::count(reason.begin(), reason.end(), '(') == std::count(reason.begin(), reason.end(), ')'));
  if (QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8().toStdString() != text) return 0;
  // The name comes before the opening bracket, the reason after it.
  const std::size_t nameAt = text.find(name);
  skippedEntryFuzzCheck(nameAt != std::string::npos);
  const std::size_t reasonAt = text.rfind(reason);
  skippedEntryFuzzCheck(reasonAt != std::string::npos && reasonAt >= nameAt + name.size());
  skippedEntryFuzzCheck(name.front() != ' ' && name.back() != ' ' && reason.front() != ' ' && reason.back() != ' ');
  return 0;
}
