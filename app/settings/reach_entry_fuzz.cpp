// libFuzzer target: the reach entry check over arbitrary text. Besides
// crashes it checks what the editor relies on: an accepted entry gives an
// address with no white space around it, a URL entry is its own address,
// and the address of a bare name is accepted again as itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/settings/reach_entries_editor.hpp"

namespace {

void reachEntryFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexo::app::settings::normalizeReachEntry;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto address = normalizeReachEntry(text);
  if (!address) return 0;
  reachEntryFuzzCheck(!address->isEmpty() && *address == address->trimmed());
  const QString lower = text.trimmed().toLower();
  const bool url = lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"));
  reachEntryFuzzCheck(!url || *address == text.trimmed());
  const auto again = normalizeReachEntry(*address);
  reachEntryFuzzCheck(again.has_value() && *again == *address);
  return 0;
}
