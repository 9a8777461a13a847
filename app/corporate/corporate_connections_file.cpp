// "corporate.json": the corporate connections' records, one item per
// connection. The passwords never go into it (secure store only); only the
// ids whose password could not be deleted yet ("passwordDeletes").

#include "app/corporate/corporate_connections_file.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "app/common/secret_store.hpp"
#include "app/common/state_files.hpp"
#include "app/common/values.hpp"

namespace vexo::app::corporate {

namespace corporate_file_detail {

// The items of one connection (a named type: coroutine frames keep it).
struct IdIs {
  std::string id;
  bool operator()(const CorporateConnection& item) const { return item.id == id; }
};

}  // namespace corporate_file_detail

std::vector<CorporateConnection> parseCorporateConnections(const QString& text) {
  std::vector<CorporateConnection> items;
  if (text.trimmed().isEmpty()) return items;
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parse);
  if (parse.error != QJsonParseError::NoError)
    throw std::runtime_error("corporate.json: " + parse.errorString().toStdString());
  if (!doc.isObject()) throw std::runtime_error("corporate.json: not an object");
  const QJsonValue list = doc.object().value(QLatin1String("items"));
  if (list.isUndefined()) return items;
  if (!list.isArray()) throw std::runtime_error("corporate.json: \"items\" is not a list");
  for (const QJsonValue& item : list.toArray()) items.push_back(CorporateConnection::fromJson(item));
  return items;
}

CorporateConnectionsFile::CorporateConnectionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets)
    : fileGetter_(std::move(file)), secrets_(std::move(secrets)) {}

const std::filesystem::path& CorporateConnectionsFile::file() {
  if (!file_) file_ = fileGetter_();
  return *file_;
}

std::set<std::string> parsePasswordDeletes(const QString& text) {
  std::set<std::string> ids;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return ids;
  for (const QJsonValue& id : doc.object().value(QLatin1String("passwordDeletes")).toArray()) {
    if (id.isString() && !id.toString().isEmpty()) ids.insert(id.toString().toStdString());
  }
  return ids;
}

bridge::Future<std::vector<CorporateConnection>> CorporateConnectionsFile::readAll() {
  const auto text = co_await common::readTextWithRecovery(file());
  if (!text) co_return std::vector<CorporateConnection>{};
  auto items = parseCorporateConnections(*text);
  pendingDeletes_.merge(parsePasswordDeletes(*text));
  deletePendingPasswords();
  co_return items;
}

std::exception_ptr CorporateConnectionsFile::deletePendingPasswords() {
  if (pendingDeletes_.empty()) return nullptr;
  const common::SecretStore store(secrets_);
  while (!pendingDeletes_.empty()) {
    try {
      store.remove(corporatePasswordKey(*pendingDeletes_.begin()));
    } catch (const common::SecretStoreUnavailable&) {
      return std::current_exception();  // still locked: the next access tries again
    }
    pendingDeletes_.erase(pendingDeletes_.begin());
  }
  return nullptr;
}

bridge::Future<std::vector<CorporateConnection>> CorporateConnectionsFile::readSorted() {
  auto items = co_await readAll();
  std::stable_sort(items.begin(), items.end(), [](const CorporateConnection& a, const CorporateConnection& b) {
    return a.createdAt < b.createdAt;
  });
  co_return items;
}

bridge::Future<void> CorporateConnectionsFile::writeAll(std::vector<CorporateConnection> items) {
  QJsonArray list;
  for (const auto& item : items) list.append(item.toJson());
  QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("items"), list}};
  if (!pendingDeletes_.empty()) {
    QJsonArray ids;
    for (const auto& id : pendingDeletes_) ids.append(QString::fromStdString(id));
    root.insert(QStringLiteral("passwordDeletes"), ids);
  }
  const QString text = QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
  if (writeText) {
    co_await writeText(file(), text);
  } else {
    co_await common::writeTextAtomically(file(), text);
  }
}

bridge::Future<void> CorporateConnectionsFile::upsert(CorporateConnection record) {
  auto items = co_await readAll();
  std::erase_if(items, corporate_file_detail::IdIs{record.id});
  items.push_back(std::move(record));
  co_await writeAll(std::move(items));
}

bridge::Future<void> CorporateConnectionsFile::remove(std::string id) {
  auto items = co_await readAll();
  std::erase_if(items, corporate_file_detail::IdIs{id});
  {
    // Named before the co_await: GCC 12 destroys a temporary argument twice.
    auto writing = writeAll(items);
    co_await std::move(writing);
  }
  // The password goes last: had the write failed, the connection would
  // still be in the file and still able to sign in. A locked store keeps
  // the delete queued, in memory and in the file, until it opens.
  // The failure is still reported: the password is there until then.
  pendingDeletes_.insert(id);
  const std::exception_ptr locked = deletePendingPasswords();
  if (!locked) co_return;
  {
    auto writing = writeAll(std::move(items));
    co_await std::move(writing);
  }
  std::rethrow_exception(locked);
}

std::optional<std::string> CorporateConnectionsFile::readSavedPassword(const std::string& id) {
  deletePendingPasswords();
  return common::SecretStore(secrets_).read(corporatePasswordKey(id));
}

void CorporateConnectionsFile::setSavedPassword(const std::string& id, std::optional<std::string> password) {
  pendingDeletes_.erase(id);  // a password saved again is no longer to be deleted
  deletePendingPasswords();
  const common::SecretStore store(secrets_);
  if (password && !password->empty()) {
    store.write(corporatePasswordKey(id), *password);
  } else {
    store.remove(corporatePasswordKey(id));
  }
}

}  // namespace vexo::app::corporate
