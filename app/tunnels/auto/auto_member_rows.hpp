#pragma once
// The member rows of an automatic entry's page: one row per server of the
// group with its state, last ping and speed, the user's mark, and the
// texts a row shows; the members' connection details (protocol, endpoint,
// country flag) with the country lookup of a host. Values and text
// functions only: the panel that shows them belongs to the screens.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QLocale>
#include <QString>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/endpoint_summary.hpp"

namespace vexo::app::tunnels {

struct AutoMemberRow {
  std::string name;
  std::optional<std::string> entryId;  // none for balancer members and extras of one
  std::optional<std::string> itemKey;
  std::string title;
  AutoServerState state = AutoServerState::ready;
  std::optional<AutoTime> pausedUntil;
  std::optional<AutoPauseCause> pauseCause;  // only while paused
  std::optional<std::int64_t> pingMs;
  std::optional<AutoTime> pingAt;
  std::optional<std::int64_t> speedBps;
  std::optional<AutoTime> speedAt;
  bool extra = false;  // the running group holds it, the member list no longer does
  bool marked = false;
  bool operator==(const AutoMemberRow&) const = default;
};

// ---- states and rows ----

// The state of a running member's status (`unknown` reads as `ready`).
AutoServerState serverStateOf(bridge::AutoMemberStatus status);

// Whether a member the running group lacks was left out at its start (the
// core leaves out members whose server name does not resolve): false
// before the start set is recorded, true when it was recorded as not known.
bool leftOutAtStart(const std::optional<StartMembers>& start, const std::string& name);

// What one row is built from; the pointers may be null.
struct MemberRowSources {
  const std::optional<RunningGroup>* running = nullptr;
  const bridge::AutoMemberState* runningMember = nullptr;
  const AutoGroupMemory* memory = nullptr;
  std::optional<StartMembers> start;
  std::optional<AutoPauseCause> pauseCause;  // kept for the member under the key
};
AutoMemberRow memberRow(const AutoGroupMember& member, bool extra, const MemberRowSources& sources);

// The rows of an automatic entry: the listed members in order, then the
// members the running group still holds that the list no longer names.
// Empty when the members are not known.
std::vector<AutoMemberRow> memberRows(AutoGroupModel& model, const ZaviraEntry& entry);
// The first member of that name over the kept balancer lists.
std::optional<AutoGroupMember> balancerMemberByName(const AutoGroupModel& model, const std::string& name);
// The names of the listed (non-extra) rows in row order, with the balancer
// configuration texts kept for them.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> namesAndConfigs(AutoGroupModel& model,
                                                                                        const ZaviraEntry& entry);

// The panel's mark toggle of a row: turns its item key into or out of the
// marked set; rows without an item key, and extra rows without an entry
// id, are left alone (settled at once).
bridge::Future<void> toggleRowMark(AutoGroupModel& model, const ZaviraEntry& entry, const AutoMemberRow& row);

// One latency result of a subscription test, by server name.
struct LatencyResult {
  std::optional<std::int64_t> delayMs;
  std::optional<std::string> error;
  std::string name;
  bool operator==(const LatencyResult&) const = default;
};
using LatencyResults = std::map<std::string, LatencyResult>;
// The running tunnel's group delays by proxy name.
using GroupDelays = std::map<std::string, std::optional<std::int64_t>>;

// The running group's delay of "PROXY-" + name when it has one (even a
// missing one), else the subscription test's delay when 0 or more, else
// the row's ping.
std::optional<std::int64_t> memberDelayToShow(const AutoMemberRow& row, const GroupDelays& delays,
                                              const LatencyResults* results);

// The panel's entry is the controller's and the phase is connected.
bool isConnectedEntry(const std::string& panelEntryId, const std::optional<std::string>& activeZaviraId,
                      bool connected);

// ---- row texts ----

// A time as hours and minutes in the locale's 24-hour pattern ("14:05"),
// preceded by the month and day and a blank when it falls on another day
// than the reference ("Jan 3 14:05", "3 янв. 14:05").
QString timeRangeText(AutoTime time, AutoTime reference, const QLocale& locale = QLocale());
// The same in the catalogue's language.
QString timeRangeText(const texts::AppLocalizations& l, AutoTime time, AutoTime now);

using TimeText = std::function<QString(AutoTime)>;

