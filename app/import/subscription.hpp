#pragma once
// The stored form of the user's subscriptions: one `Subscription` record per
// subscription in "subscriptions.json" (application support folder); its
// address ("sub_url_<id>") and its Telegram proxies' links ("sub_tg_<id>")
// live apart in the secure store and never enter the file.
//
// `SubscriptionsFile` is the only code that reads or writes that file and
// those keys. It caches no records (every operation reads the file again),
// runs its read-change-write operations one after another behind its own
// lock, survives a torn write (a complete leading document followed by a
// tail) and keeps a copy of a damaged file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/future.hpp"
#include "app/common/enums.hpp"
#include "app/common/secret_store.hpp"
#include "app/common/state_files.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::imports {

using common::SubscriptionMode;
using common::TelegramProxyKind;
using SubscriptionTime = std::chrono::sys_time<std::chrono::microseconds>;

// The provider's traffic figures (bytes); the expiry in seconds since the
// Unix epoch.
struct SubscriptionQuota {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> expireEpochSec;
  bool operator==(const SubscriptionQuota&) const = default;
};

// A Telegram proxy the provider offers; its link is kept in the secure store.
struct TelegramProxy {
  TelegramProxyKind kind = TelegramProxyKind::mtproto;
  std::string server;
  std::int64_t port = 0;
  std::string name{};
  bool operator==(const TelegramProxy&) const = default;
};

// A server the last import left out.
struct SkippedServer {
  std::string name;
  std::string code;
  std::string detail{};
  bool operator==(const SkippedServer&) const = default;
};

// A provider's server group: the item keys of its member servers.
struct ServerGroup {
  std::string id;
  std::string name;
  std::vector<std::string> memberItemKeys;
  bool operator==(const ServerGroup&) const = default;
};

// The version of a provider's routing profile the user has answered.
struct SeenRoutingProfile {
  std::optional<std::int64_t> lastUpdated;
  std::string fingerprint;
  bool operator==(const SeenRoutingProfile&) const = default;
};

// At most this many skipped servers are read back.
inline constexpr std::size_t kSkippedReadLimit = 200;
// Only this many known group ids are looked at on read.
inline constexpr std::size_t kKnownGroupIdsReadLimit = 64;

// The refresh period of a subscription that names none ("Default: 12 h").
inline constexpr std::int64_t kDefaultRefreshHours = 12;

// Fields in stored order; every key is always written, none as null.
struct Subscription {
  std::string id;
  std::string displayName;
  SubscriptionMode mode = SubscriptionMode::uriList;
  std::optional<std::string> ua;
  // 0: automatic refresh off; positive: the period; none: the provider's.
  std::optional<std::int64_t> autoRefreshHours;
  std::optional<SubscriptionTime> lastFetchedAt;
  // "subwarn:<name>" (common::subImportWarningText).
  std::optional<std::string> lastError;
  std::optional<SubscriptionQuota> quota;
  std::optional<std::string> serverTitle;
  std::optional<std::int64_t> serverUpdateIntervalHours;
  std::optional<std::string> webPageUrl;
  bool sendDeviceId = false;
  std::optional<std::string> deviceLimitAnnounce;
  std::vector<TelegramProxy> telegramProxies;
  std::optional<SeenRoutingProfile> routingAnswered;
  std::optional<std::string> routingPreviousPreset;
  bool routingProfileSeen = false;
  std::optional<std::string> providerMessage;
  std::vector<SkippedServer> skipped;
  std::vector<ServerGroup> serverGroups;
  std::vector<std::string> knownGroupIds;  // newest first

  // The automatic refresh period in whole hours; none: refreshed only when
  // the user asks (autoRefreshHours 0). A positive autoRefreshHours is the
  // period; otherwise the provider's suggestion when at least an hour, else
  // kDefaultRefreshHours.
  std::optional<std::int64_t> refreshIntervalHours() const;

  bool operator==(const Subscription&) const = default;

  // Every field but id and mode; an unset argument keeps the old value, a
  // `clear...` flag sets its field to none.
  struct Changes {
    std::optional<std::string> displayName;
    std::optional<std::optional<std::string>> ua;
    std::optional<std::int64_t> autoRefreshHours;
    bool clearAutoRefreshHours = false;
    std::optional<SubscriptionTime> lastFetchedAt;
    std::optional<std::string> lastError;
    bool clearLastError = false;
    std::optional<SubscriptionQuota> quota;
    std::optional<std::string> serverTitle;
    std::optional<std::int64_t> serverUpdateIntervalHours;
    std::optional<std::string> webPageUrl;
    std::optional<bool> sendDeviceId;
    std::optional<std::string> deviceLimitAnnounce;
    bool clearDeviceLimitAnnounce = false;
    std::optional<std::vector<TelegramProxy>> telegramProxies;
    std::optional<SeenRoutingProfile> routingAnswered;
    std::optional<std::string> routingPreviousPreset;
    bool clearRoutingPreviousPreset = false;
    std::optional<bool> routingProfileSeen;
    std::optional<std::string> providerMessage;
    bool clearProviderMessage = false;
    std::optional<std::vector<SkippedServer>> skipped;
    std::optional<std::vector<ServerGroup>> serverGroups;
    std::optional<std::vector<std::string>> knownGroupIds;
  };
  Subscription copyWith(const Changes& changes) const;

