// libFuzzer target: the "tunnels.json" reader over arbitrary text. A text
// either reads or is refused with ZaviraEntryFormatError; what reads writes
// back to a text that reads again to the same list; an empty copy of each
// entry writes the same, and the clear flags win over given values.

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
  std::vector<ZaviraEntry> copies;
  for (const auto& entry : entries) {
    copies.push_back(copyWith(entry, {}));
    const ZaviraEntry cleared = copyWith(entry, {.removedFromSubAt = entryCreatedAt(entry),
                                                 .customName = "x",
                                                 .clearRemovalMark = true,
                                                 .clearCustomName = true});
    if (entryCustomName(cleared) || entryRemovedFromSubAt(cleared) || entryId(cleared) != entryId(entry)) std::abort();
  }
  if (encodeZaviraEntries(copies) != once) std::abort();
  return 0;
}
