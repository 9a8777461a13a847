// "subscriptions.json" and the secure-store keys of the subscriptions.
#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

#include <QString>

#include "app/import/subscription.hpp"

namespace vexo::app::imports {

using Json = nlohmann::ordered_json;

namespace subscriptions_file_detail {

// Accepts every event: used only to find where the leading document ends.
struct SkipAllSax : nlohmann::json_sax<Json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false makes sax_parse give false for text that breaks off or is malformed; returning
  // true here would let a broken value count as complete.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The characters (code points) among the first `bytes` bytes of UTF-8.
std::size_t charactersIn(std::string_view text, std::size_t bytes) {
  bytes = std::min(bytes, text.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so masking with 0xC0 gives 0x80 for them and
    // they are not counted. For "é" (C3 A9) the first byte gives 0xC0 and counts, the second gives
    // 0x80 and does not: one character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The bytes of the leading complete JSON value (none when the text does not
// begin with one): a non-strict parse stops right after it, so the stream
// position tells its end.
std::optional<std::size_t> leadingValueBytes(std::string_view text) {
  std::istringstream in{std::string(text)};
  SkipAllSax sax;
  bool complete = false;
  try {
    complete = Json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception&) {
    complete = false;
  }
  if (!complete) return std::nullopt;
  // Reading up to the last byte can leave the end-of-file flag set, and tellg returns -1 on a
  // stream in that state, so the flags are reset first.
  in.clear();
  const auto end = in.tellg();
  if (end < 0) return std::nullopt;
  return static_cast<std::size_t>(end);
}

// An absent or null "items" means no subscriptions, while a root or "items" of the wrong type
// throws. Nothing is caught around fromJson, so one entry it throws on fails the whole read
// instead of being dropped from the list.
std::vector<Subscription> recordsOf(const Json& root) {
  if (!root.is_object()) throw SubscriptionFormatError("subscriptions.json: the root is not an object");
  std::vector<Subscription> records;
  const auto items = root.find("items");
  if (items == root.end() || items->is_null()) return records;
  if (!items->is_array()) throw SubscriptionFormatError("subscriptions.json: \"items\" is not a list");
  records.reserve(items->size());
  for (const Json& item : *items) records.push_back(Subscription::fromJson(item));
  return records;
}

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

auto findId(std::vector<Subscription>& records, const std::string& id) {
  return std::find_if(records.begin(), records.end(), [&](const Subscription& s) { return s.id == id; });
}

}  // namespace subscriptions_file_detail

namespace sfd = subscriptions_file_detail;

SubscriptionsText decodeSubscriptionsText(std::string_view text) {
  if (sfd::isBlank(text)) return {};
  std::size_t failureBytes = 0;
  try {
    // Only parse errors lead on to the torn-write attempt. Valid JSON of the wrong shape makes
    // recordsOf throw SubscriptionFormatError, which passes this handler and reaches the caller.
    return {sfd::recordsOf(Json::parse(text)), std::nullopt};
  } catch (const Json::parse_error& e) {
    // `byte` counts from 1 up to the character that stopped the parser.
    failureBytes = e.byte == 0 ? 0 : e.byte - 1;
  }
  // A torn write: a whole document followed by the start of another.
  if (const auto lead = sfd::leadingValueBytes(text); lead && *lead > 0 && *lead < text.size()) {
    // For {"items":[]}{"ver the leading value ends at byte 12 of 17, so those 12 bytes are parsed
    // again and kept; the first pass over them built no value.
    const std::string_view document = text.substr(0, *lead);
    Json root;
    bool parsed = false;
    try {
      root = Json::parse(document);
      parsed = true;
    } catch (const Json::parse_error&) {
      parsed = false;
    }
    // A bare number or string at the start is no document and falls through to the error below. A
    // leading array passes this test, but recordsOf rejects it.
    if (parsed && (root.is_object() || root.is_array())) {
      return {sfd::recordsOf(root), std::string(document)};
    }
  }
  throw SubscriptionFormatError("subscriptions.json is not JSON (at character " +
                                std::to_string(sfd::charactersIn(text, failureBytes)) + ")");
}

// ordered_json keeps insertion order, so "version" comes first. dump throws on a string that is
// not valid UTF-8, and writeNow encodes before it starts writing, so such a record leaves the file
// as it was.
std::string encodeSubscriptionsText(const std::vector<Subscription>& records) {
  Json root = Json::object();
  root["version"] = 1;
  Json items = Json::array();
  for (const auto& r : records) items.push_back(r.toJson());
  root["items"] = std::move(items);
  return root.dump();
}

SubscriptionsFile::SubscriptionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets, shell::LogSink log,
                                     common::StateFileClock clock)
    : fileGetter_(std::move(file)), secrets_(std::move(secrets)), log_(std::move(log)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!log_) log_ = [](const std::string&) {};
}

// The getter runs on first use and its result is kept; if it throws, file_ stays empty and the
// next call asks again.
const std::filesystem::path& SubscriptionsFile::path() {
  if (!file_) file_ = fileGetter_();
  return *file_;
}

// May write as well as read, so it runs within runLocked like the other ...Now methods. They call
// each other directly; the public wrappers are the ones that go through runLocked.
bridge::Future<std::vector<Subscription>> SubscriptionsFile::readNow() {
  // A leftover temporary takes the file's place only when it decodes whole.
  auto pending = common::readTextWithRecovery(path(), [](const QString& text) {
    try {
      return !decodeSubscriptionsText(text.toStdString()).leadingDocument.has_value();
    } catch (const std::exception&) {
      return false;
    }
  });
  const std::optional<QString> text = co_await pending;
  if (!text) co_return std::vector<Subscription>{};
  const std::string whole = text->toStdString();
  // Text that cannot be decoded throws here, before any write. save, update, add and remove read
  // first, so they fail too and do not replace an unreadable file with a new list.
  SubscriptionsText decoded = decodeSubscriptionsText(whole);
  if (!decoded.leadingDocument) co_return std::move(decoded.records);

  const QString document = QString::fromStdString(*decoded.leadingDocument);
  log_("subscriptions.json: a torn write left a tail after the last complete document; kept the first " +
       std::to_string(document.size()) + " of " + std::to_string(text->size()) + " characters");
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  std::filesystem::path copy = path();
  // The time makes the copy's name: at 1500 ms the suffix is ".torn-1500", so copies taken at
  // different times stand side by side.
  copy += ".torn-" + std::to_string(millis);
  std::exception_ptr copyFailure;
  try {
    auto kept = common::writeTextAtomically(copy, *text, clock_);
    co_await kept;
  } catch (...) {
    // Keeping the damaged copy is best effort: a failure is only logged and the repair goes on. A
    // failure of the repair itself does reach the caller.
    copyFailure = std::current_exception();
  }
  if (copyFailure) log_("subscriptions.json: the damaged copy could not be kept: " + shell::errorTypeName(copyFailure));
  auto repaired = common::writeTextAtomically(path(), document, clock_);
  co_await repaired;
  co_return std::move(decoded.records);
}

// No coroutine: records is encoded before the call returns, so the reference need not outlive it,
// and an encoding error is thrown at the call instead of through the future.
bridge::Future<void> SubscriptionsFile::writeNow(const std::vector<Subscription>& records) {
  return common::writeTextAtomically(path(), QString::fromStdString(encodeSubscriptionsText(records)), clock_);
}

bridge::Future<std::vector<Subscription>> SubscriptionsFile::readAll() {
  return runLocked([this] { return readNow(); });
}

bridge::Future<std::optional<Subscription>> SubscriptionsFile::readById(std::string id) {
  return runLocked([this, id = std::move(id)] { return readByIdNow(id); });
}

bridge::Future<std::optional<Subscription>> SubscriptionsFile::readByIdNow(std::string id) {
  auto pending = readNow();
  std::vector<Subscription> records = co_await pending;
  const auto it = sfd::findId(records, id);
  if (it == records.end()) co_return std::nullopt;
  co_return *it;
}

bridge::Future<void> SubscriptionsFile::save(Subscription record) {
  return runLocked([this, record = std::move(record)] { return saveNow(record); });
}

bridge::Future<void> SubscriptionsFile::saveNow(Subscription record) {
  auto pending = readNow();
  std::vector<Subscription> records = co_await pending;
  const auto first = sfd::findId(records, record.id);
  if (first == records.end()) {
    records.push_back(std::move(record));
  } else {
    // The id is copied before record is moved from, since the loop below still compares against
    // it.
    const std::string id = record.id;
    *first = std::move(record);
    const auto firstIndex = first - records.begin();
    // The first match takes the new record in its place and later duplicates are dropped: saving
    // "a" over a, b, a gives a, b.
    std::vector<Subscription> kept;
    kept.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (static_cast<std::ptrdiff_t>(i) == firstIndex || records[i].id != id) kept.push_back(std::move(records[i]));
    }
    records = std::move(kept);
  }
  auto written = writeNow(records);
  co_await written;
}

