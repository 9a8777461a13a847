// libFuzzer target: the reader of "subscriptions.json" over arbitrary bytes.
// Besides crashes it checks what it gives: a read either fails with the
// file's format error or gives records that write and read back the same,
// and a torn-write repair keeps a leading part of the text that itself
// reads without repair.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/import/subscription.hpp"

namespace {

using namespace vexo::app::imports;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SubscriptionsText read;
  try {
    read = decodeSubscriptionsText(text);
  } catch (const SubscriptionFormatError& e) {
    check(std::string_view(e.what()).starts_with("subscriptions.json"));
    return 0;
  }
  if (read.leadingDocument) {
    check(read.leadingDocument->size() < text.size());
    check(text.starts_with(*read.leadingDocument));
    const SubscriptionsText again = decodeSubscriptionsText(*read.leadingDocument);
    check(!again.leadingDocument);
    check(again.records == read.records);
  }
  const SubscriptionsText back = decodeSubscriptionsText(encodeSubscriptionsText(read.records));
  check(!back.leadingDocument);
  check(back.records == read.records);
  return 0;
}
