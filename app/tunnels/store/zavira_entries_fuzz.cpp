// libFuzzer target: the "tunnels.json" reader over arbitrary text. A text
// either reads or is refused with ZaviraEntryFormatError; what reads writes
// back to a text that reads again to the same list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/tunnels/store/zavira_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::tunnels;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::vector<ZaviraEntry> entries;
  try {
    entries = decodeZaviraEntries(text);
  } catch (const ZaviraEntryFormatError&) {
    return 0;
  }
  const std::string once = encodeZaviraEntries(entries);
  const std::string twice = encodeZaviraEntries(decodeZaviraEntries(QString::fromStdString(once)));
  if (once != twice) std::abort();
  return 0;
}