bridge::Future<std::optional<Subscription>> SubscriptionsFile::update(std::string id, Change change) {
  return runLocked([this, id = std::move(id), change = std::move(change)] { return updateNow(id, change); });
}

// Reading, changing and writing happen in one runLocked step, so change works on the record as it
// is on disk. If it throws, nothing is written; an unknown id gives nullopt without a write.
bridge::Future<std::optional<Subscription>> SubscriptionsFile::updateNow(std::string id, Change change) {
  auto pending = readNow();
  std::vector<Subscription> records = co_await pending;
  const auto it = sfd::findId(records, id);
  if (it == records.end()) co_return std::nullopt;
  Subscription changed = change(*it);
  // The identity stays whatever the change did.
  changed.id = it->id;
  changed.mode = it->mode;
  *it = changed;
  auto written = writeNow(records);
  co_await written;
  co_return changed;
}

bridge::Future<void> SubscriptionsFile::add(Subscription record, std::string url) {
  return runLocked([this, record = std::move(record), url = std::move(url)] { return addNow(record, url); });
}

// The address is stored before the record, so a record does not reach the file without one. If
// reading or writing the file then fails, the earlier address is restored, or the new one removed
// when there was none, and the first error is rethrown even if that rollback failed too.
bridge::Future<void> SubscriptionsFile::addNow(Subscription record, std::string url) {
  const std::string key = subscriptionUrlKey(record.id);
  const std::optional<std::string> previous = secrets_.read(key);
  secrets_.write(key, url);
  std::exception_ptr failure;
  try {
    auto pending = readNow();
    std::vector<Subscription> records = co_await pending;
    // Unlike saveNow, which keeps the old position, an id that is already there is removed and the
    // record goes to the end.
    std::erase_if(records, [&](const Subscription& s) { return s.id == record.id; });
    records.push_back(std::move(record));
    auto written = writeNow(records);
    co_await written;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No address without its record: put back what was there.
    try {
      if (previous) {
        secrets_.write(key, *previous);
      } else {
        secrets_.remove(key);
      }
    } catch (...) {
      log_("subscriptions.json: the address of a failed add could not be removed: " +
           shell::errorTypeName(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }
}

bridge::Future<void> SubscriptionsFile::remove(std::string id) {
  return runLocked([this, id = std::move(id)] { return removeNow(id); });
}

bridge::Future<void> SubscriptionsFile::removeNow(std::string id) {
  // The secrets go first, so a failing file write leaves the record without an address rather than
  // an address without its record.
  secrets_.remove(subscriptionUrlKey(id));
  secrets_.remove(subscriptionTelegramKey(id));
  auto pending = readNow();
  std::vector<Subscription> records = co_await pending;
  std::erase_if(records, [&](const Subscription& s) { return s.id == id; });
  auto written = writeNow(records);
  co_await written;
}

bridge::Future<std::optional<std::string>> SubscriptionsFile::readUrl(std::string id) {
  co_return secrets_.read(subscriptionUrlKey(id));
}

bridge::Future<void> SubscriptionsFile::writeTelegramLinks(std::string id, std::vector<std::string> links) {
  // An empty list deletes the key, and readTelegramLinksNow turns an absent key back into an empty
  // list.
  if (links.empty()) {
    secrets_.remove(subscriptionTelegramKey(id));
  } else {
    secrets_.write(subscriptionTelegramKey(id), Json(links).dump());
  }
  co_return;
}

bridge::Future<std::vector<std::string>> SubscriptionsFile::readTelegramLinks(std::string id) {
  return runLocked([this, id = std::move(id)] { return readTelegramLinksNow(id); });
}

bridge::Future<std::vector<std::string>> SubscriptionsFile::readTelegramLinksNow(std::string id) {
  const auto stored = secrets_.read(subscriptionTelegramKey(id));
  std::vector<std::string> links;
  if (!stored) co_return links;
  // With exceptions off, broken JSON gives a discarded value, which is not an array, so it ends in
  // the same format error as JSON of another type.
  const Json parsed = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) throw SubscriptionFormatError("the Telegram links of a subscription are not a list");
  for (const Json& link : parsed) {
    if (link.is_string()) links.push_back(link.get<std::string>());
  }
  co_return links;
}

}  // namespace vexo::app::imports