  nlohmann::ordered_json toJson() const;
  // Fails with SubscriptionFormatError on a missing or mistyped required
  // field or an unreadable "lastFetchedAt".
  static Subscription fromJson(const nlohmann::ordered_json& json);
};

// A record, or the file, that cannot be read.
class SubscriptionFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "lastFetchedAt" as stored: UTC ISO 8601 with milliseconds (microseconds
// when they are not zero) and a trailing "Z"; the reader takes any ISO 8601
// date-time with an offset or "Z" (none when it is not one).
std::string subscriptionTimeText(SubscriptionTime time);
std::optional<SubscriptionTime> parseSubscriptionTime(std::string_view text);

// The secure-store keys of a subscription.
std::string subscriptionUrlKey(std::string_view id);
std::string subscriptionTelegramKey(std::string_view id);

// What a read of the file's text yields: the records, and the leading
// document when a torn write left a tail behind it (the text to write back).
struct SubscriptionsText {
  std::vector<Subscription> records;
  std::optional<std::string> leadingDocument;
};
// Decodes the text of "subscriptions.json" (no I/O): blank is no records;
// a torn tail after a complete leading object or array is cut off;
// anything else that is not JSON fails with SubscriptionFormatError
// "subscriptions.json is not JSON (at character <n>)", n the 0-based index
// of the first unreadable character.
SubscriptionsText decodeSubscriptionsText(std::string_view text);
// {"version":1,"items":[...]} in compact form.
std::string encodeSubscriptionsText(const std::vector<Subscription>& records);

class SubscriptionsFile {
 public:
  // The application support folder's "subscriptions.json"; asked on first use.
  using FileGetter = std::function<std::filesystem::path()>;
  using Change = std::function<Subscription(const Subscription&)>;

  // `log` takes the lines of a torn-write recovery; `clock` stamps the name
  // of a damaged file's copy (the wall clock when not given).
  SubscriptionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets,
                    shell::LogSink log = shell::defaultLogSink(), common::StateFileClock clock = {});
  SubscriptionsFile(const SubscriptionsFile&) = delete;
  SubscriptionsFile& operator=(const SubscriptionsFile&) = delete;
  ~SubscriptionsFile() { *alive_ = false; }

  // Locked operations (one at a time, in the order issued; a failed one
  // does not block the next).
  bridge::Future<std::vector<Subscription>> readAll();
  bridge::Future<std::optional<Subscription>> readById(std::string id);
  // Appends, or replaces the first record of that id and drops the others.
  bridge::Future<void> save(Subscription record);
  // The first record of that id through `change`; none (and nothing
  // written) when the id is absent.
  bridge::Future<std::optional<Subscription>> update(std::string id, Change change);
  // Writes the address first; when the file then cannot be read or written
  // the address is deleted again, so no address is left without a record.
  bridge::Future<void> add(Subscription record, std::string url);
  // Deletes the address and the Telegram links, then the records of the id.
  bridge::Future<void> remove(std::string id);
  bridge::Future<std::vector<std::string>> readTelegramLinks(std::string id);

  // Not locked.
  bridge::Future<std::optional<std::string>> readUrl(std::string id);
  // A non-empty list as a JSON array of texts; an empty one deletes the key.
  bridge::Future<void> writeTelegramLinks(std::string id, std::vector<std::string> links);

  // Runs `operation` (a callable returning a Future) after every locked
  // operation issued before it. A step still queued when the file object
  // goes away fails instead of running on it.
  template <class F>
  auto runLocked(F operation) {
    return shell::runSerialized(queue_, [alive = alive_, operation = std::move(operation)]() mutable {
      using Result = decltype(operation());
      if (!*alive) return Result::failure(std::make_exception_ptr(std::logic_error("subscriptions file closed")));
      return operation();
    });
  }

  // Resolved on first use, then kept.
  const std::filesystem::path& path();

 private:
  bridge::Future<std::vector<Subscription>> readNow();
  bridge::Future<void> writeNow(const std::vector<Subscription>& records);
  bridge::Future<void> saveNow(Subscription record);
  bridge::Future<std::optional<Subscription>> updateNow(std::string id, Change change);
  bridge::Future<void> addNow(Subscription record, std::string url);
  bridge::Future<void> removeNow(std::string id);
  bridge::Future<std::optional<Subscription>> readByIdNow(std::string id);
  bridge::Future<std::vector<std::string>> readTelegramLinksNow(std::string id);

  FileGetter fileGetter_;
  std::optional<std::filesystem::path> file_;
  common::SecretStore secrets_;
  shell::LogSink log_;
  common::StateFileClock clock_;
  shell::SerialQueue queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::imports