// Bits per second as "{a} Mbps": rounded to tenths of a megabit, one
// fraction digit below 10.0, else whole megabits, in the locale's decimal
// format (9,940,000 "9.9", 9,960,000 "10", 125,400,000 "125").
QString speedText(const texts::AppLocalizations& l, double bitsPerSecond, const QLocale& locale);
// The same in the catalogue's language.
QString speedText(const texts::AppLocalizations& l, double bitsPerSecond);

// The state words of a row. `inUseSince` is the time of the key's last
// switch when it went to the running group's current member.
QString memberStateText(const texts::AppLocalizations& l, const AutoMemberRow& row,
                        const std::optional<AutoTime>& inUseSince, const TimeText& timeText);
// The line under a row while explanations are on: the state words for the
// running entry or a row without speed, else "measured <time>" of the
// speed time, else the ping time, else now. None while they are off.
std::optional<QString> memberRowLine(const texts::AppLocalizations& l, const AutoMemberRow& row, bool explained,
                                     bool entryIsRunning, const std::optional<AutoTime>& inUseSince, AutoTime now,
                                     const TimeText& timeText);

// ---- details ----

struct HostCountry {
  std::string code;
  std::string name;
  bool operator==(const HostCountry&) const = default;
};

// Two letters "A" to "Z" become the regional indicator pair; else "".
QString countryFlag(const HostCountry& country);
// "host", "host:port", "[v6]:port".
std::string endpointText(const std::string& host, std::optional<std::int64_t> port);

// The country of a host's address, or none.
using HostCountryResolver = std::function<bridge::Future<std::optional<HostCountry>>(const std::string& host)>;

// The shared country lookup: answers once the country database is loaded,
// caches every answer (also "no country") by the trimmed host and shares a
// lookup in progress. A failed lookup passes on and is not cached.
class HostCountryLookup {
 public:
  explicit HostCountryLookup(HostCountryResolver resolve) : resolve_(std::move(resolve)) {}

  // The process's instance, made on first use over the core's country
  // lookup and the system resolver.
  static HostCountryLookup& shared(const bridge::CoreApi& core);

  bool loaded() const { return loaded_; }
  void setLoaded(bool loaded) { loaded_ = loaded; }
  // A new database answers differently: forget the answers kept so far
  // (lookups under way finish and are kept).
  void clearCache() { cache_.clear(); }
  bridge::Future<std::optional<HostCountry>> countryOfHost(const std::string& host);

 private:
  bridge::Future<std::optional<HostCountry>> lookUp(std::string key);

  HostCountryResolver resolve_;
  bool loaded_ = false;
  std::map<std::string, std::optional<HostCountry>> cache_;
  std::map<std::string, bridge::Future<std::optional<HostCountry>>> inProgress_;
};

// The addresses of a host name within a time limit (an IP address is
// taken as it is); none when it does not resolve in time.
using AddressLookup =
    std::function<bridge::Future<std::optional<std::string>>(const std::string& host, std::chrono::milliseconds limit)>;
// The system resolver: the first IPv4 address, else the first address.
AddressLookup systemAddressLookup(std::shared_ptr<common::Clock> clock = common::systemClock());
// The host's address (1.5 s limit) and the core's country of it.
bridge::Future<std::optional<HostCountry>> resolveHostCountry(const std::string& host, const bridge::CoreApi& core,
                                                              const AddressLookup& lookup);

// The summary with the country: the location becomes the flag, a blank and
// the country name (the name alone without a flag).
bridge::Future<EndpointSummary> withCountry(const ZaviraEntry& entry, const std::optional<std::string>& text,
                                            HostCountryLookup& countries);

// The details of one member entry from its stored text; none when it has no
// text or the text cannot be read (logged).
bridge::Future<std::optional<MemberDetails>> detailsForEntry(AutoGroupModel& model, const ZaviraEntry& member,
                                                             HostCountryLookup& countries);
// A balancer member's details: flag and country from its own text, protocol
// and endpoint from the member, no MTU.
bridge::Future<MemberDetails> balancerMemberDetails(const ZaviraEntry& entry, const AutoGroupMember& member,
                                                    const std::optional<std::string>& text,
                                                    HostCountryLookup& countries);
// Loads and keeps the details of every member of the entry; nothing is kept
// when the model was disposed or the key's epoch moved meanwhile.
bridge::Future<void> loadDetails(AutoGroupModel& model, const ZaviraEntry& entry, HostCountryLookup& countries);
// loadDetails, shared while one runs for the entry and kept once done.
bridge::Future<void> loadDetailsCached(AutoGroupModel& model, const ZaviraEntry& entry, HostCountryLookup& countries);

}  // namespace vexo::app::tunnels
