// libFuzzer target: the queue reader over arbitrary file text. It never
// throws; what it reads is a list of objects that, written back, reads as
// itself, and a text it refuses reads as the empty list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/tunnels/control/diagnostics_queue.hpp"

namespace {

void queueFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::tunnels;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<QueueItem> items = parseQueueText(text);
  for (const QueueItem& item : items) queueFuzzCheck(item.is_object());
  const std::string written = queueText(items);
  const std::vector<QueueItem> again = parseQueueText(written);
  queueFuzzCheck(again.size() == items.size());
  queueFuzzCheck(queueText(again) == written);
  return 0;
}
