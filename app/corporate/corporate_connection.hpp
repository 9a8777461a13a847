#pragma once
// CorporateConnection: the UI's record of one corporate gateway profile, as
// "corporate.json" stores it, and the fixed texts that name corporate
// outcomes (statistics keys, the user text of a failure). The saved password
// never lives here: it stays in the secure store under corpPasswordKey(id).
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/types_corporate.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {

// What goes to the company when the gateway sends no subnet list. JSON
// holds the value's name.
enum class CorpAllTrafficPolicy { privateAndCompanyDomain, everything };
// The transport choice; JSON "auto" or "tlsOnly".
enum class CorpChannelPolicy { automatic, tlsOnly };

struct CorporateConnection {
  std::string id;
  std::string name;
  std::string serverUrl;
  std::string username;
  std::optional<std::string> group;
  bool rememberPassword = false;
  std::vector<std::string> userNets;
  std::vector<std::string> userDomains;
  bool allowLocalLan = true;
  CorpAllTrafficPolicy allTraffic = CorpAllTrafficPolicy::privateAndCompanyDomain;
  bool viaMainVpn = false;
  CorpChannelPolicy channel = CorpChannelPolicy::automatic;
  bool autoConnect = false;
  int reconnectTimeoutSecs = 300;
  std::optional<std::string> serverPin;
  std::optional<std::string> caPem;
  std::optional<std::string> userAgent;
  bool claimGatewayDomain = true;
  // UTC, microseconds kept; the epoch when the file has none.
  std::chrono::system_clock::time_point createdAt{};

  bool operator==(const CorporateConnection&) const = default;

  // Fails (throws std::runtime_error naming the key) on a missing id or a
  // present key of the wrong JSON type; missing or null keys take their
  // defaults.
  static CorporateConnection fromJson(const QJsonValue& value);
  // All 19 keys in field order; absent optionals as null.
  QJsonObject toJson() const;

  struct Changes {
    std::optional<std::string> group = std::nullopt;
    bool clearGroup = false;
    std::optional<std::string> serverPin = std::nullopt;
    std::optional<bool> rememberPassword = std::nullopt;
  };
  // Changes only what `changes` gives; everything else is copied.
  CorporateConnection copyWith(const Changes& changes) const;

  // The value every corporate core call takes; autoConnect and createdAt
  // stay in the UI.
  bridge::CorpProfile toProfile(std::optional<std::string> password = std::nullopt) const;
};

// "corp_password_" + id.
std::string corporatePasswordKey(std::string_view id);

// The time text of "createdAt": none when it is not a time.
std::optional<std::chrono::system_clock::time_point> tryParseTime(const QString& text);
// ISO-8601 UTC with "Z": milliseconds, and microseconds when not zero.
QString corporateTimeText(std::chrono::system_clock::time_point at);

// The CorpFailure a corporate WgError carries; anything else is
// protocol(its text).
bridge::CorpFailure corpErrorFailure(const std::exception_ptr& error);
// The CorpFailure of a corporate WgError; none for any other error.
std::optional<bridge::CorpFailure> corpFailureOf(const std::exception_ptr& error);
// The statistics key of a failure ("auth", "unreachable", ...).
std::optional<std::string> corporateFailureKind(const bridge::CorpFailure& failure);

// The channel key of a connected session's channel; none while TLS is
// still "starting".
std::optional<std::string> corpChannelKey(const bridge::CorpChannel& channel);

// The user text of a failure.
std::optional<QString> corpFailureText(const texts::AppLocalizations& texts, const bridge::CorpFailure& failure);

}  // namespace vexo::app::corporate
