#include "app/tunnels/control/diagnostics_queue.hpp"

#include "app/diagnostics/statistics/serialized_per_file.hpp"

#include <map>
#include <system_error>
#include <utility>

#include <QString>

#include "app/common/state_files.hpp"
#include "app/shell/localized_texts.hpp"

namespace vexo::app::tunnels {

namespace diagnostics_queue_detail {

// One chain per file for the whole process: two openers of one queue share
// it. The UI thread is the only user.
void ensureFolder(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
}

bool isIdOf(const QueueItem& item, const std::string& id) {
  for (const char* key : {"reportId", "recordId", "sampleId"}) {
    const auto it = item.find(key);
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

bridge::Future<std::vector<QueueItem>> readItems(std::filesystem::path file) {
  auto reading = common::readTextWithRecovery(
      file, [](const QString& text) { return nlohmann::ordered_json::accept(text.toStdString()); });
  const std::optional<QString> text = co_await reading;
  if (!text) co_return std::vector<QueueItem>{};
  co_return parseQueueText(text->toStdString());
}

bridge::Future<void> writeItems(std::filesystem::path file, std::vector<QueueItem> items) {
  ensureFolder(file);
  auto writing = common::writeTextAtomically(file, QString::fromStdString(queueText(items)));
  co_await writing;
}

bridge::Future<void> appendItem(std::filesystem::path file, QueueItem item, std::size_t keep) {
  auto reading = readItems(file);
  std::vector<QueueItem> items = co_await reading;
  items.push_back(std::move(item));
  if (items.size() > keep) items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - keep));
  auto writing = writeItems(file, std::move(items));
  co_await writing;
}

bridge::Future<void> removeItem(std::filesystem::path file, std::string id) {
  auto reading = readItems(file);
  std::vector<QueueItem> items = co_await reading;
  std::erase_if(items, [&](const QueueItem& item) { return isIdOf(item, id); });
  auto writing = writeItems(file, std::move(items));
  co_await writing;
}

}  // namespace diagnostics_queue_detail

namespace dqd = diagnostics_queue_detail;

DiagnosticsQueue DiagnosticsQueue::open(const std::filesystem::path& appDataDirectory, const std::string& name) {
  std::filesystem::path file = appDataDirectory / "diagnostics" / name;
  dqd::ensureFolder(file);
  // One chain per file, shared with every other read-change-write of it.
  auto chain = diagnostics::fileChainOf(file);
  return DiagnosticsQueue(std::move(file), std::move(chain));
}

bridge::Future<std::vector<QueueItem>> DiagnosticsQueue::readAll() const {
  return shell::runSerialized(*chain_, [file = file_] { return dqd::readItems(file); });
}

bridge::Future<void> DiagnosticsQueue::writeAll(std::vector<QueueItem> items) const {
  return shell::runSerialized(*chain_,
                              [file = file_, items = std::move(items)] { return dqd::writeItems(file, items); });
}

bridge::Future<void> DiagnosticsQueue::append(QueueItem item, std::size_t keep) const {
  return shell::runSerialized(
      *chain_, [file = file_, item = std::move(item), keep] { return dqd::appendItem(file, item, keep); });
}

bridge::Future<void> DiagnosticsQueue::removeById(std::string id) const {
  return shell::runSerialized(*chain_, [file = file_, id = std::move(id)] { return dqd::removeItem(file, id); });
}

bridge::Future<void> DiagnosticsQueue::clear() const { return writeAll({}); }

std::vector<QueueItem> parseQueueText(const std::string& text) {
  QueueItem parsed = QueueItem::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<QueueItem> items;
  items.reserve(parsed.size());
  for (auto& element : parsed) {
    if (!element.is_object()) return {};
    items.push_back(std::move(element));
  }
  return items;
}

std::string queueText(const std::vector<QueueItem>& items) {
  QueueItem list = QueueItem::array();
  for (const auto& item : items)
    if (item.is_object()) list.push_back(item);
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vexo::app::tunnels
