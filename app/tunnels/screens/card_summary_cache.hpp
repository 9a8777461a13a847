#pragma once
// The figures of a tunnel card that cost a read or a lookup: the stored
// configuration text, its endpoint summary with the server's country, and
// its proxy count. They are kept per entry and text, so that a rebuild of
// the card on each statistics tick reads and looks up nothing again; a
// change of the tunnel list reads the texts again, and a text that did not
// change keeps its country and count.
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/tunnels/auto/endpoint_summary.hpp"
#include "app/tunnels/control/zavira_start.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {
class HostCountryLookup;
class ZaviraListModel;
class ZaviraStore;
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels::screens {

class CardSummaryCache : public QObject {
  Q_OBJECT

 public:
  // The stored text of an entry id; none when it has none.
  using ReadText = std::function<bridge::Future<std::optional<std::string>>(const std::string& entryId)>;
  // The summary with flag and country (withCountry over the downloader).
  using AddCountry =
      std::function<bridge::Future<EndpointSummary>(const ZaviraEntry& entry, const std::optional<std::string>& text)>;

  CardSummaryCache(ReadText readText, AddCountry addCountry, CountProxiesCall countProxies, QObject* parent = nullptr);

  // The summary to show: the entry's own (a WireGuard entry's cipher, host
  // and MTU 1420; nothing for Clash) until the text is read and when the
  // read fails, then the text's summary, then the one with the country.
  // The first ask for an entry starts its read; listeners hear of each
  // answer.
  std::optional<EndpointSummary> summaryFor(const ZaviraEntry& entry);
  // The proxy count of the entry's text (the card's proxy count of the home
  // actions); none until counted, for an empty text and when it fails.
  std::optional<std::int64_t> proxyCountFor(const ZaviraEntry& entry);
  // The text as read, when read.
  std::optional<std::string> textFor(const std::string& entryId) const;

  // Read the texts again on their next ask (the list changed); a text that
  // comes back the same keeps its country and count.
  void textsMayHaveChanged();

  // How many reads, lookups and counts were started (for tests and logs).
  int readsStarted() const { return reads_; }
  int lookupsStarted() const { return lookups_; }
  int countsStarted() const { return counts_; }

 signals:
  void changed();

 private:
  struct TextState {
    bool reading = false;
    bool read = false;
    bool stale = false;
    std::optional<std::string> text;  // none: no text or a failed read
  };
  struct Derived {
    std::optional<EndpointSummary> withCountry;
    bool lookupStarted = false;
    std::optional<std::int64_t> count;
    bool countStarted = false;
  };
  using DerivedKey = std::pair<std::string, std::string>;  // entry id, text

  void ensureRead(const std::string& entryId);
  void startRead(const std::string& entryId);
  Derived* derivedFor(const std::string& entryId);

  ReadText readText_;
  AddCountry addCountry_;
  CountProxiesCall countProxies_;
  std::map<std::string, TextState> texts_;
  std::map<DerivedKey, Derived> derived_;
  int reads_ = 0;
  int lookups_ = 0;
  int counts_ = 0;
};

// The cache over the store's texts, the shared country lookups and the
// core's count, reading the texts again after each change of the list.
std::unique_ptr<CardSummaryCache> makeCardSummaryCache(ZaviraListModel& list, ZaviraStore& store,
                                                       HostCountryLookup& countries, CountProxiesCall countProxies);

}  // namespace vexo::app::tunnels::screens
